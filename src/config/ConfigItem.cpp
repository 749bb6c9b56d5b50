/*
 * Text and typed values convert both ways here: the alternative that the built-in default holds
 * picks the parser, so a parsed value keeps the type of its item.
 */
#include "config/ConfigItem.h"

#include "core/Parse.h"

String valueText(const ConfigValue& value) {
  return std::visit([](const auto& v) { return v.toString(); }, value);
}

ConfigItem::ConfigItem(const String& itemName, const ConfigValue& value)
    : name(itemName), defaultValue(value), configValue(value), activeValue(value) {}

ConfigValue ConfigItem::parse(const String& text) const {
  if (std::holds_alternative<Boolean>(defaultValue)) return Boolean(parseBoolean(text));
  if (std::holds_alternative<Integer>(defaultValue)) return Integer(parseInt(text));
  return text;
}

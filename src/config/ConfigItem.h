// One named, typed configuration item: its built-in default, the value the file gave it and
// the value in force.
#pragma once

#include <cstdint>
#include <variant>

#include "core/String.h"

/// The value object of an item. All three slots of one item hold the same alternative.
using ConfigValue = std::variant<String, Integer, Boolean>;

/// The text of the value: a text as it is, a number in decimal, a flag "true" or "false".
String valueText(const ConfigValue& value);

/// A table entry of `Config`. A plain value: `Config` guards it with its own lock.
struct ConfigItem {
  /// All value slots get `value`; `isDefault` true, `lineNo` -1.
  ConfigItem(const String& name, const ConfigValue& value);

  /// `text` parsed as the type of this item: parseBoolean, parseInt (their exceptions
  /// "invalid boolean" and "invalid integer <text>") or the text as it is.
  ConfigValue parse(const String& text) const;

  /// The key, matched without regard to case.
  String name;
  /// The built-in default, never changed.
  ConfigValue defaultValue;
  /// The value from the file; the default while the file does not set it.
  ConfigValue configValue;
  /// The value in force; a check may replace `configValue` by, say, a resolved path.
  ConfigValue activeValue;
  /// True until the file or a check confirms the active value.
  bool isDefault = true;
  /// The line of the file that set the item, -1 while unset.
  int32_t lineNo = -1;
};

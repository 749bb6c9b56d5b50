// Escaping of texts that come from clients or the network before a page shows them.
#pragma once

#include <string>
#include <string_view>

#include "core/String.h"

/// `text` with '&', '<', '>', '"' and '\'' replaced by their character references, so that
/// it shows as plain text in element content and in quoted attribute values.
String htmlEscape(const String& text);
/// The same, appended to `out`.
void appendHtmlEscaped(std::string& out, std::string_view text);

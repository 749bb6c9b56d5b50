// Texts of a server or of other users, made safe to print on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// `text` with every byte that could steer a terminal written as a visible escape "\xNN"
/// (lower-case hex): the C0 controls (below 0x20, tab and line feed included), DEL, the
/// C1 controls (U+0080 to U+009F, as UTF-8 or as a bare byte), the bidirectional controls
/// (`isBidiControl`; each of their bytes) and every byte that is not part of well-formed
/// UTF-8. Printable ASCII and well-formed UTF-8
/// text stay as they are.
std::string visible(std::string_view text);

/// Whether `code` is one of the bidirectional controls, the marks, embeddings, overrides and
/// isolates that reorder the text after them (U+061C, U+200E, U+200F, U+202A to U+202E,
/// U+2066 to U+2069).
bool isBidiControl(uint32_t code);

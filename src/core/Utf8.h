// UTF-8 as the protocol's names and the client's texts read and write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The length of the well-formed UTF-8 sequence of two or more bytes at the start of `s`
/// (no overlong form, no surrogate, nothing beyond U+10FFFF), with its character in `code`;
/// 0 when there is none (ASCII, a stray continuation byte, a cut-off or malformed sequence).
size_t utf8Sequence(std::string_view s, uint32_t& code);

/// Appends character `code` (at most U+10FFFF) to `out` as UTF-8.
void appendUtf8(std::string& out, uint32_t code);

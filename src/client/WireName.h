// Names as the server writes them in its listings.
#pragma once

#include <string>

/// A name as the server's encodeName writes it (in `list`, the catalogue's lines), decoded:
/// %XX and %uXXXX (a surrogate pair joined) as the character of that code in UTF-8, a lone
/// surrogate as U+FFFD, a "%" that begins no escape as itself, and a lone "%" (an empty
/// field) as the empty name.
std::string decodeName(const std::string& field);

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Resolves %XX escapes; nullopt when a '%' is not followed by two hex digits.
// '+' is an ordinary character in a path.
std::optional<std::string> percentDecode(std::string_view raw);

// Canonical form of a decoded path: rooted, repeated slashes collapsed, "." segments dropped,
// ".." removing the segment before it (never climbing above the root), a trailing slash kept.
std::string cleanPath(std::string_view path);

// Percent-encodes a decoded path for a Location field: everything but letters, digits,
// "-_.~" and the sub-delimiters "$&+,/:;=@" becomes %XX with uppercase hex.
std::string escapePath(std::string_view path);

// Writes each byte of 0x80 or more as '%' and its value in lowercase hex.
std::string hexEscapeNonAscii(std::string_view text);

}  // namespace http

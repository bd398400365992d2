#pragma once
// Resolving the content of a JSON string the reader has already checked against the grammar.

#include <string>
#include <string_view>

namespace json {

// Appends raw (the bytes between a string's quotes) with its escapes resolved. Each byte that
// does not begin a well-formed UTF-8 sequence, and each \u escape of an unpaired surrogate,
// becomes one U+FFFD.
void appendDecoded(std::string& out, std::string_view raw);

}  // namespace json

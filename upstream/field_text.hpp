#pragma once

#include <cstddef>
#include <string_view>

#include "upstream/response.hpp"

namespace upstream {

// Small helpers for header field values, as answers write them.

// The text without the spaces and tabs around it.
std::string_view trimmed(std::string_view text);
// Whether two field names (or coding tokens) are the same: ASCII letters compared without case.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// An answer's header block as received, up to and including the blank line that ends it: its
// status line ("HTTP/1.1 200 OK") and fields, each value without the spaces around it and an
// obsolete folded continuation joined to its field by one space. Control characters a strict
// parser would refuse (in a reason phrase, in a field value) are kept. False when the first
// line is no status line.
bool readHeaderBlock(std::string_view block, Response& response);

// Where the header block at the start of `received` ends (past its blank line), or 0 while it
// has not ended.
std::size_t headerBlockEnd(std::string_view received);

// Blanks, in place, the characters of a header block a strict parser refuses but a tolerant
// reader takes: control characters other than tab and the CR LF that end lines.
void blankControlCharacters(char* block, std::size_t size);

}  // namespace upstream

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "upstream/response.hpp"

namespace upstream {

// Small helpers for header field values, as answers write them.

// The text without the spaces and tabs around it.
std::string_view trimmed(std::string_view text);
// Whether two field names (or coding tokens) are the same: ASCII letters compared without case.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// An answer's header block as received, up to and including the blank line that ends it: its
// status line ("HTTP/1.1 200 OK", or "HTTP/1.1 200" without a reason) and fields, each value
// without the spaces around it and an obsolete folded continuation joined to its field by one
// space. A line ends with CR LF or with a bare LF. Control characters a strict parser would
// refuse (in a reason phrase, in a field value) are kept. False when the first line is no
// status line.
bool readHeaderBlock(std::string_view block, Response& response);

// Where the header block at the start of `received` ends (past its blank line), or 0 while it
// has not ended. Lines may end with CR LF or a bare LF. `from`: the bytes before it have been
// looked at already and held no end.
std::size_t headerBlockEnd(std::string_view received, std::size_t from = 0);

// The header block as a strict parser takes it: every line ended by CR LF, a status line
// without a reason given the space a reason would follow, and the characters it refuses but a
// tolerant reader takes (control characters other than tab, a CR that ends no line) blanked.
void strictCopy(std::string_view block, std::string& copy);

}  // namespace upstream

#pragma once

#include <string>
#include <string_view>

namespace quote {

// Text from outside (a request, an upstream answer) made safe to print in a log line: each
// control character, C0 (bytes 0x00-0x1f), DEL (0x7f) and C1 in UTF-8 (U+0080-U+009F, the
// pairs c2 80 to c2 9f), is written as \u and its code point in four lower-case hex digits
// (a line feed as \u000a, ESC as \u001b, NEL as \u0085). Every other byte is kept as it is,
// backslashes and invalid UTF-8 included, so a print stays one line of plain text.
void appendLogSafe(std::string& out, std::string_view text);
std::string logSafe(std::string_view text);

}  // namespace quote

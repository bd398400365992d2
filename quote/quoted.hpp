#pragma once

#include <string>
#include <string_view>

namespace quote {

// Appends text as a double-quoted literal that is safe to show whatever bytes it holds:
//  - \\ and \" for backslash and double quote;
//  - \a \b \f \n \r \t \v for those controls, \xNN for other bytes below 0x20;
//  - \xNN for each byte that does not start a valid UTF-8 sequence (overlong forms, surrogates,
//    values above U+10FFFF and cut-off sequences), decoding then resumes at the next byte;
//  - \uNNNN or \UNNNNNNNN for characters that unicode::isPrintable rejects (DEL, U+00A0, ...);
//  - every printable character, ASCII or not, as itself.
// Hex digits are lower case.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace quote

#pragma once
// Writing JSON text: the strings the service's documents and log lines hold.

#include <string>
#include <string_view>

namespace json {

// Appends text as a JSON string: quotes and backslashes escaped, control bytes, <, > and &
// as \u escapes, U+2028 and U+2029 escaped, and each byte that does not begin a well-formed
// UTF-8 sequence as \ufffd. With Escape::noHtml, <, > and & stay as they are (for log lines,
// which no page embeds, and where a query's & should read as one).
enum class Escape { html, noHtml };
void appendJsonString(std::string& out, std::string_view text, Escape html = Escape::html);

}  // namespace json

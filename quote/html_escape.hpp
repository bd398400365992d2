#pragma once

#include <string>
#include <string_view>

namespace quote {

// Escapes the five characters that are special in HTML text and attribute values:
// & ' < > " become &amp; &#39; &lt; &gt; &#34;. All other bytes pass through unchanged.
// One pass, so an existing entity is escaped again ("&amp;" becomes "&amp;amp;").
std::string htmlEscape(std::string_view text);
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace quote

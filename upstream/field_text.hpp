#pragma once

#include <string_view>

namespace upstream {

// Small helpers for header field values, as answers write them.

// The text without the spaces and tabs around it.
std::string_view trimmed(std::string_view text);
// Whether two field names (or coding tokens) are the same: ASCII letters compared without case.
bool sameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace upstream

#pragma once

#include <string_view>

namespace console {

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to standard error in one write.
void printDatedError(std::string_view text);

}  // namespace console

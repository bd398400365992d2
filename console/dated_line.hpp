#pragma once

#include <string_view>

namespace console {

// Queues "YYYY/MM/DD HH:MM:SS <text>\n" (local time) for standard error, which has a writer
// of its own, like standard output's.
void printDatedError(std::string_view text);

}  // namespace console

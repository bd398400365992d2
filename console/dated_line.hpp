#pragma once

#include <chrono>
#include <string_view>

namespace console {

// Queues "YYYY/MM/DD HH:MM:SS <text>\n" (local time) for standard error, which has a writer
// of its own, like standard output's.
void printDatedError(std::string_view text);

// The same line written at once by the caller, after what is queued before it (waiting at
// most `limit` for that): for the last line before the process ends, which must not depend
// on a thread that may be stuck or may never have started.
void printDatedErrorNow(std::string_view text, std::chrono::milliseconds limit);

}  // namespace console

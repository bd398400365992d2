#pragma once

#include <string_view>

namespace console::detail {

// write(2) until everything is out; a broken descriptor is silently given up on.
void writeAll(int fd, std::string_view text);

}  // namespace console::detail

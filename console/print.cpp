#include "console/print.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "console/write_all.hpp"

namespace console {

void detail::writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken output
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print(std::string_view text) {
  detail::writeAll(STDOUT_FILENO, text);
}

void printJoined(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) line += ' ';
    line += op;
    first = false;
  }
  line += '\n';
  print(line);
}

}  // namespace console

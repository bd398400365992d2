/*
 * Stamps error lines with local time and sends them through standard error's writer or straight to
 * its descriptor.
 */
#include "console/dated_line.hpp"

#include <ctime>
#include <string>

#include <cerrno>

#include <unistd.h>

#include "console/print.hpp"
#include "console/writer.hpp"

namespace console {

namespace {

std::string datedLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += text;
  line += '\n';
  return line;
}

}  // namespace

void printDatedError(std::string_view text) {
  detail::standardError().append(datedLine(text));
}

void printDatedErrorNow(std::string_view text, std::chrono::milliseconds limit) {
  // The result is ignored: if the limit passes first, the line is still written, perhaps ahead of
  // queued text.
  flush(limit);
  const std::string line = datedLine(text);
  std::string_view rest = line;
  while (!rest.empty()) {
    // A write may take only part of the line, so the loop goes on with the remainder.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace console

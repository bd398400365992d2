#include "console/dated_line.hpp"

#include <ctime>
#include <string>

#include "console/writer.hpp"

namespace console {

void printDatedError(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += text;
  line += '\n';
  detail::standardError().append(line);
}

}  // namespace console

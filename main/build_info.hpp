#pragma once

#include <string_view>

namespace conservation {

// Which build this is: the project's version and the git revision it was built from ("unknown"
// outside a checkout; "-dirty" after the hash when tracked files had changes), for the metrics
// and the access log. The diagnostics' Version text is a fixed text of its own.
struct BuildInfo {
  std::string_view version;
  std::string_view revision;
};

BuildInfo buildInfo();

}  // namespace conservation

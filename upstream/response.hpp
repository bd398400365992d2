#pragma once

#include <string>
#include <utility>
#include <vector>

namespace upstream {

// An answer's status line and header fields, as received.
struct Response {
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  long status = 0;       // 200
  std::string reason;    // "OK"; HTTP/2 has none
  std::vector<std::pair<std::string, std::string>> fields;
  // The body was closed before it could be read, as for a redirect answer handed over after
  // the redirect limit.
  bool bodyClosed = false;
};

}  // namespace upstream

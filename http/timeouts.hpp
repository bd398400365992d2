#pragma once

#include <chrono>

namespace http {

// How long a client connection may keep the server waiting in each phase; zero is no limit.
// The defaults are nginx's.
struct Timeouts {
  // The header block of a request: for a connection's first request from the connection's
  // start, for a later one from its first byte. Then 408 if the request had begun, or a quiet
  // close if nothing came.
  std::chrono::seconds header{60};
  // Between requests; then a quiet close.
  std::chrono::seconds keepAlive{75};
  // Between two reads of a request body; then 408.
  std::chrono::seconds body{60};
  // Between two writes of an answer that make progress; then the connection closes, and a
  // report in progress is cancelled as when its client leaves.
  std::chrono::seconds send{60};
};

}  // namespace http

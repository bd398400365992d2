#pragma once

#include <string>

namespace http {

// What travels with one request to its handler, and from it to the access log, when the log or
// the forwarding of request ids wants it (Request::trace is null otherwise): the request's id,
// whether the requests the handler makes of other services carry it on (as X-Request-Id), and
// those requests as the handler notes them for the request's access record, in the log's own
// form (see console/access_lines.hpp). Only the thread of the request's event loop touches it.
struct Trace {
  std::string id;
  bool forwardId = false;
  std::string calls;
};

}  // namespace http

#pragma once

#include <cstddef>

namespace http {

// Decides the version of a request line as soon as its bytes allow, before Beast's parser reads
// the line: Beast asks for eight bytes after the target even when the line has already ended
// (so `GET / \r\n` would wait for ever), and refuses every minor version above 1, where a
// server should answer HTTP/1.2-1.9 as HTTP/1.1.
class RequestLineCheck {
 public:
  enum class Verdict {
    pending,       // the line is not complete and may still be well-formed
    ok,            // the line is complete and its version is HTTP/1.0 or HTTP/1.1 (now)
    malformed,     // it cannot become a request line (400)
    otherVersion,  // a well-formed version whose major number is not 1 (505)
  };

  // Looks at the bytes of the request received so far: each call the same start, with more
  // bytes after it. Rewrites a version HTTP/1.2-1.9 to HTTP/1.1 in place.
  Verdict check(char* bytes, std::size_t size);

 private:
  std::size_t scanned_ = 0;    // bytes looked at for spaces and the line's end
  std::size_t versionAt_ = 0;  // where the version begins, after the second space
  int spaces_ = 0;
};

}  // namespace http

#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "http/trace.hpp"

namespace http {

// What the access log is told of one request that was answered, or whose client left first.
struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when the answer's last byte went out
  std::string_view remoteAddress;              // "127.0.0.1", "2001:db8::1"
  unsigned short remotePort = 0;
  // The request line as received; empty where it was refused before its line was read whole.
  std::string_view method;
  std::string_view target;
  int version = 0;                       // 10 or 11; 0 when not known
  int status = 0;                        // 499 when the client left first
  std::uint64_t bodyBytes = 0;           // of the answer's body, sent
  std::chrono::microseconds duration{};  // from the request's first byte to the answer's last
  const Trace& trace;
};

// Where the server hands its access records, on the thread of the request's event loop; it
// must not wait.
class AccessSink {
 public:
  virtual void record(const AccessRecord& record) = 0;

 protected:
  ~AccessSink() = default;
};

// Whether a client's X-Request-Id is kept as the request's id: 1 to 64 characters from
// A-Z, a-z, 0-9, '.', '_' and '-'.
bool validRequestId(std::string_view id);

// Makes ids for requests that bring none: 16 random hexadecimal digits. One per event loop.
class RequestIds {
 public:
  RequestIds();
  std::string next();

 private:
  std::mt19937_64 random_;
};

}  // namespace http

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

struct RawResponse {
  std::string raw;  // every byte of the response as received
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // de-chunked when it came in chunks

  // The first field of that name (case-insensitive), if any.
  std::optional<std::string> field(std::string_view name) const;
};

// A blocking loopback client that writes raw bytes and reads responses; every wait is
// bounded by `timeout`.
class RawClient {
 public:
  explicit RawClient(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Reads one response. `toHead` marks the answer to a HEAD request, which has no body.
  std::optional<RawResponse> readResponse(bool toHead = false);
  // Reads until the peer closes; whatever came, including bytes already buffered.
  std::string readUntilClose();
  // True when the peer has closed the connection (end of stream or reset) within the timeout.
  bool peerClosed();
  // Makes the close at destruction a reset (RST) rather than an orderly end.
  void resetOnClose();
  // Why the connection or the last read or write failed: "connect: <cause>", "timeout", "closed"
  // (an orderly end), "recv: <cause>" or "send: <cause>"; empty while nothing has.
  const std::string& failure() const { return failure_; }

 private:
  bool fill();  // reads more into pending_; false on close, error or timeout
  bool takeLine(std::string& line, RawResponse& r);
  bool takeBytes(std::size_t n, std::string& out, RawResponse& r);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
  std::string failure_;
};

}  // namespace harness

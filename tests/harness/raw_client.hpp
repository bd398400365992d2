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
// bounded by `timeout`. A `receiveBuffer` (bytes) keeps the kernel from buffering more than
// about twice that for it, so that a server soon waits for it to read.
class RawClient {
 public:
  explicit RawClient(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     int receiveBuffer = 0);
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
  // True when the peer closes or resets the connection within the timeout; what it sent
  // stays unread.
  bool peerGoneUnread();
  // From now on each read of the socket first waits this long: a slow reader.
  void pauseBeforeReads(std::chrono::milliseconds pause) { pause_ = pause; }
  // How many reads of the socket took bytes.
  std::size_t reads() const { return reads_; }

 private:
  bool fill();  // reads more into pending_; false on close, error or timeout
  bool takeLine(std::string& line, RawResponse& r);
  bool takeBytes(std::size_t n, std::string& out, RawResponse& r);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds pause_{0};
  std::size_t reads_ = 0;
  std::string pending_;
};

}  // namespace harness

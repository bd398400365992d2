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

// A blocking loopback client that writes raw bytes and reads responses. A response must keep
// coming: a silence of `timeout` fails the read, and so does a close before the response is
// whole. `address` is a numeric IPv4 or IPv6 address. A `receiveBuffer` (bytes) keeps the
// kernel from buffering more than about twice that for it, so that a server soon waits for it
// to read.
class RawClient {
 public:
  explicit RawClient(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::string_view address = "127.0.0.1", int receiveBuffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The port of this end of the connection: the client's port as the server sees it.
  unsigned short localPort() const;
  void send(std::string_view bytes);
  // Reads one response; nothing when it did not come whole. `toHead` marks the answer to a
  // HEAD request, which has no body. A body without a length ends with the close only.
  std::optional<RawResponse> readResponse(bool toHead = false);
  // What the peer sends until it closes, bytes already buffered included; nothing when it has
  // not closed within `within`. For a connection whose peer is done and should close now.
  std::optional<std::string> readUntilClose(
      std::chrono::milliseconds within = std::chrono::seconds(3));
  // True when the peer closes the connection (end of stream or reset) within `within`; what
  // it sends meanwhile is kept for the next read.
  bool peerClosed(std::chrono::milliseconds within = std::chrono::seconds(3));
  // Makes the close at destruction a reset (RST) rather than an orderly end.
  void resetOnClose();
  // Why the connection or the last read or write failed: "connect: <cause>", "timeout", "closed"
  // (an orderly end), "recv: <cause>" or "send: <cause>"; empty while nothing has.
  const std::string& failure() const { return failure_; }
  // True when the peer closes or resets the connection within the timeout; what it sent
  // stays unread.
  bool peerGoneUnread();
  // From now on each read of the socket first waits this long: a slow reader.
  void pauseBeforeReads(std::chrono::milliseconds pause) { pause_ = pause; }
  // How many reads of the socket took bytes.
  std::size_t reads() const { return reads_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Filled { data, closed, timedOut };
  // Reads what has come into pending_, waiting for it until `deadline` at most. A reset counts
  // as a close.
  Filled fill(Clock::time_point deadline);
  bool fill() { return fill(Clock::now() + timeout_) == Filled::data; }
  // Reads until the peer closes, before `deadline`.
  bool fillUntilClose(Clock::time_point deadline);
  bool takeLine(std::string& line, RawResponse& r);
  bool takeBytes(std::size_t n, std::string& out, RawResponse& r);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds pause_{0};
  std::size_t reads_ = 0;
  std::string pending_;
  std::string failure_;
};

}  // namespace harness

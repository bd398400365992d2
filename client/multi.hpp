#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include <curl/curl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace client {

class Transfer;

// One libcurl multi handle driven by one thread's io_context: curl says which sockets to watch
// (socket callback) and when to wake it (timer callback); asio watches them and calls
// curl_multi_socket_action. Nothing here calls curl_multi_* from inside a curl callback, and
// nothing resumes a coroutine from inside one: work that curl asks for is queued on the loop.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(boost::asio::io_context& io, long maxIdleConnections);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  boost::asio::io_context& io() { return io_; }
  CURLMcode add(CURL* easy);
  void remove(CURL* easy);

  // Opens a socket for curl (from a transfer's CURLOPT_OPENSOCKETFUNCTION) and installs the
  // matching close hook on the easy handle: every connection's socket is opened and closed
  // here, so the loop never watches a descriptor that curl has already closed.
  curl_socket_t open(const curl_sockaddr& address);
  void adopt(CURL* easy);
  // When a socket opened here first became writable, that is, when its TCP connection was set
  // up; nothing before that.
  std::optional<std::chrono::steady_clock::time_point> connectedAt(curl_socket_t fd) const;

 private:
  struct Socket;
  enum Direction { kRead = 0, kWrite = 1 };

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp) noexcept;
  static int onTimer(CURLM* multi, long timeoutMs, void* self) noexcept;
  static int closeSocket(void* self, curl_socket_t fd) noexcept;
  int setTimer(long timeoutMs);

  void watch(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Socket>& socket, Direction direction);
  void ready(const std::shared_ptr<Socket>& socket, Direction direction);
  void armTimer();
  void act(curl_socket_t fd, int events);
  void collectFinished();

  boost::asio::io_context& io_;
  CURLM* multi_;
  boost::asio::steady_timer timer_;
  // curl's latest deadline, and whether a wait is pending on timer_ (perhaps for an earlier one).
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timerArmed_ = false;
  bool actionPosted_ = false;  // a timeout action is queued on the loop
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

}  // namespace client

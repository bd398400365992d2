#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/loop.hpp"
#include "http/router.hpp"
#include "http/timeouts.hpp"

namespace http {

struct ServeOptions {
  // Event-loop threads, one io_context each; 0 means one per hardware thread it may use.
  unsigned threads = 0;
  // Made on each loop's thread before the loop serves, and kept until it stops: what lives
  // beside the loop (for example the thread's upstream client). If it throws, serving fails
  // with the exception's text before any connection is accepted.
  std::function<std::shared_ptr<void>(boost::asio::io_context& io)> setUpLoop;
  // Count requests and connections (see ServerStats); off, nothing is counted.
  bool keepStats = false;
  // How long a client may keep a connection waiting, on every listener.
  Timeouts timeouts;
};

// An HTTP/1.1 server on a set of event loops: one listener hands connections to all loops in
// turn. No limit on connections; the time limits of `ServeOptions::timeouts`.
class Server {
 public:
  // Makes the loops; throws std::system_error when the system refuses (out of descriptors).
  Server(std::size_t routes, ServeOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `address` ("host:port", an empty host meaning every interface, IPv4 and IPv6)
  // for `router`, which must outlive the server. The error's text ("listen tcp :8080: bind:
  // Address already in use"), or empty. Call before run(). With `counted`, its connections
  // and requests count in the statistics (the metrics listener's own do not).
  std::string listen(std::string_view address, const Router& router, bool counted = true);

  // Serves until a stop has let every connection finish (then returns empty) or serving fails
  // (then returns the error's text).
  std::string run();

  // From any thread, once run() has begun: accept no more connections, close idle ones now and
  // the others once their answer is out. run() returns when none is left.
  void stop();

  // Each loop's statistics (with keepStats), for reading from any thread.
  std::vector<const ServerStats*> stats() const;

 private:
  struct Listener;
  void fail(std::string text);
  void loopDrained();

  ServeOptions options_;
  // What lives beside each loop goes only after the loops, and the coroutines left on them.
  std::mutex besideMutex_;
  std::vector<std::shared_ptr<void>> beside_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex mutex_;
  std::string failure_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<std::size_t> busyLoops_{0};
};

}  // namespace http

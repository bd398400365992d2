#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/loop.hpp"
#include "http/router.hpp"
#include "http/timeouts.hpp"

namespace http {

struct ServeOptions {
  // Event-loop threads, one io_context each; 0 means one per CPU the process may use, the
  // smaller of its affinity mask and its cgroup's CPU quota (see planLoops).
  unsigned threads = 0;
  // Made on each loop's thread before the loop serves, and kept until it stops: what lives
  // beside the loop (for example the thread's upstream client). If it throws, serving fails
  // with the exception's text before any connection is accepted.
  std::function<std::shared_ptr<void>(boost::asio::io_context& io)> setUpLoop;
  // Count requests and connections (see ServerStats); off, nothing is counted.
  bool keepStats = false;
  // How long a client may keep a connection waiting, on every listener.
  Timeouts timeouts;
  // How long a stop waits for the requests in progress.
  std::chrono::seconds shutdownGrace{20};
  // Where the requests of the listeners that are counted (not the metrics listener's) are
  // logged, and whether their ids go on to their upstream requests; see Tracing.
  AccessSink* accessLog = nullptr;
  bool forwardRequestIds = false;
};

struct ListenOptions {
  // Its connections and requests count in the statistics.
  bool counted = true;
  // Served on a loop of its own, apart from the loops that serve the other listeners: neither
  // side's work waits behind the other's.
  bool ownLoop = false;
  // The most connections open at once; 0: no cap. At the cap new connections wait in the listen
  // backlog and the acceptor retries after the wait it takes after a failed accept.
  std::size_t maxConnections = 0;
  // With ownLoop: at the cap, a connection waiting in the backlog has the one that has waited
  // longest for a request closed to make room (see Loop::closeLongestWaiting); it waits as
  // above only while every connection is answering.
  bool closeWaitingAtCap = false;
  // With ownLoop: the time limits of the listener's loop, instead of the server's. (The first
  // listener that makes the loop sets them.)
  std::optional<Timeouts> timeouts = std::nullopt;
};

// An HTTP/1.1 server on a set of event loops: each listener's acceptor hands its connections
// to all loops in turn (or serves them on a loop of its own, see ListenOptions), with the time
// limits of `ServeOptions::timeouts`.
class Server {
 public:
  // Makes the loops; throws std::system_error when the system refuses (out of descriptors).
  Server(std::size_t routes, ServeOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `address` (http/listen_address.hpp: "host:port", ":port" for every interface,
  // IPv4 and IPv6, "[v6]:port") for `router`, which must outlive the server. The error's text
  // ("listen tcp :8080: bind: Address already in use"), or empty. Call before run().
  std::string listen(std::string_view address, const Router& router, ListenOptions options = {});

  // The event loops that serve connections (a listener's own loop aside).
  std::size_t loopCount() const { return loops_.size(); }

  // Serves until a stop has let every connection finish or its grace is over (then returns
  // empty; see stopCutShort) or serving fails (then returns the error's text).
  std::string run();

  // From any thread: accept no more connections (but those already waiting in the backlog),
  // close those without a whole request now and the others once their answer is out. run()
  // returns when none is left, or at the end of the grace with those still answering cut off.
  void stop();
  // After run() has returned from a stop: whether the grace ended a request in progress.
  bool stopCutShort() const { return cutShort_; }

  // Each loop's statistics (with keepStats), for reading from any thread.
  std::vector<const ServerStats*> stats() const;

 private:
  struct Listener;
  static boost::asio::awaitable<void> acceptLoop(Listener& listener);
  static int acceptNext(Listener& listener);
  static bool makeRoom(Listener& listener, int& evicting);
  static void serveOn(Listener& listener, Loop& loop, int fd);
  void fail(std::string text);
  void closeListener(Listener& listener);
  void stopLoops();
  void loopStopped(bool cutShort);
  // The loops of this server, the listeners' own included.
  std::vector<Loop*> allLoops() const;

  ServeOptions options_;
  // The CPUs of the affinity mask, and whether each loop keeps to one of them.
  std::vector<int> cpus_;
  bool pin_ = false;
  // What lives beside each loop goes only after the loops, and the coroutines left on them.
  std::mutex besideMutex_;
  std::vector<std::shared_ptr<void>> beside_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Where the listeners that want a loop of their own are served; made by the first of them.
  std::unique_ptr<Loop> ownLoop_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex mutex_;
  std::string failure_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> stopping_{false};
  // Set by the stop, before the loops are told of it.
  std::chrono::steady_clock::time_point graceEnds_;
  std::atomic<std::size_t> openListeners_{0};
  std::atomic<std::size_t> busyLoops_{0};
  std::atomic<bool> cutShort_{false};
};

}  // namespace http

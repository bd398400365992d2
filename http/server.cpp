#include "http/server.hpp"

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "console/dated_line.hpp"
#include "cpus/affinity.hpp"
#include "cpus/loop_count.hpp"
#include "http/accept_backoff.hpp"
#include "http/connection.hpp"
#include "http/listen_address.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Dead peers are noticed by TCP keep-alive probes; the time limits on live ones are the loops'.
void tuneAccepted(tcp::socket& socket) {
  // Errors are ignored, as a connection can be served without these options. Probing starts after
  // 15 idle seconds and repeats every 15; the number of probes is left to the system.
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Keeps the calling thread to one CPU; says once on standard error when the system refuses (a
// seccomp filter denying sched_setaffinity): the loops then run wherever the kernel puts them.
void keepToCpu(int cpu, std::atomic<bool>& refusalTold) {
  const int error = cpus::keepThreadTo(cpu);
  if (error != 0 && !refusalTold.exchange(true)) {
    console::printDatedError("http: cannot keep each event loop to one CPU: sched_setaffinity: " +
                             std::system_category().message(error) + "; the loops run unpinned");
  }
}

// Binds and listens; with no host, on the IPv6 wildcard accepting IPv4 too, or on the IPv4
// wildcard where IPv6 is not available.
error_code listenOn(tcp::acceptor& acceptor, const ListenAddress& where, const char*& step) {
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (where.host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), where.port), tcp::endpoint(tcp::v4(), where.port)};
  } else {
    // Only numeric addresses are accepted here; a host name is not resolved and ends as a "lookup"
    // error.
    asio::ip::address ip = asio::ip::make_address(where.host, ec);
    if (ec) {
      step = "lookup";
      return ec;
    }
    candidates = {tcp::endpoint(ip, where.port)};
  }
  for (const tcp::endpoint& endpoint : candidates) {
    step = "socket";
    acceptor.open(endpoint.protocol(), ec);
    // Only a failed open moves on to the next candidate. A bind or listen error is returned at
    // once, so a port already taken on IPv6 does not lead to serving IPv4 alone.
    if (ec) continue;
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    // Has to be set before bind, so that a restarted server can take the port while old
    // connections linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    step = "bind";
    acceptor.bind(endpoint, ec);
    if (!ec) {
      step = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    return ec;
  }
  return ec;
}

}  // namespace

struct Server::Listener {
  Listener(std::vector<Loop*> loops, const Router& r, ListenOptions o)
      : serving(std::move(loops)), acceptor(serving.front()->io()), router(r), options(o) {}

  Loop& home() const { return *serving.front(); }
  bool full() const {
    return options.maxConnections != 0 &&
           open.load(std::memory_order_relaxed) >= options.maxConnections;
  }
  void closed() { open.fetch_sub(1, std::memory_order_relaxed); }

  std::vector<Loop*> serving;  // its connections go to these in turn; the first accepts them
  std::size_t next = 0;        // the loop the next connection goes to
  tcp::acceptor acceptor;
  tcp protocol = tcp::v6();  // of the address it listens on
  const Router& router;
  ListenOptions options;
  std::atomic<std::size_t> open{0};  // accepted and not closed yet
};

namespace {

// Whether a connection waits in the acceptor's backlog.
bool pending(tcp::acceptor& acceptor) {
  pollfd waiting{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1;
}

}  // namespace

// The socket of an accepted connection is made on the loop that serves it, so that every loop's
// reactor is only ever touched by its own thread.
void Server::serveOn(Listener& listener, Loop& loop, int fd) {
  listener.open.fetch_add(1, std::memory_order_relaxed);
  asio::post(loop.io(), [&listener, &loop, fd] {
    tcp::socket socket(loop.io());
    error_code ec;
    socket.assign(listener.protocol, fd, ec);
    if (ec) {
      ::close(fd);
      listener.closed();
      return;
    }
    tuneAccepted(socket);
    const bool counted = listener.options.counted;
    if (ServerStats* stats = loop.stats(); stats && counted) stats->accepted.add();
    startConnection(std::move(socket), listener.router, loop, counted,
                    [&listener] { listener.closed(); });
  });
}

// Takes the next connection waiting in the listener's backlog, as a raw descriptor, and hands it
// to the listener's next loop. 0, or the errno of the accept (EAGAIN when none waits).
int Server::acceptNext(Listener& listener) {
  const int fd =
      ::accept4(listener.acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return errno;
  serveOn(listener, *listener.serving[listener.next], fd);
  listener.next = (listener.next + 1) % listener.serving.size();
  return 0;
}

// At a listener's cap that closes a waiting connection to make room (on its own loop, so on this
// thread): has one closed, or waits on for the one closed already. False when none can be, or
// the one closed has taken too long (then the acceptor waits as at any cap).
bool Server::makeRoom(Listener& listener, int& evicting) {
  constexpr int kTurns = 64;  // a connection closed so ends within two or three
  if (!listener.options.closeWaitingAtCap) return false;
  if (evicting > 0) return evicting++ < kTurns;
  if (!listener.home().closeLongestWaiting()) return false;
  evicting = 1;
  return true;
}

// A listener's acceptor waits until connections are pending and takes them. At the listener's
// cap, or when the system refuses, it leaves them in the backlog, says so (at most once a
// second) and tries again after a wait; at the cap with nobody waiting it says nothing.
asio::awaitable<void> Server::acceptLoop(Listener& listener) {
  tcp::acceptor& acceptor = listener.acceptor;
  asio::steady_timer pause(acceptor.get_executor());
  AcceptBackoff backoff;
  AcceptWarnings warnings;
  int evicting = 0;  // turns waited for a connection closed to make room to be gone
  error_code ec;
  acceptor.non_blocking(true, ec);
  for (;;) {
    auto [waitEc] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waitEc == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    for (;;) {
      std::string problem;
      if (listener.full()) {
        if (!pending(acceptor)) break;  // the next to come wakes the wait
        if (makeRoom(listener, evicting)) {
          // The connection closed to make room is gone within a few turns of the loop; the one
          // waiting is taken then.
          co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
          if (!acceptor.is_open()) co_return;
          continue;
        }
        problem = "Too many open connections (at most " +
                  std::to_string(listener.options.maxConnections) + ")";
      } else {
        const int error = acceptNext(listener);
        if (error == 0) {
          backoff.reset();
          evicting = 0;
          continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) break;  // none left: wait again
        if (error == EINTR || error == ECONNABORTED) continue;
        problem = std::system_category().message(error);
      }
      std::chrono::milliseconds wait = backoff.next();
      if (auto error = warnings.failed(std::move(problem), AcceptWarnings::Clock::now())) {
        console::printDatedError("http: Accept error: " + *error + "; retrying in " +
                                 AcceptBackoff::format(wait));
      }
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!acceptor.is_open()) co_return;
    }
  }
}

Server::Server(std::size_t routes, ServeOptions options)
    : options_(std::move(options)), cpus_(cpus::processCpus()) {
  const cpus::LoopPlan plan = cpus::planLoops(options_.threads, static_cast<unsigned>(cpus_.size()),
                                              cpus::cgroupCpuQuota(cpus::readSystemFile));
  pin_ = plan.pin;
  for (unsigned i = 0; i < plan.loops; ++i) {
    loops_.push_back(
        std::make_unique<Loop>(routes, options_.keepStats, options_.timeouts,
                               Tracing{options_.accessLog, options_.forwardRequestIds}));
  }
}

Server::~Server() = default;

std::string Server::listen(std::string_view address, const Router& router, ListenOptions options) {
  const std::optional<ListenAddress> where = parseListenAddress(address);
  if (!where) return "listen tcp " + std::string(address) + ": bad address";
  std::vector<Loop*> serving;
  if (options.ownLoop) {
    if (!ownLoop_) {
      ownLoop_ = std::make_unique<Loop>(0, false, options.timeouts.value_or(options_.timeouts));
    }
    serving.push_back(ownLoop_.get());
  } else {
    for (auto& loop : loops_) serving.push_back(loop.get());
  }
  auto listener = std::make_unique<Listener>(std::move(serving), router, options);
  const char* step = "listen";
  if (error_code ec = listenOn(listener->acceptor, *where, step)) {
    return "listen tcp " + std::string(address) + ": " + step + ": " + ec.message();
  }
  error_code ec;
  listener->protocol = listener->acceptor.local_endpoint(ec).protocol();
  listeners_.push_back(std::move(listener));
  return {};
}

std::vector<Loop*> Server::allLoops() const {
  std::vector<Loop*> all;
  for (const auto& loop : loops_) all.push_back(loop.get());
  if (ownLoop_) all.push_back(ownLoop_.get());
  return all;
}

void Server::fail(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = std::move(text);
  }
  for (Loop* loop : allLoops()) loop->io().stop();
}

std::string Server::run() {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (Loop* loop : allLoops()) keepRunning.push_back(asio::make_work_guard(loop->io()));

  std::latch ready(static_cast<std::ptrdiff_t>(loops_.size()));
  std::atomic<bool> setUpFailed{false};
  // Each loop keeps to one CPU of the process's when there is one for each: its sockets' state
  // then stays in that core's cache.
  std::atomic<bool> refusalTold{false};
  auto serveLoop = [&](std::size_t index) {
    Loop& loop = *loops_[index];
    const bool first = index == 0;
    if (pin_) keepToCpu(cpus_[index], refusalTold);
    std::unique_ptr<LoopContext> context;
    try {
      if (options_.setUpLoop) context = options_.setUpLoop(loop.io());
      loop.setContext(context.get());
    } catch (const std::exception& e) {
      setUpFailed = true;
      fail(std::string("serve: ") + e.what());
    }
    ready.arrive_and_wait();
    if (setUpFailed) return;
    try {
      if (first) {
        running_ = true;
        for (auto& listener : listeners_) {
          asio::co_spawn(listener->home().io(), acceptLoop(*listener), asio::detached);
        }
        if (stopRequested_) stop();
      }
      loop.io().run();
    } catch (const std::exception& e) {
      fail(std::string("serve: ") + e.what());
    }
    std::lock_guard lock(contextsMutex_);
    contexts_.push_back(std::move(context));
  };

  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back(serveLoop, i);
    }
  } catch (const std::exception& e) {
    // The loops that did start must not wait for the ones that never will.
    for (std::size_t i = threads.size() + 1; i < loops_.size(); ++i) ready.count_down();
    setUpFailed = true;
    fail(std::string("serve: ") + e.what());
  }
  // A listener's own loop keeps to no CPU in particular; started before the first loop keeps to
  // one, it does not inherit that one.
  std::thread own;
  if (ownLoop_ && !setUpFailed) {
    try {
      own = std::thread([this] {
        try {
          ownLoop_->io().run();
        } catch (const std::exception& e) {
          fail(std::string("serve: ") + e.what());
        }
      });
    } catch (const std::exception& e) {
      fail(std::string("serve: ") + e.what());
    }
  }
  serveLoop(0);
  for (std::thread& t : threads) t.join();
  if (own.joinable()) own.join();
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return failure_;
  if (stopRequested_) return {};
  return "serve: the event loop stopped";
}

void Server::stop() {
  stopRequested_ = true;
  if (!running_) return;  // run() stops once it has started the listeners
  if (stopping_.exchange(true)) return;
  graceEnds_ = std::chrono::steady_clock::now() + options_.shutdownGrace;
  openListeners_ = listeners_.size();
  if (listeners_.empty()) stopLoops();
  for (auto& listener : listeners_) {
    Listener* l = listener.get();
    asio::post(l->home().io(), [this, l] { closeListener(*l); });
  }
}

// On the listener's own loop. The connections already waiting in the backlog are taken, so that
// they are served (or closed at once, as any connection without a whole request) rather than
// reset by the close; at the cap they are left there. Then the acceptor closes.
void Server::closeListener(Listener& l) {
  // A backlog holds at most this many.
  for (int taken = 0; taken <= asio::socket_base::max_listen_connections && !l.full(); ++taken) {
    const int error = acceptNext(l);
    if (error != 0 && error != EINTR && error != ECONNABORTED) break;
  }
  error_code ignored;
  l.acceptor.close(ignored);
  // Once the last listener is closed, the loops are told of the stop, each after the
  // connections handed to it: this loop's were posted before this, and the other loops' went
  // into their queues before the count fell.
  asio::post(l.home().io(), [this] {
    if (openListeners_.fetch_sub(1) == 1) stopLoops();
  });
}

void Server::stopLoops() {
  const std::vector<Loop*> all = allLoops();
  busyLoops_ = all.size();
  for (Loop* l : all) {
    asio::post(l->io(), [this, l] {
      l->stop(graceEnds_, [this](bool cutShort) { loopStopped(cutShort); });
    });
  }
}

void Server::loopStopped(bool cutShort) {
  if (cutShort) cutShort_ = true;
  if (busyLoops_.fetch_sub(1) != 1) return;
  for (Loop* loop : allLoops()) loop->io().stop();
}

std::vector<const ServerStats*> Server::stats() const {
  std::vector<const ServerStats*> all;
  for (const auto& loop : loops_) {
    // Loops without statistics are left out, so no entry is null. The loops own the objects, so
    // the pointers must not outlive the server.
    if (const ServerStats* s = loop->stats()) all.push_back(s);
  }
  return all;
}

}  // namespace http

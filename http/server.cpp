#include "http/server.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <latch>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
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
#include "http/accept_backoff.hpp"
#include "http/connection.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Dead peers are noticed by TCP keep-alive probes; the time limits on live ones are the loops'.
void tuneAccepted(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// The hardware threads this process may run on (its CPU affinity, so a process pinned to two
// cores runs two loops).
unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

struct ListenAddress {
  std::string host;
  unsigned short port = 0;
};

bool parseAddress(std::string_view address, ListenAddress& out) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (ec != std::errc() || end != port.data() + port.size()) return false;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = std::string(host);
  return true;
}

// Binds and listens; with no host, on the IPv6 wildcard accepting IPv4 too, or on the IPv4
// wildcard where IPv6 is not available.
error_code listenOn(tcp::acceptor& acceptor, const ListenAddress& where, const char*& step) {
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (where.host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), where.port), tcp::endpoint(tcp::v4(), where.port)};
  } else {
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
    if (ec) continue;
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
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
  Listener(asio::io_context& io, const Router& r, bool c) : acceptor(io), router(r), counted(c) {}
  tcp::acceptor acceptor;
  const Router& router;
  bool counted;
};

namespace {

// The socket of an accepted connection is made on the loop that serves it, so that every loop's
// reactor is only ever touched by its own thread.
void serveOn(Loop& loop, int fd, const tcp& protocol, const Router& router, bool counted) {
  asio::post(loop.io(), [&loop, fd, protocol, &router, counted] {
    tcp::socket socket(loop.io());
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    tuneAccepted(socket);
    if (ServerStats* stats = loop.stats(); stats && counted) stats->accepted.add();
    asio::co_spawn(loop.io(), serveConnection(std::move(socket), router, loop, counted),
                   asio::detached);
  });
}

// One acceptor on the first loop hands connections to all loops in turn. It waits until
// connections are pending and takes them with accept4, as raw descriptors.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Router& router, bool counted,
                                 const std::vector<std::unique_ptr<Loop>>& loops) {
  asio::steady_timer pause(acceptor.get_executor());
  AcceptBackoff backoff;
  std::size_t next = 0;
  error_code ec;
  acceptor.non_blocking(true, ec);
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  for (;;) {
    auto [waitEc] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waitEc == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    for (;;) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        backoff.reset();
        serveOn(*loops[next], fd, protocol, router, counted);
        next = (next + 1) % loops.size();
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;  // none left: wait again
      if (error == EINTR || error == ECONNABORTED) continue;
      std::chrono::milliseconds wait = backoff.next();
      console::printDatedError("http: Accept error: " + std::system_category().message(error) +
                               "; retrying in " + AcceptBackoff::format(wait));
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!acceptor.is_open()) co_return;
    }
  }
}

}  // namespace

Server::Server(std::size_t routes, ServeOptions options) : options_(std::move(options)) {
  unsigned count = options_.threads != 0 ? options_.threads : usableCores();
  count = std::max(count, 1u);
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>(routes, options_.keepStats, options_.timeouts));
  }
}

Server::~Server() = default;

std::string Server::listen(std::string_view address, const Router& router, bool counted) {
  ListenAddress where;
  if (!parseAddress(address, where)) return "listen tcp " + std::string(address) + ": bad address";
  auto listener = std::make_unique<Listener>(loops_.front()->io(), router, counted);
  const char* step = "listen";
  if (error_code ec = listenOn(listener->acceptor, where, step)) {
    return "listen tcp " + std::string(address) + ": " + step + ": " + ec.message();
  }
  listeners_.push_back(std::move(listener));
  return {};
}

void Server::fail(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = std::move(text);
  }
  for (auto& loop : loops_) loop->io().stop();
}

std::string Server::run() {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& loop : loops_) keepRunning.push_back(asio::make_work_guard(loop->io()));

  std::latch ready(static_cast<std::ptrdiff_t>(loops_.size()));
  std::atomic<bool> setUpFailed{false};
  // Each loop keeps to one CPU of the process's when there are enough for all: its sockets'
  // state then stays in that core's cache.
  cpu_set_t usable;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &usable)) cpus.push_back(cpu);
    }
  }
  auto serveLoop = [&](std::size_t index) {
    Loop& loop = *loops_[index];
    const bool first = index == 0;
    if (cpus.size() >= loops_.size()) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[index], &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    std::shared_ptr<void> beside;
    try {
      if (options_.setUpLoop) beside = options_.setUpLoop(loop.io());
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
          asio::co_spawn(
              loop.io(),
              acceptLoop(listener->acceptor, listener->router, listener->counted, loops_),
              asio::detached);
        }
        if (stopRequested_) stop();
      }
      loop.io().run();
    } catch (const std::exception& e) {
      fail(std::string("serve: ") + e.what());
    }
    std::lock_guard lock(besideMutex_);
    beside_.push_back(std::move(beside));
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
  serveLoop(0);
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return failure_;
  if (stopRequested_) return {};
  return "serve: the event loop stopped";
}

void Server::stop() {
  stopRequested_ = true;
  if (!running_) return;  // run() stops once it has started the listeners
  asio::post(loops_.front()->io(), [this] {
    for (auto& listener : listeners_) {
      error_code ignored;
      listener->acceptor.close(ignored);
    }
  });
  if (busyLoops_.exchange(loops_.size()) != 0) return;  // stopping already
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    asio::post(l->io(), [this, l] { l->stop([this] { loopDrained(); }); });
  }
}

void Server::loopDrained() {
  if (busyLoops_.fetch_sub(1) != 1) return;
  for (auto& loop : loops_) loop->io().stop();
}

std::vector<const ServerStats*> Server::stats() const {
  std::vector<const ServerStats*> all;
  for (const auto& loop : loops_) {
    if (const ServerStats* s = loop->stats()) all.push_back(s);
  }
  return all;
}

}  // namespace http

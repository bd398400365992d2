#include "http/server.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/dated_line.hpp"
#include "http/accept_backoff.hpp"
#include "http/connection.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Dead peers are noticed by TCP keep-alive probes; live connections are never timed out.
void tuneAccepted(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// One acceptor on the first loop hands connections to all loops in turn.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor,
                                 std::vector<std::unique_ptr<asio::io_context>>& loops,
                                 const Router& router) {
  asio::steady_timer pause(acceptor.get_executor());
  AcceptBackoff backoff;
  std::size_t next = 0;
  for (;;) {
    asio::io_context& loop = *loops[next];
    auto [ec, accepted] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::chrono::milliseconds wait = backoff.next();
      console::printDatedError("http: Accept error: " + ec.message() + "; retrying in " +
                               AcceptBackoff::format(wait));
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.reset();
    next = (next + 1) % loops.size();
    tcp::socket socket(std::move(accepted));
    tuneAccepted(socket);
    asio::co_spawn(loop, serveConnection(std::move(socket), router), asio::detached);
  }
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
  out.host = std::string(address.substr(0, colon));
  return true;
}

// Binds and listens; with no host, on the IPv6 wildcard accepting IPv4 too, or on the IPv4
// wildcard where IPv6 is not available.
error_code listen(tcp::acceptor& acceptor, const ListenAddress& where, const char*& step) {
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

std::string serve(std::string_view address, const Router& router, const ServeOptions& options) {
  ListenAddress where;
  if (!parseAddress(address, where)) return "listen tcp " + std::string(address) + ": bad address";

  unsigned count = options.threads != 0 ? options.threads : usableCores();
  count = std::max(count, 1u);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

  tcp::acceptor acceptor(*loops.front());
  const char* step = "listen";
  if (error_code ec = listen(acceptor, where, step)) {
    return "listen tcp " + std::string(address) + ": " + step + ": " + ec.message();
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& loop : loops) keepRunning.push_back(asio::make_work_guard(*loop));
  asio::co_spawn(*loops.front(), acceptLoop(acceptor, loops, router), asio::detached);

  auto run = [&options](asio::io_context& io) {
    if (options.runLoop) {
      options.runLoop(io);
    } else {
      io.run();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back(run, std::ref(*loops[i]));
  run(*loops.front());
  for (auto& loop : loops) loop->stop();
  for (std::thread& t : threads) t.join();
  return "serve: the event loop stopped";
}

}  // namespace http

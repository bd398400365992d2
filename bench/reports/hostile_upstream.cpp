// A GBIF stand-in for species reports that misbehaves on purpose, for bench/reports/stray.sh and
// bench/reports/framing_memory.sh.
//
//   bench_hostile_upstream [--port N] [--threads N] [--stray-percent P] [--stray-delay-ms D]
//                          [--endless-bytes N]
//
// /v1/species/<key> and /v1/species/<key>/name answer a record made from the key (see
// bench/reports/stray_load.cpp for the report they make), on keep-alive connections. With
// --stray-percent P, a connection that is idle (its answer sent, no request since) sends a stray
// answer (another key's record) with a chance of P % every D to 2D ms (D: 20) while it stays
// idle. /v1/species/endless-<mode>[/name] answers with framing that never ends, up to
// --endless-bytes (4 GiB) or until the client closes: chunk-extension, chunk-zeros,
// trailer, header, tiny-chunks, gzip-members. Prints "bench_hostile_upstream port=<N>" once it
// listens; on SIGINT or SIGTERM, the answers and strays sent and the connections accepted.
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/gzip.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  unsigned short port = 0;
  int threads = 1;
  int strayPercent = 0;
  int strayDelayMs = 20;
  std::uint64_t endlessBytes = std::uint64_t{4} << 30;
};

std::atomic<std::uint64_t> answers{0};
std::atomic<std::uint64_t> strays{0};
std::atomic<std::uint64_t> connections{0};

std::string withLength(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer for a species record or its name, made from the key alone.
std::string recordAnswer(long key, bool name) {
  const std::string k = std::to_string(key);
  if (name) return withLength(R"({"bracketYear":")" + std::to_string(1700 + key % 300) + "\"}");
  return withLength(
      R"({"key":)" + k + R"(,"speciesKey":)" + k + R"(,"kingdom":"Kingdom )" + k +
      R"(","phylum":"Phylum )" + k + R"(","order":"Order )" + k + R"(","family":"Family )" + k +
      R"(","genus":"Genus )" + k + R"(","scientificName":"Species )" + k + R"( (Author, )" +
      std::to_string(1700 + key % 300) + ")\",\"canonicalName\":\"Species " + k + R"("})");
}

// The head and the piece repeated without end, for each endless mode; empty for an unknown one.
std::pair<std::string, std::string> endless(std::string_view mode) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (mode == "chunk-extension") return {chunked + "10;e=", std::string(4096, 'e')};
  if (mode == "chunk-zeros") return {chunked, std::string(4096, '0')};
  if (mode == "trailer") return {chunked + "2\r\n{}\r\n0\r\n", "X-Trailer: 0123456789abcdef\r\n"};
  if (mode == "header") return {"HTTP/1.1 200 OK\r\n", "X-Header: 0123456789abcdef\r\n"};
  if (mode == "tiny-chunks") return {chunked + "2\r\n{}\r\n", "1;e\r\n \r\n"};
  if (mode == "gzip-members") {
    return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n\r\n" +
                mock::gzip("{}"),
            mock::gzip("")};
  }
  return {};
}

asio::awaitable<void> playEndless(tcp::socket& socket, std::string_view mode, std::uint64_t most) {
  auto [head, piece] = endless(mode);
  std::string block;
  while (block.size() < 64 * 1024) block += piece;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
  for (std::uint64_t sent = 0; !ec && sent < most; sent += block.size()) {
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(block), use_tuple);
  }
}

// One connection. While it is idle (its last answer sent, no request since), every
// strayDelayMs to twice that it sends, with a chance of strayPercent, a stray answer: another
// key's record.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, const Options& o)
      : socket(std::move(s)), timer(socket.get_executor()), options(o) {}

  void watchIdle() {
    const auto pause = options.strayDelayMs + random() % (options.strayDelayMs + 1);
    timer.expires_after(std::chrono::milliseconds(pause));
    // The handler writes the stray at once, without waiting: the read of the next request is
    // pending meanwhile.
    timer.async_wait([self = shared_from_this(), seen = requests](boost::system::error_code ec) {
      if (ec || self->requests != seen || !self->buffer.empty()) return;
      if (self->socket.available(ec) != 0 || ec) return;  // a request has come
      if (static_cast<int>(self->random() % 100) < self->options.strayPercent) {
        const std::string stray = recordAnswer(self->lastKey + 1, !self->lastName);
        self->socket.non_blocking(true, ec);
        const std::size_t written = self->socket.write_some(asio::buffer(stray), ec);
        self->socket.non_blocking(false, ec);
        if (written != stray.size()) {
          self->socket.close(ec);  // a part of one would leave the connection unusable anyway
          return;
        }
        ++strays;
      }
      self->watchIdle();
    });
  }

  tcp::socket socket;
  asio::steady_timer timer;
  Options options;
  std::mt19937 random{std::random_device{}()};
  std::string buffer;
  std::uint64_t requests = 0;
  long lastKey = 0;
  bool lastName = false;
};

asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  char bytes[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    std::size_t end;
    while (!ec && (end = c.buffer.find("\r\n\r\n")) == std::string::npos) {
      std::tie(ec, n) = co_await c.socket.async_read_some(asio::buffer(bytes), use_tuple);
      c.buffer.append(bytes, n);
    }
    if (ec) break;
    ++c.requests;
    const std::string line = c.buffer.substr(0, c.buffer.find("\r\n"));
    c.buffer.erase(0, end + 4);
    const std::size_t at = line.find("/v1/species/");
    if (at == std::string::npos) break;
    std::string target = line.substr(at + 12, line.rfind(' ') - at - 12);
    const bool name = target.ends_with("/name");
    if (name) target.resize(target.size() - 5);
    if (target.starts_with("endless-")) {
      co_await playEndless(c.socket, target.substr(8), c.options.endlessBytes);
      break;
    }
    c.lastKey = std::atol(target.c_str());
    c.lastName = name;
    const std::string answer = recordAnswer(c.lastKey, name);
    std::tie(ec, n) = co_await asio::async_write(c.socket, asio::buffer(answer), use_tuple);
    if (ec) break;
    ++answers;
    if (c.options.strayPercent > 0) c.watchIdle();
  }
  boost::system::error_code ignored;
  c.timer.cancel();
  c.socket.close(ignored);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, Options options) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    ++connections;
    asio::co_spawn(acceptor.get_executor(),
                   serve(std::make_shared<Connection>(std::move(socket), options)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (arg == "--port")
      options.port = static_cast<unsigned short>(value);
    else if (arg == "--threads")
      options.threads = static_cast<int>(value);
    else if (arg == "--stray-percent")
      options.strayPercent = static_cast<int>(value);
    else if (arg == "--stray-delay-ms")
      options.strayDelayMs = static_cast<int>(value);
    else if (arg == "--endless-bytes")
      options.endlessBytes = static_cast<std::uint64_t>(value);
    else {
      std::fprintf(stderr, "bench_hostile_upstream: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // One loop and acceptor per thread, on one port (SO_REUSEPORT).
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (int t = 0; t < options.threads; ++t) {
    auto& io = *loops.emplace_back(std::make_unique<asio::io_context>(1));
    auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(io));
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    int on = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    acceptor.bind({asio::ip::make_address("127.0.0.1"), options.port});
    acceptor.listen(1024);
    options.port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept(acceptor, options), asio::detached);
  }
  std::printf("bench_hostile_upstream port=%u\n", options.port);
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (auto& io : loops) threads.emplace_back([&io] { io->run(); });
  int signal = 0;
  sigwait(&stop, &signal);
  for (auto& io : loops) io->stop();
  for (std::thread& t : threads) t.join();
  std::printf("answers %llu, strays %llu, connections %llu\n",
              static_cast<unsigned long long>(answers.load()),
              static_cast<unsigned long long>(strays.load()),
              static_cast<unsigned long long>(connections.load()));
  return 0;
}

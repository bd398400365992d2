// The request path: arbitrary bytes, sent to one connection in pieces of arbitrary sizes, go
// through parsing, routing, the greeting and the answer framing of the real server. Every byte
// the server sends must form well-framed answers, and nothing may follow an answer that closes
// the connection (a refused request above all).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.hpp"
#include "http/loop.hpp"
#include "http/router.hpp"
#include "main/greeting.hpp"

namespace {

namespace asio = boost::asio;

// Reports without upstream services: a short one, one past the Content-Length bound, and one
// long enough to go out while it is written.
asio::awaitable<void> shortReport(http::ResponseWriter& w, const http::Request& r) {
  w.write("{\"path\":\"");
  w.write(r.path.substr(0, 64));
  w.write("\"}\n");
  co_return;
}
asio::awaitable<void> longReport(http::ResponseWriter& w, const http::Request&) {
  w.write(std::string(3000, 'x'));
  co_return;
}
asio::awaitable<void> streamedReport(http::ResponseWriter& w, const http::Request&) {
  for (int i = 0; i < 3; ++i) {
    w.write(std::string(http::ResponseWriter::kFlushSize, 'a' + i));
    co_await w.flush();
  }
  w.write("end\n");
}

const http::Router& routes() {
  static const http::Router router = [] {
    http::Router r;
    r.handle("/", conservation::defaultHandler, "greeting");
    r.handle("/conservation/v1/country/", shortReport, "country");
    r.handle("/conservation/v1/species/", longReport, "species");
    r.handle("/conservation/v1/diag/", streamedReport, "diag");
    return r;
  }();
  return router;
}

[[noreturn]] void invalid(const char* why) {
  std::fprintf(stderr, "invalid answer stream: %s\n", why);
  std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Checks `out` as a sequence of answers. An answer with no body where its fields announce one
// is the answer to HEAD: the next answer follows at once (no body the server writes starts
// with "HTTP/").
void validate(std::string_view out) {
  bool closed = false;
  while (!out.empty()) {
    if (closed) invalid("bytes after an answer that closes the connection");
    std::size_t headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) invalid("a header block without its end");
    std::string_view head = out.substr(0, headEnd + 2);
    out.remove_prefix(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    if (!startsWith(status, "HTTP/1.1 ") || status.size() < 13 || status[12] != ' ')
      invalid("status line");
    int code = std::atoi(std::string(status.substr(9, 3)).c_str());
    if (code < 100 || code > 599) invalid("status code");
    long length = -1;
    bool chunked = false, close = false;
    for (std::size_t at = lineEnd + 2; at < head.size();) {
      std::size_t end = head.find("\r\n", at);
      std::string_view field = head.substr(at, end - at);
      at = end + 2;
      std::size_t colon = field.find(": ");
      if (colon == std::string_view::npos || colon == 0) invalid("field");
      std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      if (name == "Content-Length") length = std::atol(std::string(value).c_str());
      if (name == "Transfer-Encoding") chunked = value == "chunked";
      if (name == "Connection") close = value == "close";
    }
    if (code == 100) continue;
    const bool refusal = code == 400 || code == 408 || code == 431 || code == 501 || code == 505;
    if (refusal && !close) invalid("a refusal that keeps the connection");
    if (length >= 0 && chunked) invalid("both Content-Length and chunked");
    closed = close;
    bool bodyless = out.empty() || startsWith(out, "HTTP/");
    if (bodyless) continue;
    if (chunked) {
      for (;;) {
        std::size_t end = out.find("\r\n");
        if (end == std::string_view::npos) invalid("a chunk without its size line");
        std::size_t size = std::stoul(std::string(out.substr(0, end)), nullptr, 16);
        out.remove_prefix(end + 2);
        if (out.size() < size + 2 || out.substr(size, 2) != "\r\n") invalid("a chunk cut short");
        out.remove_prefix(size + 2);
        if (size == 0) break;
      }
    } else if (length >= 0) {
      if (out.size() < static_cast<std::size_t>(length)) invalid("a body cut short");
      out.remove_prefix(static_cast<std::size_t>(length));
    } else {
      if (!close) invalid("a body ended by the close on a connection kept open");
      out = {};
    }
  }
}

void readAvailable(int fd, std::string& out) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static http::Loop loop(routes().names().size(), false);
  asio::io_context& io = loop.io();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  asio::ip::tcp::socket server(io);
  server.assign(asio::ip::tcp::v4(), ends[0]);
  bool done = false;
  http::startConnection(std::move(server), routes(), loop, true, [&done] { done = true; });

  // Piece sizes from a small generator seeded by the input.
  std::uint32_t state = 2166136261u;
  for (std::size_t i = 0; i < size && i < 32; ++i) state = (state ^ data[i]) * 16777619u;
  std::string out;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t piece = 1 + (state % 8 == 0 ? state % 4096 : state % 16);
    piece = std::min(piece, in.size());
    ssize_t n = ::write(ends[1], in.data(), piece);
    if (n > 0) in.remove_prefix(static_cast<std::size_t>(n));
    io.poll();
    io.restart();
    readAvailable(ends[1], out);
    if (n <= 0 && done) break;  // the server closed: the rest is never read
  }
  // Let the server finish what it can before the client closes its side: a close while an
  // answer is still going out would (rightly) cut it short.
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 10000; ++rounds) {
    std::size_t before = out.size();
    std::size_t ran = io.poll();
    io.restart();
    readAvailable(ends[1], out);
    quiet = ran == 0 && out.size() == before ? quiet + 1 : 0;
  }
  ::shutdown(ends[1], SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(10));
    io.restart();
    readAvailable(ends[1], out);
  }
  if (!done) invalid("the connection did not end after the client's close");
  readAvailable(ends[1], out);
  ::close(ends[1]);
  validate(out);
  return 0;
}

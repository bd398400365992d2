#include "http/connection.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/path.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/target.hpp"
#include "quote/html_escape.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// Room for a full header block plus a little of what follows it.
constexpr std::size_t kBufferLimit = RequestParser::kHeaderLimit + 16 * 1024;

// What an idle connection reads into while it waits for its next request (Asio tries the read
// at once and waits for the socket only when that finds nothing). A small buffer keeps the
// price of an idle connection low; a request that does not fit is read on in larger steps.
constexpr std::size_t kIdleRead = 512;

// Lets the client read an answer sent just before closing: stop sending, then drain what it
// still sends for a short while, so the close does not turn into a reset that discards it.
asio::awaitable<void> closeGracefully(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(1));
  timer.async_wait([&socket](error_code timerEc) {
    if (!timerEc) {
      error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < 1024 * 1024) {
    auto [readEc, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (readEc) break;
    drained += n;
  }
  timer.cancel();
  socket.close(ec);
}

struct Answer {
  ResponseHead head;
  std::string body;
};

Answer errorAnswer(int status) {
  Answer a;
  a.body = std::to_string(status);
  a.body += ' ';
  a.body += reasonPhrase(status);
  a.head.status = status;
  a.head.contentType = kTextPlain;
  a.head.contentLength = a.body.size();
  a.head.close = true;
  return a;
}

Answer redirectAnswer(std::string_view method, const std::string& target) {
  Answer a;
  a.head.status = 301;
  a.head.location = hexEscapeNonAscii(target);
  if (method == "GET" || method == "HEAD") {
    a.head.contentType = kTextHtml;
    a.body = "<a href=\"";
    quote::appendHtmlEscaped(a.body, target);
    a.body += "\">Moved Permanently</a>.\n\n";
  }
  return a;
}

// Writes everything, at once when the socket takes it (the usual case, with no trip through
// the event loop), otherwise waiting for room.
asio::awaitable<void> sendAll(tcp::socket& socket, asio::const_buffer bytes, error_code& ec) {
  std::size_t n = socket.write_some(bytes, ec);
  if (!ec && n == bytes.size()) co_return;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return;
  bytes += n;
  std::tie(ec, std::ignore) = co_await asio::async_write(socket, bytes, use_tuple);
}

asio::awaitable<void> send(tcp::socket& socket, const Answer& answer, bool withBody,
                           error_code& ec) {
  std::string wire;
  wire.reserve(256 + (withBody ? answer.body.size() + 32 : 0));
  appendHead(wire, answer.head);
  if (withBody) appendBody(wire, answer.head.framing, answer.body);
  co_await sendAll(socket, asio::buffer(wire), ec);
}

// Parses one request out of `buffer`, reading more from the socket only when the bytes at
// hand do not complete it. The body, if any, is parsed and dropped along the way.
asio::awaitable<error_code> readRequest(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                        RequestParser& parser) {
  bool continueSent = false;
  for (;;) {
    error_code ec;
    if (buffer.size() != 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != bh::error::need_more) co_return ec;
      if (parser.is_header_done() && parser.unframed()) co_return bh::error::bad_transfer_encoding;
      if (parser.is_done()) co_return error_code{};
      if (parser.is_header_done()) {
        if (!continueSent && parser.expectsContinue() && parser.version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          continueSent = true;
          co_await sendAll(socket, asio::buffer(kContinue), ec);
          if (ec) co_return ec;
        }
      }
      if (!ec) continue;  // progress without an error: parse on
    }
    std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 64 * 1024);
    if (room == 0) co_return bh::error::buffer_overflow;
    auto [readEc, n] = co_await socket.async_read_some(buffer.prepare(room), use_tuple);
    if (readEc == asio::error::eof) {
      if (!parser.got_some()) co_return bh::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : (parser.is_done() ? error_code{} : bh::error::partial_message);
    }
    if (readEc) co_return readEc;
    buffer.commit(n);
  }
}

// Decides the answer to one parsed request, running its handler when it is routed.
asio::awaitable<Answer> answer(const RequestParser& parser, const Router& router) {
  const std::string& method = parser.method();
  bool isConnect = method == "CONNECT";
  std::optional<TargetParts> parts = splitTarget(parser.target(), isConnect);
  if (!parts) {
    if (method == "OPTIONS" && parser.target() == "*") {
      Answer a;
      a.head.contentLength = 0;
      co_return a;
    }
    co_return errorAnswer(400);
  }
  std::optional<std::string> path = percentDecode(parts->path);
  if (!path) co_return errorAnswer(400);

  Router::Decision decision = router.route(method, *path, parts->query);
  if (decision.redirect) co_return redirectAnswer(method, *decision.redirect);
  Answer a;
  if (decision.handler == nullptr) {
    a.head.status = 404;
    a.head.contentType = kTextPlain;
    a.body = "404 page not found\n";
    co_return a;
  }
  ResponseWriter writer;
  Request request{method, std::move(*path), parts->query};
  co_await decision.handler(writer, request);
  a.body = std::move(writer.body());
  if (!a.body.empty()) a.head.contentType = kTextPlain;
  co_return a;
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  boost::beast::flat_buffer buffer(kBufferLimit);
  error_code ec;
  socket.non_blocking(true, ec);  // lets sendAll try a write without the event loop
  try {
    for (;;) {
      if (buffer.size() == 0) {
        if (buffer.capacity() > kIdleRead) buffer.shrink_to_fit();
        auto [readEc, n] = co_await socket.async_read_some(buffer.prepare(kIdleRead), use_tuple);
        if (readEc) break;
        buffer.commit(n);
      }

      RequestParser parser;
      ec = co_await readRequest(socket, buffer, parser);
      if (ec) {
        bool parseError = ec.category() == bh::make_error_code(bh::error::bad_target).category();
        if (!parseError || ec == bh::error::end_of_stream || ec == bh::error::partial_message) {
          break;  // the client went away
        }
        bool tooLarge = ec == bh::error::header_limit || ec == bh::error::buffer_overflow;
        error_code sendEc;
        co_await send(socket, errorAnswer(tooLarge ? 431 : 400), true, sendEc);
        co_await closeGracefully(socket);
        co_return;
      }

      Answer a = co_await answer(parser, router);
      int version = parser.version();
      a.head.framing = framingFor(a.body.size(), version);
      a.head.contentLength = a.body.size();
      bool keepAlive = parser.keep_alive() && !a.head.close && a.head.framing != Framing::close;
      a.head.close = !keepAlive;
      a.head.keepAlive10 = keepAlive && version < 11;
      co_await send(socket, a, parser.method() != "HEAD", ec);
      if (ec) break;
      if (!keepAlive) {
        co_await closeGracefully(socket);
        co_return;
      }
    }
  } catch (const std::exception&) {
    // A handler that fails takes down only its own connection.
  }
  socket.close(ec);
}

}  // namespace http

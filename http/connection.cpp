#include "http/connection.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Phase = Loop::Phase;

// How the socket's operations are awaited here: the error and the result as a tuple, and the
// operation held by the awaiting coroutine, with no coroutine frame of its own (use_awaitable
// makes one for each, which an idle connection's read would hold while it waits).
constexpr auto use_tuple = asio::as_tuple(asio::deferred);

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// Room for a full header block plus a little of what follows it.
constexpr std::size_t kBufferLimit = RequestParser::kHeaderLimit + 16 * 1024;

// What an idle connection reads into while it waits for its next request (Asio tries the read
// at once and waits for the socket only when that finds nothing). A small buffer keeps the
// price of an idle connection low; a request that does not fit is read on in larger steps.
constexpr std::size_t kIdleRead = 512;

// The most a request read asks for at once.
constexpr std::size_t kLargestRead = 64 * 1024;

// Reads away what the client still sends, up to a bound. The bytes are thrown away, so every
// drain of a loop reads into the loop's one sink, and a closing connection's frame stays small.
asio::awaitable<void> drain(tcp::socket& socket) {
  thread_local std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < 1024 * 1024) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
    drained += n;
  }
}

// Lets the client read an answer sent just before closing: stop sending, then drain what it
// still sends for a short while, so the close does not turn into a reset that discards it.
// The read and the timer race inside one operation, which cancels the loser and waits for it.
asio::awaitable<void> closeGracefully(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(1));
  co_await (drain(socket) || timer.async_wait(asio::use_awaitable));
  socket.close(ec);
}

struct Answer {
  ResponseHead head;
  std::string body;
  std::size_t route;  // for the statistics
};

Answer errorAnswer(int status, std::size_t route) {
  Answer a;
  a.body = std::to_string(status);
  a.body += ' ';
  a.body += reasonPhrase(status);
  a.head.status = status;
  a.head.contentType = kTextPlain;
  a.head.contentLength = a.body.size();
  a.head.close = true;
  a.route = route;
  return a;
}

Answer redirectAnswer(std::string_view method, const std::string& target, std::size_t route) {
  Answer a;
  a.head.status = 301;
  a.head.location = hexEscapeNonAscii(target);
  if (method == "GET" || method == "HEAD") {
    a.head.contentType = kTextHtml;
    a.body = "<a href=\"";
    quote::appendHtmlEscaped(a.body, target);
    a.body += "\">Moved Permanently</a>.\n\n";
  }
  a.route = route;
  return a;
}

// Writes what the socket takes now, without the event loop: the bytes written, 0 (and no
// error) when it would block.
std::size_t writeNow(tcp::socket& socket, asio::const_buffer bytes, error_code& ec) {
  std::size_t n = socket.write_some(bytes, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  return n;
}

// Writes all of `buffers`, waiting for room in the send phase, whose time starts again with
// every write that makes progress. The connection is busy afterwards.
template <class Buffers>
asio::awaitable<void> writeAll(tcp::socket& socket, const Buffers& buffers, Loop::Member& member,
                               error_code& ec) {
  auto progress = [&member](const error_code& e, std::size_t) -> std::size_t {
    member.begin(Phase::send);
    return e ? 0 : 64 * 1024;
  };
  std::tie(ec, std::ignore) = co_await asio::async_write(socket, buffers, progress, use_tuple);
  member.begin(Phase::busy);
}

// Writes everything, at once when the socket takes it (the usual case, with no trip through
// the event loop), otherwise waiting for room.
asio::awaitable<void> sendAll(tcp::socket& socket, asio::const_buffer bytes, Loop::Member& member,
                              error_code& ec) {
  std::size_t n = writeNow(socket, bytes, ec);
  if (ec || n == bytes.size()) co_return;
  bytes += n;
  co_await writeAll(socket, bytes, member, ec);
}

// The status a refused request gets.
int refusalStatus(const error_code& ec) {
  if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) return 431;
  if (ec == RequestError::unknownCoding) return 501;
  if (ec == RequestError::badVersion) return 505;
  if (ec == RequestError::timedOut) return 408;
  return 400;
}

bool isRefusal(const error_code& ec) {
  if (ec == bh::error::end_of_stream || ec == bh::error::partial_message) return false;
  return ec.category() == bh::make_error_code(bh::error::bad_target).category() ||
         ec.category() == requestErrorCategory();
}

std::string_view unread(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// What the socket already holds, read without waiting: the bytes read. A read that finds nothing
// ends as a cancelled one.
std::size_t readNow(tcp::socket& socket, asio::mutable_buffer room, error_code& ec) {
  std::size_t n = socket.read_some(room, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = asio::error::operation_aborted;
  }
  return n;
}

// Reads what the socket already holds into `buffer`, as readNow; false when that is nothing or
// the read fails. (Out of the coroutine that calls it: a coroutine's locals take room in its
// frame, which an idle connection keeps.)
bool readNowInto(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  error_code ec;
  const std::size_t n = readNow(socket, buffer.prepare(kIdleRead), ec);
  if (ec) return false;
  buffer.commit(n);
  return true;
}

// During a stop nothing more is waited for from a client: a read takes what the socket already
// holds, and so does one whose wait the stop cancelled. True for a read to try again so.
bool readAgainNow(const error_code& ec, const Loop::Member& member, const Loop& loop) {
  return ec == asio::error::operation_aborted && loop.stopping() && !member.timedOut();
}

// Drops the empty lines a client may send before a request line (after a body, say), and says
// whether a request has begun: whether bytes of one are in the buffer. A lone CR at the end may
// be the first half of an empty line: it is kept, and waits for what follows.
bool requestBegun(boost::beast::flat_buffer& buffer) {
  std::string_view bytes = unread(buffer);
  std::size_t n = 0;
  while (n < bytes.size()) {
    if (bytes[n] == '\n') {
      ++n;
    } else if (bytes[n] == '\r' && n + 1 < bytes.size() && bytes[n + 1] == '\n') {
      n += 2;
    } else {
      break;
    }
  }
  buffer.consume(n);
  return buffer.size() > 1 || (buffer.size() == 1 && unread(buffer).front() != '\r');
}

// Parses what `buffer` holds of one request. True when the request is complete or refused
// (`ec` says which); false when more bytes are needed.
bool parseBuffered(boost::beast::flat_buffer& buffer, RequestParser& parser, error_code& ec) {
  buffer.consume(parser.parse(buffer.data(), ec));
  if (ec != bh::error::need_more) return true;
  ec = {};
  return false;
}

// Parses the rest of one request, reading from the socket until it is complete. The body, if
// any, is parsed and dropped along the way. The header block's time runs on from where the
// caller began it; each read of the body has its own.
// The reads start small and ask for twice as much after each that took all it was offered, so
// that a request that comes quickly is read in large steps while one that trickles in (a slow
// client, or a peer holding connections with half a header block) keeps a buffer of about its
// own size, not one of the largest read for each connection.
asio::awaitable<error_code> readRequest(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                        RequestParser& parser, Loop::Member& member,
                                        const Loop& loop) {
  bool continueSent = false;
  std::size_t step = kIdleRead;
  for (;;) {
    error_code ec;
    if (buffer.size() != 0 && parseBuffered(buffer, parser, ec)) co_return ec;
    // The header block is in and the client waits to be asked for the body.
    if (parser.is_header_done() && !continueSent && parser.expectsContinue() &&
        parser.version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      continueSent = true;
      co_await sendAll(socket, asio::buffer(kContinue), member, ec);
      if (ec) co_return member.timedOut() ? asio::error::timed_out : ec;
    }
    if (parser.is_header_done()) member.begin(Phase::body);
    const std::size_t room = std::min(buffer.max_size() - buffer.size(), step);
    if (room == 0) co_return bh::error::buffer_overflow;
    error_code readEc;
    std::size_t n = 0;
    if (loop.stopping()) {
      n = readNow(socket, buffer.prepare(room), readEc);
    } else {
      std::tie(readEc, n) = co_await socket.async_read_some(buffer.prepare(room), use_tuple);
      if (readAgainNow(readEc, member, loop)) n = readNow(socket, buffer.prepare(room), readEc);
    }
    // Closed to make room: at once, with no answer.
    if (member.evicted()) co_return asio::error::operation_aborted;
    // Nothing of an answer has gone out yet: the client is told why it is cut off.
    if (member.timedOut()) co_return RequestError::timedOut;
    if (readEc == asio::error::eof) {
      if (!parser.got_some()) co_return bh::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : (parser.is_done() ? error_code{} : bh::error::partial_message);
    }
    if (readEc) co_return readEc;
    buffer.commit(n);
    if (n == room) step = std::min(step * 2, kLargestRead);
  }
}

// Watches the client while a handler runs in the connection's coroutine: what the client sends
// is read on (pipelined requests stay in the buffer, up to its limit; past it nothing more is
// read, but a broken connection is still noticed), each read after a wait for readability, so
// that a client that sends nothing (the usual case) costs no read buffer while its report waits
// for the upstream. When the client closes its side, the connection breaks or a write of the
// answer times out, the handler is cancelled through the connection's signal: its lookups see
// the cancellation and fail at once, and its prints are made as for any failure. A wait with a
// handler of its own, not a coroutine: no frame, no spawn.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& socket, boost::beast::flat_buffer& buffer, const Loop::Member& member,
              asio::cancellation_signal& handlerStop)
      : socket_(socket), buffer_(buffer), member_(member), handlerStop_(handlerStop) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  void start() { wait(); }
  // The handler has ended: resumes once the watch has (its wait may be under way).
  asio::awaitable<void> stop() {
    stopping_ = true;
    if (!waiting_) co_return;
    stop_.emit(asio::cancellation_type::terminal);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { joiner_.emplace(std::move(handler)); }, asio::use_awaitable);
  }
  // The client left while the handler ran.
  bool gone() const { return gone_; }

 private:
  void wait() {
    const bool full = buffer_.size() == buffer_.max_size();
    waiting_ = true;
    socket_.async_wait(full ? tcp::socket::wait_error : tcp::socket::wait_read,
                       asio::bind_cancellation_slot(stop_.slot(), [this, full](error_code ec) {
                         waiting_ = false;
                         ready(ec, full);
                       }));
  }

  void ready(error_code ec, bool full) {
    if (stopping_) {
      if (joiner_) {
        auto handler = std::move(*joiner_);
        joiner_.reset();
        std::move(handler)();
      }
      return;
    }
    if (ec == asio::error::operation_aborted) {
      if (member_.timedOut()) return leave();
      return wait();
    }
    if (ec || full) return leave();
    const std::size_t room = std::min(buffer_.max_size() - buffer_.size(), kIdleRead);
    const std::size_t n = readNow(socket_, buffer_.prepare(room), ec);
    if (ec == asio::error::operation_aborted) return wait();  // nothing after all
    if (ec) return leave();
    buffer_.commit(n);
    wait();
  }

  void leave() {
    gone_ = true;
    handlerStop_.emit(asio::cancellation_type::terminal);
  }

  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  const Loop::Member& member_;
  asio::cancellation_signal& handlerStop_;
  asio::cancellation_signal stop_;
  std::optional<asio::any_completion_handler<void()>> joiner_;
  bool waiting_ = false;
  bool stopping_ = false;
  bool gone_ = false;
};

// Sends a long answer in pieces while its handler still writes it: the header fields first
// (chunked for HTTP/1.1, delimited by the close for HTTP/1.0), then each piece as a chunk.
class Streamer final : public BodyStream {
 public:
  Streamer(tcp::socket& socket, Loop::Member& member, const Loop& loop, int version, bool withBody,
           bool keepAlive, const bool& clientGone)
      : socket_(socket),
        member_(member),
        loop_(loop),
        version_(version),
        withBody_(withBody),
        closes_(!keepAlive),
        clientGone_(clientGone) {}

  asio::awaitable<void> send(std::string& pending) override { co_await out(pending, false); }
  asio::awaitable<void> finish(std::string& rest) { co_await out(rest, true); }

  // Whether the connection closes after the answer, as its header fields said.
  bool closes() const { return closes_; }
  bool failed() const { return failed_; }
  // Bytes of the body that have gone out.
  std::uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  Framing framing() const { return version_ >= 11 ? Framing::chunked : Framing::close; }

  asio::awaitable<void> out(std::string& piece, bool last) {
    if (failed_ || clientGone_) {
      piece.clear();
      co_return;
    }
    std::string head;
    if (!started_) {
      started_ = true;
      // A stop that began while the handler ran closes the connection after the answer.
      closes_ = closes_ || framing() == Framing::close || loop_.stopping();
      ResponseHead fields;
      fields.contentType = kTextPlain;
      fields.framing = framing();
      fields.close = closes_;
      appendHead(head, fields);
    }
    bool chunked = framing() == Framing::chunked;
    std::string tail;
    if (withBody_ && chunked && !piece.empty()) {
      appendChunkSize(head, piece.size());
      tail = "\r\n";
    }
    if (withBody_ && chunked && last) tail += "0\r\n\r\n";
    std::array<asio::const_buffer, 3> wire = {
        asio::buffer(head), withBody_ ? asio::buffer(piece) : asio::const_buffer(),
        asio::buffer(tail)};
    error_code ec;
    co_await writeAll(socket_, wire, member_, ec);
    if (ec) {
      failed_ = true;
    } else if (withBody_) {
      bodyBytes_ += piece.size();
    }
    piece.clear();
  }

  tcp::socket& socket_;
  Loop::Member& member_;
  const Loop& loop_;
  int version_;
  bool withBody_;
  bool closes_;
  const bool& clientGone_;
  bool started_ = false;
  bool failed_ = false;
  std::uint64_t bodyBytes_ = 0;
};

// The client's address and port, for the access log; an IPv4 client of the IPv6 wildcard
// listener as its IPv4 address.
void describePeer(const tcp::socket& socket, std::string& address, unsigned short& port) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  asio::ip::address ip = peer.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  address = ip.to_string();
  port = peer.port();
}

// One client connection: its socket, read buffer and time limits, and what the statistics and
// the access log want of each of its requests. It lives in the connection's own coroutine frame,
// the one an idle connection keeps.
struct Connection {
  Connection(tcp::socket& s, const Router& r, Loop& l, bool counted,
             asio::cancellation_signal& stop)
      : socket(s),
        member(l, s, counted),  // the first request's header time runs from now
        router(r),
        loop(l),
        stats(counted ? l.stats() : nullptr),
        tracing(counted ? l.tracing() : Tracing{}),
        handlerStop(stop) {
    if (tracing.accessLog != nullptr) describePeer(socket, peerAddress, peerPort);
  }

  tcp::socket& socket;
  boost::beast::flat_buffer buffer{kBufferLimit};
  Loop::Member member;
  const Router& router;
  Loop& loop;
  ServerStats* stats;
  Tracing tracing;
  std::string peerAddress;
  unsigned short peerPort = 0;
  asio::cancellation_signal& handlerStop;  // cancels a handler whose client has left
};

// One parsed request, as its answer is made and sent.
struct Asked {
  const RequestParser& parser;
  bool withBody;   // no body for HEAD
  bool keepAlive;  // the client keeps the connection (and no stop began before the answer)
  Trace* trace;    // with Tracing on
};

// What became of one request: for the statistics, the access log and the connection.
struct Delivery {
  int status = 200;
  std::size_t route = 0;
  bool close = false;
  bool sent = true;             // the answer went out whole: a close lets the client read it
  std::uint64_t bodyBytes = 0;  // of the answer's body, sent
};

// Frames an answer for the request it answers: Content-Length, chunked or the close, and
// whether the connection stays open.
void frame(Answer& a, int version, bool keepAlive, const Loop& loop) {
  a.head.framing = framingFor(a.body.size(), version);
  a.head.contentLength = a.body.size();
  // A stop that began while the answer was made closes the connection after it.
  bool stays = keepAlive && !loop.stopping() && !a.head.close && a.head.framing != Framing::close;
  a.head.close = !stays;
  a.head.keepAlive10 = stays && version < 11;
}

// What a request needs: an answer made at once, or an asynchronous handler to run.
struct Decided {
  std::optional<Answer> answer;
  Handler handler;
  std::string path;
  std::string_view query;
};

Answer fromWriter(ResponseWriter& writer, std::size_t route) {
  Answer a;
  a.body = std::move(writer.body());
  a.head.status = writer.status();
  if (!writer.contentType().empty()) {
    a.head.contentType = writer.contentType();
  } else if (!a.body.empty()) {
    a.head.contentType = kTextPlain;
  }
  a.route = route;
  return a;
}

// Decides the answer to one parsed request without waiting: refusals, redirects, "not found"
// and the handlers that write at once.
Decided decide(const RequestParser& parser, const Router& router, Trace* trace,
               LoopContext* context) {
  const std::string& method = parser.method();
  const std::size_t unrouted = router.names().size();
  Decided d;
  std::optional<TargetParts> parts = splitTarget(parser.target(), method == "CONNECT");
  std::optional<std::string> path;
  if (parts) path = percentDecode(parts->path);
  if (!parts && method == "OPTIONS" && parser.target() == "*") {
    d.answer.emplace();
    d.answer->route = unrouted;
    return d;
  }
  if (!parts || !path) {
    d.answer = errorAnswer(400, unrouted);
    return d;
  }
  Router::Decision decision = router.route(method, *path, parts->query);
  if (decision.redirect) {
    d.answer = redirectAnswer(method, *decision.redirect, unrouted);
    return d;
  }
  if (!decision.handler) {
    d.answer.emplace();
    d.answer->head.status = 404;
    d.answer->head.contentType = kTextPlain;
    d.answer->body = "404 page not found\n";
    d.answer->route = unrouted;
    return d;
  }
  if (decision.handler.sync != nullptr) {
    ResponseWriter writer;
    decision.handler.sync(writer, Request{method, std::move(*path), parts->query, trace, context});
    d.answer = fromWriter(writer, decision.handler.index);
    return d;
  }
  d.handler = decision.handler;
  d.path = std::move(*path);
  d.query = parts->query;
  return d;
}

// The answer to a request refused as it was read.
Decided refused(const error_code& ec, const Router& router) {
  Decided d;
  d.answer = errorAnswer(refusalStatus(ec), router.names().size());
  return d;
}

// An answer on the wire, in a buffer each loop thread keeps for the next one.
std::string& wireFor(const Answer& a, bool withBody) {
  thread_local std::string wire;
  wire.clear();
  appendHead(wire, a.head);
  if (withBody) appendBody(wire, a.head.framing, a.body);
  return wire;
}

// Sends a whole answer, framed for its request, and says what became of the request. Most go out
// here in one write that the socket takes at once, with no trip through the event loop and no
// coroutine of their own; of one that it takes only in part, the rest is left in `rest`, to wait
// for room (sendRest).
Delivery sendAnswer(Connection& c, Answer& a, const Asked& asked, std::string& rest) {
  frame(a, asked.parser.version(), asked.keepAlive, c.loop);
  const std::string& wire = wireFor(a, asked.withBody);
  error_code ec;
  const std::size_t sent = writeNow(c.socket, asio::buffer(wire), ec);
  // The rest waits in a copy of its own: the loop's buffer serves the next answer meanwhile.
  if (!ec && sent < wire.size()) rest = wire.substr(sent);
  return Delivery{.status = a.head.status,
                  .route = a.route,
                  .close = a.head.close || static_cast<bool>(ec),
                  .sent = !ec,
                  .bodyBytes = asked.withBody && !ec ? a.body.size() : 0};
}

// Sends what sendAnswer left of an answer once there is room; one that fails is not sent.
// (sendAll would try the write again first, a call sure to fail.)
asio::awaitable<void> sendRest(Connection& c, const std::string& rest, Delivery& d) {
  error_code ec;
  co_await writeAll(c.socket, asio::buffer(rest), c.member, ec);
  if (ec) {
    d.close = true;
    d.sent = false;
    d.bodyBytes = 0;
  }
}

// Runs an asynchronous handler while the client is watched. What became of the request when the
// handler streamed its answer (sent here) or its client left first; otherwise nothing, and the
// answer it wrote in `d.answer`, to be sent whole.
asio::awaitable<std::optional<Delivery>> respond(Connection& c, Decided& d, const Asked& asked) {
  bool clientGone = false;
  Streamer streamer(c.socket, c.member, c.loop, asked.parser.version(), asked.withBody,
                    asked.keepAlive, clientGone);
  ResponseWriter writer(&streamer);
  Request request{asked.parser.method(), std::move(d.path), d.query, asked.trace, c.loop.context()};
  // Nothing is held for a client that sends nothing while it waits.
  if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
  ClientWatch watch(c.socket, c.buffer, c.member, c.handlerStop);
  watch.start();
  std::exception_ptr failure;
  try {
    co_await d.handler.async(writer, request);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await watch.stop();
  clientGone = watch.gone();
  // The cancellation was the handler's: what the connection awaits next is not cancelled.
  if (clientGone) co_await asio::this_coro::reset_cancellation_state();
  if (failure) std::rethrow_exception(failure);
  const std::size_t route = d.handler.index;
  if (clientGone) {
    co_return Delivery{.status = 499,
                       .route = route,
                       .close = true,
                       .sent = !c.member.timedOut(),
                       .bodyBytes = streamer.bodyBytes()};
  }
  if (writer.streamed()) {
    co_await streamer.finish(writer.body());
    co_return Delivery{.status = 200,
                       .route = route,
                       .close = streamer.closes() || streamer.failed(),
                       .sent = !streamer.failed(),
                       .bodyBytes = streamer.bodyBytes()};
  }
  d.answer = fromWriter(writer, route);
  co_return std::nullopt;
}

// The request's trace: its id, the client's when it is a valid one, else a new one.
Trace traceFor(const RequestParser& parser, Loop& loop, const Tracing& tracing) {
  Trace trace;
  trace.id = validRequestId(parser.requestId()) ? parser.requestId() : loop.newRequestId();
  trace.forwardId = tracing.forwardIds;
  return trace;
}

// The access log's record of a request, made as its answer's last byte has gone out.
AccessRecord accessRecord(const Connection& c, const RequestParser& parser, const Delivery& d,
                          Clock::time_point firstByte, const Trace& trace) {
  return AccessRecord{
      .time = std::chrono::system_clock::now(),
      .remoteAddress = c.peerAddress,
      .remotePort = c.peerPort,
      .method = parser.method(),
      .target = parser.target(),
      .version = parser.method().empty() ? 0 : parser.version(),
      .status = d.status,
      .bodyBytes = d.bodyBytes,
      .duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - firstByte),
      .trace = trace,
  };
}

// What a connection does once a request is over.
enum class Then {
  next,             // waits for the next request
  closeGracefully,  // the last answer is out: the client has a moment to take it
  closeNow,         // the client has gone, or the connection closes unanswered
};

// Reads the rest of the request whose first bytes are in the connection's buffer, answers it and
// counts and logs it. A coroutine of its own, so that what a request needs is not kept by the
// connection's frame while it waits for the next one.
asio::awaitable<Then> serveRequest(Connection& c) {
  // A request has begun: a later one's header time runs from its first byte.
  if (c.member.phase() == Phase::keepAlive) c.member.begin(Phase::header);
  const Clock::time_point firstByte = c.tracing.accessLog ? Clock::now() : Clock::time_point();
  RequestParser parser;
  error_code ec;
  if (!parseBuffered(c.buffer, parser, ec)) {
    ec = co_await readRequest(c.socket, c.buffer, parser, c.member, c.loop);
  }
  // The client went away, or a stop closes the connection.
  if (ec && !isRefusal(ec)) co_return Then::closeNow;
  c.member.begin(Phase::busy);
  const Clock::time_point started = c.stats ? Clock::now() : Clock::time_point();
  std::optional<Trace> trace;
  if (c.tracing) trace = traceFor(parser, c.loop, c.tracing);
  const Asked asked{.parser = parser,
                    .withBody = parser.method() != "HEAD",
                    .keepAlive = !ec && parser.keep_alive() && !c.loop.stopping(),
                    .trace = trace ? &*trace : nullptr};
  Decided d = ec ? refused(ec, c.router) : decide(parser, c.router, asked.trace, c.loop.context());
  // An asynchronous handler's request is in progress until its answer is out.
  const bool waits = !d.answer;
  if (waits && c.stats) c.stats->inProgress.add(1);
  std::optional<Delivery> delivery;
  if (waits) delivery = co_await respond(c, d, asked);
  if (!delivery) {
    std::string rest;
    delivery = sendAnswer(c, *d.answer, asked, rest);
    if (!rest.empty()) co_await sendRest(c, rest, *delivery);
  }
  if (waits && c.stats) c.stats->inProgress.add(-1);

  if (c.stats) {
    c.stats->countRequest(delivery->route, ServerStats::methodSlot(parser.method()),
                          delivery->status, Clock::now() - started);
  }
  if (c.tracing.accessLog != nullptr) {
    c.tracing.accessLog->record(accessRecord(c, parser, *delivery, firstByte, *trace));
  }
  if (!delivery->close) co_return Then::next;
  co_return delivery->sent ? Then::closeGracefully : Then::closeNow;
}

// `handlerStop` cancels the coroutine (see ClientWatch); its waits are cancelled by nothing else.
asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router, Loop& loop,
                                      bool counted, asio::cancellation_signal& handlerStop) {
  // A handler whose client has left runs on to its end.
  co_await asio::this_coro::throw_if_cancelled(false);
  Connection c(socket, router, loop, counted, handlerStop);
  error_code ec;
  socket.non_blocking(true, ec);  // lets the answers be written without the event loop
  // A request pipelined behind the last answer waits its turn behind the loop's other work, so
  // that one write of many requests cannot hold up the loop's other connections (and its
  // acceptor): a read of no bytes completes at once, but through the loop's queue.
  bool waitTurn = false;
  try {
    for (;;) {
      if (requestBegun(c.buffer) && !waitTurn) {
        const Then then = co_await serveRequest(c);
        if (then == Then::closeNow) break;
        if (then == Then::closeGracefully) {
          c.member.begin(Phase::closing);
          co_await closeGracefully(socket);
          co_return;
        }
        c.member.begin(Phase::keepAlive);
        waitTurn = c.buffer.size() != 0;
        continue;
      }
      // Waiting for the next request's first bytes.
      if (c.buffer.capacity() > kIdleRead && c.buffer.size() == 0) c.buffer.shrink_to_fit();
      // During a stop nothing more is waited for: what the socket holds is read, and a
      // connection that has sent nothing more closes.
      if (loop.stopping() && !waitTurn) {
        if (!readNowInto(socket, c.buffer)) break;
        continue;
      }
      // A request already here waits its turn as one being answered: no time limit or stop
      // cuts it off meanwhile.
      if (waitTurn) c.member.begin(Phase::busy);
      auto [readEc, n] =
          co_await socket.async_read_some(c.buffer.prepare(waitTurn ? 0 : kIdleRead), use_tuple);
      if (waitTurn) c.member.begin(Phase::keepAlive);
      waitTurn = false;
      // A stop cancelled the wait: what came meanwhile is read as above.
      if (readAgainNow(readEc, c.member, loop)) continue;
      // Gone, stopped, or out of time before a request began: closed without an answer.
      if (readEc || c.member.timedOut()) break;
      c.buffer.commit(n);
    }
  } catch (const std::exception&) {
    // A handler that fails takes down only its own connection.
  }
  socket.close(ec);
}

}  // namespace

void startConnection(tcp::socket socket, const Router& router, Loop& loop, bool counted,
                     std::function<void()> ended) {
  // The signal lives as long as the coroutine: the completion handler holds it.
  auto handlerStop = std::make_unique<asio::cancellation_signal>();
  asio::cancellation_signal& signal = *handlerStop;
  asio::co_spawn(loop.io(), serveConnection(std::move(socket), router, loop, counted, signal),
                 asio::bind_cancellation_slot(
                     signal.slot(), [handlerStop = std::move(handlerStop),
                                     ended = std::move(ended)](const std::exception_ptr&) {
                       if (ended) ended();
                     }));
}

}  // namespace http

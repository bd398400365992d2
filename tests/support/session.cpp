/*
 * Serves HTTP/1.x on one accepted connection, plain or TLS. serveRequests reads a request, logs
 * it, gets its Answer from the routes or the counters, waits out any delay, and has deliver write
 * it in the manner the Answer asks for, which may be slow, cut short or never. It repeats until a
 * read fails or deliver reports that the connection is finished. A CONNECT request on a plain
 * connection can end that loop early, and the same socket is then handed to the TLS path, which
 * runs the same request loop inside the tunnel. Every coroutine here runs on the mock's single
 * thread, so waits must be awaited, never blocking.
 */
#include "tests/support/session.hpp"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace mock {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Makes operations return their error code in a tuple instead of throwing, so a client that
// disconnects is an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The counters, for programs that run the mock as a process of its own.
constexpr std::string_view kStatsTarget = "/_mock/stats";

Answer statsAnswer(const ServerState& state) {
  Answer answer;
  answer.body = "{\"plainConnections\":" + std::to_string(state.plainConnections) +
                ",\"tlsConnections\":" + std::to_string(state.tlsConnections) +
                ",\"tlsResumed\":" + std::to_string(state.tlsResumed) +
                ",\"requests\":" + std::to_string(state.requests) +
                ",\"proxied\":" + std::to_string(state.proxied) +
                ",\"open\":" + std::to_string(state.open) + "}";
  return answer;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  return acceptEncoding.find("gzip") != std::string_view::npos;
}

// A proxy's request names the whole address: "http://host:port/path?query".
bool isAbsoluteForm(std::string_view target) {
  // The scheme is matched without regard to case. The size check comes first because strncasecmp
  // reads seven characters and the view need not end in a null.
  return target.size() > 7 && ::strncasecmp(target.data(), "http://", 7) == 0;
}

std::string originForm(std::string_view absolute) {
  std::size_t path = absolute.find('/', 7);
  return path == std::string_view::npos ? "/" : std::string(absolute.substr(path));
}

std::string reasonFor(unsigned status) {
  if (status == 103) return "Early Hints";  // newer than Beast's table
  return std::string(http::obsolete_reason(http::int_to_status(status)));
}

// The interim answers first, then the answer's own. Without a length, the body goes in chunks.
std::string headerText(const Answer& answer, std::optional<std::size_t> contentLength,
                       bool keepAlive) {
  std::string text;
  for (unsigned status : answer.interim) {
    text += "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
    text += status == 103 ? "Link: </flags/no.svg>; rel=preload\r\n" : "";
    text += "\r\n";
  }
  std::string reason = answer.reason.empty() ? reasonFor(answer.status) : answer.reason;
  text += "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  // Takes the name by value so that it can be lowercased in place. Content-Type and the framing
  // fields pass through here too, so lowerCaseNames covers every field of the final answer, but
  // not those of the interim ones.
  auto field = [&](std::string name, std::string_view value) {
    if (answer.lowerCaseNames) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  };
  field("Content-Type", answer.contentType);
  if (contentLength) {
    field("Content-Length", std::to_string(*contentLength));
  } else {
    field("Transfer-Encoding", "chunked");
  }
  for (const auto& [name, value] : answer.fields) field(name, value);
  if (!keepAlive) field("Connection", "close");
  return text + "\r\n";
}

template <class Stream>
asio::awaitable<bool> send(Stream& stream, std::string_view bytes) {
  // async_write goes on until all bytes are written or an error occurs. The view isn't copied, but
  // a temporary string passed by the caller lives until its co_await completes.
  auto [ec, sent] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// The size is in hex: 16384 bytes are announced as "4000". Empty data would give the zero-size
// chunk, which ends a chunked body. The array holds the 16 digits of a 64-bit size, the line end
// and the null.
std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Suspends only the calling coroutine, so other connections are served meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(kTuple);
}

template <class Stream>
void reset(Stream& stream) {
  tcp::socket& socket = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  // A linger time of zero makes close() drop unsent data and send RST instead of an orderly FIN.
  // The option is set on the TCP socket beneath any TLS layer, so the client sees an abrupt end
  // there too.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// Plays one answer. False when the connection is done with.
template <class Stream>
asio::awaitable<bool> deliver(Stream& stream, beast::flat_buffer& buffer, const Answer& answer,
                              bool keepAlive) {
  const std::string& body = answer.body;
  switch (answer.delivery) {
    case Delivery::kHang:
      // Holds on until the client goes away; whatever it sends meanwhile is not read as a
      // request.
      for (;;) {
        // The bytes are never committed to the buffer, so each read reuses the same space and the
        // buffer doesn't grow however much the client sends.
        auto [ec, read] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
        if (ec) co_return false;
      }
    case Delivery::kReset:
      reset(stream);
      co_return false;
    case Delivery::kTruncate:
      // Closed in order (FIN), so the client reads what was sent before it sees the end.
      co_await send(stream,
                    headerText(answer, body.size(), keepAlive) + body.substr(0, body.size() / 2));
      // The header announced the full length but only half the body went out: 500 bytes of a
      // promised 1000. Returning false makes serveRequests shut down the sending side.
      co_return false;
    case Delivery::kSlow: {
      if (!co_await send(stream, headerText(answer, body.size(), keepAlive))) co_return false;
      std::size_t pieces = static_cast<std::size_t>(std::max(answer.slowPieces, 1));
      // Rounded up so that no more than the asked number of pieces are sent: 10 bytes in 4 pieces
      // go as 3, 3, 3 and 1. Short bodies may need fewer, as 5 bytes go as 2, 2 and 1. An empty
      // body skips the loop.
      std::size_t size = (body.size() + pieces - 1) / pieces;
      for (std::size_t at = 0; at < body.size(); at += size) {
        co_await pause(answer.slowPause);
        if (!co_await send(stream, std::string_view(body).substr(at, size))) co_return false;
      }
      co_return keepAlive;
    }
    case Delivery::kEndlessTail:
    case Delivery::kEndlessTailJoined: {
      // Bounds the tail, so a client that never stops reading still loses the connection after
      // about a minute.
      const auto stopAt = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      const std::string filler = chunk(std::string(16 * 1024, '~'));
      std::string first = headerText(answer, std::nullopt, keepAlive);
      if (answer.delivery == Delivery::kEndlessTailJoined) {
        // Body and filler share a chunk here, so no chunk boundary shows where the real body ends.
        // In the other case the body has a chunk to itself.
        first += chunk(body + std::string(100, '~'));
      } else {
        first += chunk(body) + filler;
      }
      if (!co_await send(stream, first)) co_return false;
      while (std::chrono::steady_clock::now() < stopAt) {
        if (!co_await send(stream, filler)) co_return false;
      }
      // No final zero-size chunk was sent, so the answer is incomplete and the connection can't
      // carry another one.
      co_return false;
    }
    case Delivery::kNormal:
      break;
  }
  // The await applies to send alone: the connection is kept only if the write succeeded and
  // keepAlive is set.
  co_return co_await send(stream, headerText(answer, body.size(), keepAlive) + body) && keepAlive;
}

// The request line and fields as received, each line ended by CRLF.
std::string headText(const http::request<http::string_body>& request) {
  std::string text(request.method_string());
  text += ' ';
  text += request.target();
  // Beast gives the version as a number, 10 for HTTP/1.0.
  text += request.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& field : request) {
    text += field.name_string();
    text += ": ";
    text += field.value();
    text += "\r\n";
  }
  return text;
}

// How a connection's requests ended: the client is done, or it asked for a tunnel, which the
// mock's TLS server takes over.
enum class Ended { closed, tunnel };

// Answers a CONNECT request. True when the tunnel is open: the client's TLS hello comes next.
template <class Stream>
asio::awaitable<bool> openTunnel(Stream& stream, const beast::flat_buffer& buffer,
                                 ServerState& state) {
  // Only a plain connection to a mock with a TLS listener has somewhere to lead, and a client
  // says nothing in the tunnel before the answer.
  const bool possible = std::is_same_v<Stream, tcp::socket> && state.tls != nullptr;
  // Bytes already in the buffer were read past the CONNECT request. The TLS handshake reads from
  // the socket and would miss them, so such a request is refused.
  if (!possible || buffer.size() != 0) {
    co_await send(stream, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    co_return false;
  }
  ++state.tunnels;
  co_return co_await send(stream, "HTTP/1.1 200 Connection established\r\n\r\n");
}

template <class Stream>
asio::awaitable<Ended> serveRequests(Stream& stream, ServerState& state) {
  // Lives across requests because a read may take in the start of the next one, which must be kept
  // for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one. The target and
    // field views below point into it and are valid only for this round.
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return Ended::closed;
    const auto& request = parser.get();
    // Logged before the CONNECT check, so heads include CONNECT requests while targets don't. With
    // tunnels in use, the two lists can't be matched by index.
    state.recordHead(headText(request));
    if (request.method() == http::verb::connect) {
      if (co_await openTunnel(stream, buffer, state)) co_return Ended::tunnel;
      break;
    }
    std::string_view target(request.target().data(), request.target().size());
    bool asProxy = isAbsoluteForm(target);
    const auto requestId = request["X-Request-Id"];
    state.record(target, asProxy, {requestId.data(), requestId.size()});
    std::string origin = asProxy ? originForm(target) : std::string(target);
    // The stats request has been recorded by now, so it is included in the numbers it returns.
    // Comparing the origin form makes it work through the proxy as well.
    Answer answer =
        origin == kStatsTarget
            ? statsAnswer(state)
            : state.routes.answer(origin, acceptsGzip(request[http::field::accept_encoding]));
    // The server-wide delay and the answer's own add up: 50 ms and 200 ms wait 250 ms.
    std::chrono::milliseconds wait = state.delay + answer.delay;
    if (wait.count() > 0) co_await pause(wait);
    // Either side can end the connection: the client through its HTTP version or Connection field,
    // or the answer through close. The combined value also decides whether the header says
    // "Connection: close".
    if (!co_await deliver(stream, buffer, answer, request.keep_alive() && !answer.close)) break;
  }
  // After a reset the socket is already closed and the shutdown fails, so its error is collected
  // here and ignored.
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ec);
  co_return Ended::closed;
}

asio::awaitable<void> serveTlsOn(tcp::socket socket, asio::ssl::context& tls, ServerState& state) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  // Resumption is known only once the handshake is done. Handshakes inside tunnels count here as
  // well, though tlsConnections counts only those accepted on the TLS port.
  if (SSL_session_reused(stream.native_handle()) == 1) ++state.tlsResumed;
  // The result can be dropped: openTunnel refuses a CONNECT on a TLS stream, so this can't end in
  // another tunnel.
  co_await serveRequests(stream, state);
}

}  // namespace

namespace {

// Counts a connection as open for as long as its coroutine runs.
struct OpenConnection {
  explicit OpenConnection(ServerState& s) : state(s) { ++state.open; }
  // Runs also when the event loop is destroyed with the coroutine suspended, so the count falls
  // for connections cut off by stop(). The state must therefore outlive the loop.
  ~OpenConnection() { --state.open; }
  ServerState& state;
};

}  // namespace

// The socket is taken by value, so the coroutine owns it and the accept loop can move on.
asio::awaitable<void> servePlain(tcp::socket socket, ServerState& state) {
  OpenConnection counted(state);
  if (co_await serveRequests(socket, state) == Ended::tunnel) {
    // Ended::tunnel is returned only after openTunnel has found state.tls set, so the dereference
    // holds. The connection stays counted as open once, through both phases.
    co_await serveTlsOn(std::move(socket), *state.tls, state);
  }
}

asio::awaitable<void> serveTls(tcp::socket socket, asio::ssl::context& tls, ServerState& state) {
  OpenConnection counted(state);
  co_await serveTlsOn(std::move(socket), tls, state);
}

}  // namespace mock

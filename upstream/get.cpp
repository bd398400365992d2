#include "upstream/get.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "client/get.hpp"
#include "upstream/address.hpp"

namespace upstream {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The header block of an answer may be this long; libcurl allows 100 KB, real services send
// well under 1 KB.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What a request reads into while it waits: all of a small answer, header and body, fits.
constexpr std::size_t kFirstRead = 4 * 1024;
// A long body is read in larger steps, up to this.
constexpr std::size_t kLongRead = 64 * 1024;

bool wasCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The request as it goes on the wire, built in a buffer each loop thread keeps.
std::string_view requestFor(const PlainAddress& address) {
  thread_local std::string wire;
  wire.assign("GET ");
  if (address.path.empty()) {
    wire += '/';
  } else {
    wire += address.path;
  }
  if (address.hasQuery) {
    wire += '?';
    wire += address.query;
  }
  wire += " HTTP/1.1\r\nHost: ";
  wire += address.hostAndPort;
  wire += "\r\nUser-Agent: conservation/1.0\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n\r\n";
  return wire;
}

// The cause of a failed read, in libcurl's words where it has some for the case.
std::string cause(const error_code& ec) {
  if (ec == bh::error::end_of_stream) return "Empty reply from server";
  if (ec == bh::error::header_limit) return "Too large response headers";
  return ec.message();
}

}  // namespace

Get::Get(Pool& pool, std::string url, client::BodySink sink)
    : pool_(pool), url_(std::move(url)), sink_(std::move(sink)), target_(sink_, pool.decoders()) {}

Get::~Get() = default;

void Get::fail(std::string_view why) {
  error_ = "Get " + url_ + ": ";
  error_->append(why);
  socket_.reset();
  target_.release();
}

void Get::newParser() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);  // the sink bounds the decoded body
  parser_->get().body().target = &target_;
}

asio::awaitable<error_code> Get::connect(std::string_view host, unsigned short port) {
  tcp::socket socket(pool_.io());
  error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) {
    std::tie(ec) = co_await socket.async_connect(tcp::endpoint(ip, port), use_tuple);
  } else {
    tcp::resolver resolver(pool_.io());
    auto [resolved, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (resolved) co_return resolved;
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, use_tuple);
  }
  if (ec) co_return ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // so that a send that would block says so (see send)
  socket_.emplace(std::move(socket));
  pool_.opened();
  co_return error_code{};
}

// Sends at once what the socket takes, without a trip through the loop; waits only for the rest.
asio::awaitable<error_code> Get::send(std::string_view request) {
  error_code ec;
  std::size_t sent = socket_->write_some(asio::buffer(request), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent == request.size()) co_return ec;
  std::string rest(request.substr(sent));  // the loop's buffer is not ours across a wait
  std::tie(ec, std::ignore) = co_await asio::async_write(*socket_, asio::buffer(rest), use_tuple);
  co_return ec;
}

void Get::handOver() {
  const auto& header = parser_->get();
  response_.protocol = header.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  response_.status = header.result_int();
  response_.reason = header.reason();
  response_.fields.clear();
  for (const auto& field : header)
    response_.fields.emplace_back(field.name_string(), field.value());
  target_.expect(header[bh::field::content_encoding]);
  handedOver_ = true;
}

asio::awaitable<void> Get::head() {
  if (started_) co_return;
  started_ = true;
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (wasCancelled(cancellation)) {
    fail(client::kCancelledCause);
    co_return;
  }
  const std::optional<PlainAddress> address = plainHttpAddress(url_);
  if (!address) {
    fail("URL rejected: Malformed input to a URL function");
    co_return;
  }
  originAt_ = static_cast<std::size_t>(address->hostAndPort.data() - url_.data());
  originSize_ = address->hostAndPort.size();

  // A kept connection the server has closed meanwhile gives no answer at all: then the request
  // goes once more, over a new connection.
  for (bool retry = false;; retry = true) {
    bool reused = false;
    if (!retry) {
      if (std::optional<tcp::socket> kept = pool_.take(origin())) {
        socket_.emplace(std::move(*kept));
        reused = true;
      }
    }
    error_code ec;
    if (!socket_) {
      ec = co_await connect(address->host, address->port);
      if (ec) {
        fail(wasCancelled(cancellation)
                 ? std::string(client::kCancelledCause)
                 : "Failed to connect to " + std::string(address->host) + " port " +
                       std::to_string(address->port) + ": " + ec.message());
        co_return;
      }
    }
    // Built now: the loop's buffer is another request's across a wait (send copies what it
    // cannot send at once).
    ec = co_await send(requestFor(*address));
    if (!ec) {
      newParser();
      buffer_.consume(buffer_.size());
      buffer_.reserve(kFirstRead);
      std::tie(ec, std::ignore) =
          co_await bh::async_read_header(*socket_, buffer_, *parser_, use_tuple);
      // Interim answers (100 Continue, 103 Early Hints) come before the real one.
      while (!ec && parser_->get().result_int() / 100 == 1 && parser_->get().result_int() != 101) {
        newParser();
        std::tie(ec, std::ignore) =
            co_await bh::async_read_header(*socket_, buffer_, *parser_, use_tuple);
      }
    }
    if (!ec) break;
    if (wasCancelled(cancellation)) {
      fail(client::kCancelledCause);
      co_return;
    }
    const bool nothingBack = !parser_ || !parser_->got_some();
    socket_.reset();
    if (reused && nothingBack) continue;
    fail(cause(ec));
    co_return;
  }
  handOver();
}

asio::awaitable<void> Get::body() {
  if (!handedOver_ || bodyDone_ || error_) co_return;
  bodyDone_ = true;
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (wasCancelled(cancellation)) {
    fail(client::kCancelledCause);
    co_return;
  }
  Parser& parser = *parser_;
  error_code ec;
  // What came with the header fields is parsed first, without a trip through the loop: most
  // answers are whole by now.
  parser.eager(true);
  while (!parser.is_done() && buffer_.size() != 0) {
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bh::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_done()) {
    const std::uint64_t expected = parser.content_length_remaining().value_or(kLongRead);
    if (expected > buffer_.capacity() - buffer_.size()) {
      buffer_.reserve(std::min<std::uint64_t>(buffer_.size() + expected, kLongRead));
    }
    std::tie(ec, std::ignore) = co_await bh::async_read(*socket_, buffer_, parser, use_tuple);
  }
  if (ec && wasCancelled(cancellation)) {
    fail(client::kCancelledCause);
    co_return;
  }
  // A gzip stream begun and not ended is cut short too, whatever the framing said.
  bodyCutShort_ = static_cast<bool>(ec) || target_.unfinished();
  target_.release();
  if (!ec && parser.keep_alive() && buffer_.size() == 0) {
    pool_.give(origin(), std::move(*socket_));
  }
  socket_.reset();
}

}  // namespace upstream

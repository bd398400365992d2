#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "upstream/tls_stream.hpp"

namespace upstream {

// One connection to an origin: a TCP socket, or a TLS stream over one. An AsyncReadStream and
// AsyncWriteStream, so Beast's http::async_read/async_write and Asio's async_read/async_write
// work on it.
class Connection {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit Connection(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  explicit Connection(TlsStream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() { return socket().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& stream) { stream.async_read_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& stream) { stream.async_write_some(b, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  // Completes once the answer has begun to arrive (data to read, or the end or a failure of the
  // connection), or the wait is cancelled; nothing is read and no buffer is needed meanwhile.
  template <class Token>
  auto async_wait_answer(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (auto* tls = std::get_if<TlsStream>(&stream_)) {
            tls->async_wait_data(std::move(handler));
          } else {
            socket().async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(handler));
          }
        },
        token);
  }

  // Writes what the socket takes now, without a trip through the loop: the bytes written, and
  // would_block (or try_again) when the rest has to wait for async_write_some.
  std::size_t writeNow(boost::asio::const_buffer bytes, boost::system::error_code& ec);

  // The TCP socket beneath (cancel, close, readiness waits).
  boost::asio::ip::tcp::socket& socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->socket();
    return std::get<boost::asio::ip::tcp::socket>(stream_);
  }
  bool tls() const { return std::holds_alternative<TlsStream>(stream_); }

  // Bytes the TLS layer has taken from the socket and not handed over (records read ahead,
  // decrypted data not read yet); always false for a plain connection. A wait for the socket to
  // be readable, or a look at it alone, misses them (see hasUnreadInput).
  bool bufferedInput() const {
    const auto* tls = std::get_if<TlsStream>(&stream_);
    return tls != nullptr && tls->buffered();
  }

  // The connection goes idle (into the pool): a TLS stream gives its record buffers back.
  void park() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) tls->park();
  }

 private:
  std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
};

}  // namespace upstream

#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace upstream {

// Process-wide TLS settings: the system's roots plus an optional extra PEM file of trusted
// certificates, TLS 1.2 or later, the peer's chain and name verified. Made once at start and
// shared read-only by every loop. The constructor throws std::runtime_error when the extra file
// is not a regular file holding at least one PEM certificate, or when the roots cannot be
// loaded.
//
// Key exchange: the client offers an X25519 key share first (then P-256, X448, P-521, P-384),
// and TLS 1.3's AES-128-GCM first (then AES-256-GCM, ChaCha20-Poly1305), whatever the system's
// OpenSSL configuration prefers, unless `choicesFromOpenSsl` leaves both to OpenSSL's
// configuration (the service does so when OPENSSL_CONF names one).
class TlsContext {
 public:
  explicit TlsContext(const std::string& extraCaFile = {}, bool choicesFromOpenSsl = false);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Const for its users: streams are made from it but only read it.
  SSL_CTX* native() const { return context_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, Free> context_;
};

// The TLS sessions of one event loop's connections, by route (Route::key): a new connection to
// a route resumes the session its route's last connection got (a TLS 1.3 ticket, a TLS 1.2
// ticket or id) rather than making a full handshake, as nginx's proxy_ssl_session_reuse does.
// Used only on the loop's thread.
class TlsSessions {
 public:
  // A route's place in the cache; it keeps its address for as long as the cache.
  struct Slot {
    std::string key;
    struct Free {
      void operator()(SSL_SESSION* kept) const { SSL_SESSION_free(kept); }
    };
    std::unique_ptr<SSL_SESSION, Free> session;  // the latest one the route's server gave
  };

  TlsSessions() = default;
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  Slot& slot(std::string_view key);

 private:
  std::vector<std::unique_ptr<Slot>> slots_;  // the service talks to one or two routes
};

// TLS on a connected TCP socket: OpenSSL reads and writes the socket's descriptor itself (no
// buffers of ours between them), non-blocking, and the loop's reactor says when to try again.
// An AsyncReadStream and AsyncWriteStream, so Beast's http::async_read and Asio's async_write
// work on it; one read and one write at a time, not both at once.
//
// Memory: OpenSSL's record buffers (16.7 KB each way) exist only while an answer is being read.
// From the handshake until an answer's first bytes, and again once the connection is parked
// (idle in the pool), OpenSSL gives each back as soon as it is empty, so a connection that
// waits, for an answer or for its next request, holds the SSL object and its session only.
class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;

  // Makes the SSL object of a client connection over `socket` (set non-blocking here), which it
  // keeps. Its new sessions go to `slot`, and it resumes the one there, if any; null: none.
  // Throws std::runtime_error when OpenSSL cannot make the object.
  TlsStream(Socket socket, const TlsContext& context, TlsSessions::Slot* slot);

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  SSL* native_handle() const { return ssl_.get(); }

  // Completes with the handshake done, or its error.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Operation<Handshake>{*this, Handshake{}}, token, socket_);
  }

  // Completes once an answer has begun (application data waits to be read), or with what ended
  // the connection first; what the server sends before (session tickets, a key update) is
  // taken in meanwhile. The wait for a stalled server's first byte holds no record buffer.
  template <class Token>
  auto async_wait_data(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Operation<Peek>{*this, Peek{}}, token, socket_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<Read>{*this, Read{first(buffers)}}, token, socket_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<Write>{*this, Write{first(buffers)}}, token, socket_);
  }

  // Writes what the socket takes now, without waiting: the bytes written, and would_block when
  // the rest must wait (async_write_some then goes on with the same bytes).
  std::size_t writeNow(boost::asio::const_buffer bytes, boost::system::error_code& ec);

  // OpenSSL holds bytes read from the socket and not handed out yet (a record, or part of one).
  bool buffered() const { return SSL_has_pending(ssl_.get()) == 1; }

  // The connection goes idle in the pool: its record buffers are given back now, and after
  // each use until its next answer begins.
  void park();

 private:
  // What an attempt at an OpenSSL call needs before it can go on.
  enum class Want { nothing, read, write };

  struct Handshake {
    int operator()(SSL* ssl, std::size_t&) const { return SSL_do_handshake(ssl); }
  };
  struct Peek {
    int operator()(SSL* ssl, std::size_t& n) const {
      unsigned char first = 0;
      return SSL_peek_ex(ssl, &first, 1, &n);
    }
  };
  struct Read {
    boost::asio::mutable_buffer buffer;
    int operator()(SSL* ssl, std::size_t& n) const {
      return SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
    }
  };
  struct Write {
    boost::asio::const_buffer buffer;
    int operator()(SSL* ssl, std::size_t& n) const {
      return SSL_write_ex(ssl, buffer.data(), buffer.size(), &n);
    }
  };

  // Tries the call until it is done, waiting for the socket when OpenSSL has to read or write
  // it. A result ready at once is handed over through the loop, never from within the
  // initiating call.
  template <class Attempt>
  struct Operation {
    TlsStream& stream;
    Attempt attempt;
    bool waited = false;
    bool ready = false;
    boost::system::error_code ec{};
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
      if constexpr (std::is_same_v<Attempt, Peek>) {
        // The socket first, as for a plain connection, unless OpenSSL holds bytes already.
        if (!waited && !ready && !stream.buffered()) {
          waited = true;
          stream.socket_.async_wait(Socket::wait_read, std::move(self));
          return;
        }
      }
      if (!ready) {
        if (waitError) {
          ec = waitError;
        } else {
          const Want want = stream.attempt(attempt, n, ec);
          if (want != Want::nothing) {
            waited = true;
            stream.socket_.async_wait(want == Want::read ? Socket::wait_read : Socket::wait_write,
                                      std::move(self));
            return;
          }
        }
        ready = true;
        if (!waited) {
          boost::asio::post(stream.socket_.get_executor(), std::move(self));
          return;
        }
      }
      if constexpr (std::is_same_v<Attempt, Handshake> || std::is_same_v<Attempt, Peek>) {
        self.complete(ec);
      } else {
        self.complete(ec, n);
      }
    }
  };

  template <class Attempt>
  Want attempt(const Attempt& call, std::size_t& n, boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Attempt, Read> || std::is_same_v<Attempt, Write>) {
      if (call.buffer.size() == 0) {  // done at once, as on a socket
        ec = {};
        return Want::nothing;
      }
    }
    ERR_clear_error();  // OpenSSL tells what went wrong by what this call adds to the queue
    const int r = call(ssl_.get(), n);
    const Want want = result(r, errno, ec);
    if constexpr (std::is_same_v<Attempt, Handshake>) {
      if (want == Want::nothing && !ec) handshaken();
    }
    if constexpr (std::is_same_v<Attempt, Read> || std::is_same_v<Attempt, Peek>) {
      if (std::is_same_v<Attempt, Read> && want == Want::nothing && !ec) answering();
      // OpenSSL keeps its read buffer after a post-handshake message, whatever the mode.
      if (want == Want::read && !answering_) (void)SSL_free_buffers(ssl_.get());
    }
    return want;
  }
  // What OpenSSL's return value `r` means, with errno as the call left it: done (with `ec` set on
  // failure), or what to wait for.
  Want result(int r, int system, boost::system::error_code& ec);
  // The handshake is done: what the connection no longer needs of it goes.
  void handshaken();
  // An answer has begun: the record buffers are kept until the connection is parked.
  void answering();

  template <class Buffers>
  static auto first(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    using Buffer = std::conditional_t<boost::asio::is_mutable_buffer_sequence<Buffers>::value,
                                      boost::asio::mutable_buffer, boost::asio::const_buffer>;
    for (; it != end; ++it) {
      if (Buffer buffer(*it); buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // Frees the SSL object as a connection that was shut down: its session stays resumable,
  // whatever the way the connection ends (a fatal alert still ends it in OpenSSL itself).
  struct Free {
    void operator()(SSL* ssl) const;
  };

  Socket socket_;
  std::unique_ptr<SSL, Free> ssl_;
  bool answering_ = false;  // the record buffers are kept
};

}  // namespace upstream

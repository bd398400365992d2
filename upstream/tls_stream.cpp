#include "upstream/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <boost/asio/ssl/error.hpp>

#include "upstream/trusted_cas.hpp"

namespace upstream {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// libcurl's directory of hashed system roots, beside OpenSSL's default file and directory.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
// OpenSSL's own order of its elliptic-curve groups, which a configuration may have changed:
// X25519 costs a twentieth of P-384 (bench/README.md, "TLS").
constexpr const char* kGroups = "X25519:P-256:X448:P-521:P-384";
// OpenSSL's TLS 1.3 cipher suites with AES-128-GCM first (OpenSSL puts AES-256-GCM with SHA-384
// first): a handshake's transcript and key schedule on SHA-256, fewer AES rounds per record.
// 5 % less CPU per new connection, 200 bytes less per connection (bench/README.md, "TLS").
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

error_code openSslError(unsigned long queued) {
  return {static_cast<int>(queued), asio::error::get_ssl_category()};
}

std::string lastOpenSslError() {
  return openSslError(ERR_get_error()).message();
}

// Where an SSL object keeps the session slot of its route.
int sessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over each new session of a client connection: a ticket or an id once the
// handshake is done (TLS 1.3 tickets come after it, with the first answer). The route's slot
// takes the reference.
int keepSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<TlsSessions::Slot*>(SSL_get_ex_data(ssl, sessionSlotIndex()));
  if (slot == nullptr) return 0;
  slot->session.reset(session);
  return 1;
}

// The socket's own BIO, as OpenSSL's socket BIO but for sending with MSG_NOSIGNAL: a write to a
// peer that has gone fails with EPIPE instead of raising SIGPIPE in a process that has not set
// it aside. No buffer of its own.
int descriptorOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(descriptorOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(descriptorOf(bio), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(bio);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long socketControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:  // OpenSSL tells a peer's close from a wait by this
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, socketWrite);
    BIO_meth_set_read(made, socketRead);
    BIO_meth_set_ctrl(made, socketControl);
    return made;
  }();
  return method;
}

}  // namespace

TlsContext::TlsContext(const std::string& extraCaFile, bool choicesFromOpenSsl)
    : context_(SSL_CTX_new(TLS_client_method())) {
  if (!context_) throw std::runtime_error("TLS: cannot make a context: " + lastOpenSslError());
  SSL_CTX* native = context_.get();
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Writes may end after a whole record and go on from another copy of the same bytes; the
  // record buffers go back to the heap while empty (TlsStream keeps them while an answer
  // comes). Reads take what the socket has, not one record's header and then its body.
  SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(native, 1);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (!choicesFromOpenSsl && SSL_CTX_set1_groups_list(native, kGroups) != 1) {
    throw std::runtime_error("TLS: cannot set the key exchange groups: " + lastOpenSslError());
  }
  if (!choicesFromOpenSsl && SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1) {
    throw std::runtime_error("TLS: cannot set the cipher suites: " + lastOpenSslError());
  }
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, keepSession);
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    throw std::runtime_error("TLS: cannot load the system's trusted roots: " + lastOpenSslError());
  }
  // A system without the directory still has OpenSSL's defaults.
  if (SSL_CTX_load_verify_locations(native, nullptr, kSystemCaPath) != 1) ERR_clear_error();
  if (!extraCaFile.empty()) {
    std::string problem = addTrustedCas(SSL_CTX_get_cert_store(native), extraCaFile);
    if (!problem.empty()) throw std::runtime_error(problem);
  }
  // OpenSSL works out a certificate's extensions the first time a verification asks for them,
  // under that certificate's lock, while a verification on another loop may already read them
  // without it. Working them out here, before any loop shares the store, leaves nothing to
  // fill in later for the certificates loaded now.
  STACK_OF(X509_OBJECT)* loaded = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
  for (int i = 0; i < sk_X509_OBJECT_num(loaded); ++i) {
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(loaded, i))) {
      X509_check_purpose(certificate, -1, 0);
    }
  }
  ERR_clear_error();
}

TlsSessions::Slot& TlsSessions::slot(std::string_view key) {
  for (const auto& slot : slots_) {
    if (slot->key == key) return *slot;
  }
  return *slots_.emplace_back(std::make_unique<Slot>(Slot{std::string(key), nullptr}));
}

TlsStream::TlsStream(Socket socket, const TlsContext& context, TlsSessions::Slot* slot)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native())) {
  if (!ssl_) throw std::runtime_error("TLS: cannot make a connection: " + lastOpenSslError());
  error_code ignored;  // a socket that cannot be non-blocking fails its first read instead
  socket_.non_blocking(true, ignored);
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) throw std::runtime_error("TLS: cannot make a BIO: " + lastOpenSslError());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_connect_state(ssl_.get());
  if (slot != nullptr) {
    SSL_set_ex_data(ssl_.get(), sessionSlotIndex(), slot);
    // Each connection resumes a copy: OpenSSL lets one session object resume one TLS 1.3
    // connection only, and every connection begun after that one had resumed, before the
    // server's new ticket came, would make a full handshake. (A ticket serving several
    // connections lets an observer link them, which matters for a browser's user, not here;
    // nginx reuses them so too.)
    if (slot->session && SSL_SESSION_is_resumable(slot->session.get()) == 1) {
      if (SSL_SESSION* copy = SSL_SESSION_dup(slot->session.get())) {
        SSL_set_session(ssl_.get(), copy);
        SSL_SESSION_free(copy);
      }
    }
  }
}

TlsStream::Want TlsStream::result(int r, int system, error_code& ec) {
  ec = {};
  if (r > 0) return Want::nothing;
  switch (SSL_get_error(ssl_.get(), r)) {
    case SSL_ERROR_WANT_READ:
      return Want::read;
    case SSL_ERROR_WANT_WRITE:
      return Want::write;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (const unsigned long queued = ERR_get_error(); queued != 0) {
        ec = openSslError(queued);
      } else if (system != 0) {
        ec = error_code(system, asio::error::get_system_category());
      } else {
        ec = asio::ssl::error::stream_truncated;
      }
      break;
    case SSL_ERROR_SSL: {
      const unsigned long queued = ERR_get_error();
      // A close without close_notify, as Asio's TLS stream reports it.
      ec = ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING
               ? error_code(asio::ssl::error::stream_truncated)
               : openSslError(queued);
      break;
    }
    default:
      ec = asio::ssl::error::unexpected_result;
      break;
  }
  ERR_clear_error();
  return Want::nothing;
}

void TlsStream::handshaken() {
  // The name has been checked against the peer's certificate, which a TLS 1.3 connection
  // cannot change (a TLS 1.2 one keeps the name for a renegotiation's new certificate): the
  // copy in the connection's verification settings, and the name that matched, go.
  if (SSL_version(ssl_.get()) < TLS1_3_VERSION) return;
  (void)SSL_set1_host(ssl_.get(), nullptr);
  X509_VERIFY_PARAM_move_peername(SSL_get0_param(ssl_.get()), nullptr);
}

void TlsStream::answering() {
  if (answering_) return;
  answering_ = true;
  SSL_clear_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
}

void TlsStream::park() {
  answering_ = false;
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  // Refused while a buffer holds bytes not handed out yet; the pool takes no such connection.
  (void)SSL_free_buffers(ssl_.get());
}

std::size_t TlsStream::writeNow(asio::const_buffer bytes, error_code& ec) {
  std::size_t n = 0;
  if (attempt(Write{bytes}, n, ec) != Want::nothing) ec = asio::error::would_block;
  return n;
}

void TlsStream::Free::operator()(SSL* ssl) const {
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl);
}

}  // namespace upstream

// The upstream answer path: an answer made from the input (status line, header fields and a
// body sent plain, chunked, gzip-encoded in one member or two, cut short or followed by bytes
// after its gzip stream, header lines ended by bare LFs)
// goes from a local server through the real client (upstream::Get on the event loop) and fetchJSON
// into a record. No crash, no leak, and the request always ends. The answer comes over plain
// http or over TLS: inside TLS records, as raw bytes beneath TLS once the handshake is done, or
// as raw bytes in place of the server's handshake (what the client's TLS stream reads).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "upstream/client.hpp"
#include "webapp/lookup_context.hpp"
#include "webapp/records.hpp"
#include "webapp/upstream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// How the answer reaches the client: the first byte's tens, modulo 4 (seeds below 10 are plain
// http; its units choose how the body travels).
enum class Over { plain, tls, beneathTls, inPlaceOfTls };

// The TLS server's certificate and key, made at start for 127.0.0.1, and a file holding the
// certificate for the client to trust.
struct TlsServer {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  std::string trustedFile;

  TlsServer() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz upstream"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
    for (const char* extension :
         {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
      const std::string text(extension);
      const std::size_t equals = text.find('=');
      X509_EXTENSION* made = X509V3_EXT_conf(nullptr, &v3, text.substr(0, equals).c_str(),
                                             text.substr(equals + 1).c_str());
      X509_add_ext(certificate, made, -1);
      X509_EXTENSION_free(made);
    }
    X509_sign(certificate, key, EVP_sha256());
    SSL_CTX_use_certificate(context.native_handle(), certificate);
    SSL_CTX_use_PrivateKey(context.native_handle(), key);
    trustedFile = (std::filesystem::temp_directory_path() /
                   ("fuzz_upstream_" + std::to_string(::getpid()) + ".pem"))
                      .string();
    FILE* out = std::fopen(trustedFile.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ~TlsServer() { std::filesystem::remove(trustedFile); }
};

// The answer's bytes: the first byte chooses how the body travels, the next two the status,
// then header lines up to an empty line, then the body. Location fields are pointed back at
// this server, so a redirect never leaves it.
std::string answerFrom(std::string_view in) {
  if (in.size() < 3) return std::string(in);
  const unsigned mode = static_cast<unsigned char>(in[0]) % 10;  // the tens: see Over
  const unsigned status =
      100 + (static_cast<unsigned char>(in[1]) * 256u + static_cast<unsigned char>(in[2])) % 500;
  in.remove_prefix(3);
  if (mode == 6) return std::string(in);  // the bytes as they are, status line and all
  std::size_t split = in.find("\n\n");
  std::string_view fields = in.substr(0, split);
  std::string body(split == std::string_view::npos ? std::string_view() : in.substr(split + 2));
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  while (!fields.empty()) {
    std::size_t end = fields.find('\n');
    std::string_view line = fields.substr(0, end);
    if (line.substr(0, 9) == "Location:") line = "Location: /again";
    out.append(line).append("\r\n");
    if (end == std::string_view::npos) break;
    fields.remove_prefix(end + 1);
  }
  switch (mode) {
    case 0:  // plain, with its length
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      break;
    case 1: {  // chunked, in pieces of seven
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 7) {
        std::string piece = body.substr(at, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
      }
      out += "0\r\n\r\n";
      break;
    }
    case 2:  // gzip, with its length
      body = gzip(body);
      out += "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
      break;
    case 3:  // gzip cut in half
      body = gzip(body);
      out += "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body.substr(0, body.size() / 2);
      break;
    case 4:  // a length that promises more than comes
      out += "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body;
      break;
    case 7: {  // gzip of the body's first half, then its second half as it is, ended by the close
      const std::size_t half = body.size() / 2;
      out += "Content-Encoding: gzip\r\n\r\n" + gzip(std::string_view(body).substr(0, half)) +
             body.substr(half);
      break;
    }
    case 8: {  // two gzip members, the body's halves, with their length
      const std::size_t half = body.size() / 2;
      body =
          gzip(std::string_view(body).substr(0, half)) + gzip(std::string_view(body).substr(half));
      out += "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
      break;
    }
    case 9: {  // plain, with its length, every line of the header block ended by a bare LF
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
      out += body;
      break;
    }
    default:  // ended by the close
      out += "\r\n" + body;
      break;
  }
  return out;
}

// Reads a request's header block and writes `answer` to `to`.
template <class Stream, class To>
asio::awaitable<void> answerOne(Stream& stream, To& to, const std::string& answer) {
  std::string request;
  auto [readEc, n] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", use_tuple);
  if (!readEc) co_await asio::async_write(to, asio::buffer(answer), use_tuple);
}

// Answers every connection with `answer`, then closes it.
asio::awaitable<void> serve(tcp::acceptor& acceptor, const std::string& answer, Over over,
                            asio::ssl::context& tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    if (over == Over::plain) {
      co_await answerOne(socket, socket, answer);
    } else if (over == Over::inPlaceOfTls) {
      char hello[4096];
      auto [readEc, n] = co_await socket.async_read_some(asio::buffer(hello), use_tuple);
      if (!readEc) co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
    } else {
      asio::ssl::stream<tcp::socket&> stream(socket, tls);
      auto [shaken] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (!shaken && over == Over::tls) co_await answerOne(stream, stream, answer);
      if (!shaken && over == Over::beneathTls) co_await answerOne(stream, socket, answer);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

template <class Record>
asio::awaitable<void> fetch(webapp::LookupContext& loop, std::string address, bool& done) {
  Record record = co_await webapp::fetchJSON<Record>(loop, webapp::kGbif, std::move(address));
  (void)record;
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io(1);
  static TlsServer tlsServer;
  static webapp::LookupContext loop(
      io, {.bodyLimit = 64 * 1024},
      {.tls = std::make_shared<const upstream::TlsContext>(tlsServer.trustedFile),
       .bodyLimit = 64 * 1024,
       .proxies = upstream::ProxySettings{}});
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  static const std::string authority =
      "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";

  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string answer = answerFrom(in);
  const auto over = static_cast<Over>(size == 0 ? 0 : data[0] / 10 % 4);
  const std::string base = (over == Over::plain ? "http://" : "https://") + authority;
  bool done = false;
  asio::co_spawn(io, serve(acceptor, answer, over, tlsServer.context), asio::detached);
  const unsigned which = size == 0 ? 0 : data[size - 1] % 3;
  if (which == 0) {
    asio::co_spawn(io, fetch<webapp::CollectionFromReq>(loop, base + "v1/occurrence/search", done),
                   asio::detached);
  } else if (which == 1) {
    asio::co_spawn(io, fetch<webapp::SpeciesKeyBody>(loop, base + "v1/species/1", done),
                   asio::detached);
  } else {
    asio::co_spawn(io, fetch<webapp::SpeciesYear>(loop, base + "v1/species/1/name", done),
                   asio::detached);
  }
  io.restart();  // the loop stops whenever it runs out of work
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  if (!done) {
    std::fputs("the request did not end\n", stderr);
    std::abort();
  }
  // The accept loop of this input goes; the next input starts its own.
  acceptor.cancel();
  while (io.poll() != 0) {
  }
  io.restart();
  return 0;
}

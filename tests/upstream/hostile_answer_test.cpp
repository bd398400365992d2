// Hostile upstream answers, played byte for byte by a raw socket server, against the real client
// and a real lookup (getCountryName): what record and which prints each must give, and that
// every kind of byte an answer brings is bounded. Then answers that come when none was asked
// for: a kept connection must never hand a lookup bytes that are not its own.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "console/print.hpp"
#include "tests/harness/stdout_capture.hpp"
#include "tests/support/gzip.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"
#include "webapp/lookup_context.hpp"
#include "webapp/lookups.hpp"
#include "webapp/records.hpp"

namespace webapp {
void PrintTo(const CntrInfo& c, std::ostream* out) {
  *out << "{" << c.Flag << " " << c.Name << " " << c.CountryCode << "}";
}
}  // namespace webapp

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One accepted connection, as the server's script sees it: blocking calls on its own thread.
class Peer {
 public:
  Peer(int fd, int index) : fd_(fd), index_(index) {}

  // Which connection this is: 0 for the first accepted.
  int index() const { return index_; }
  int fd() const { return fd_; }

  // Reads the next request's header block; its target, or nothing once the client has gone.
  std::optional<std::string> request() {
    for (;;) {
      if (const std::size_t end = received_.find("\r\n\r\n"); end != std::string::npos) {
        const std::string line = received_.substr(0, received_.find("\r\n"));
        received_.erase(0, end + 4);
        const std::size_t space = line.find(' ');
        return line.substr(space + 1, line.rfind(' ') - space - 1);
      }
      char bytes[4096];
      const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
      if (n <= 0) return std::nullopt;
      received_.append(bytes, static_cast<std::size_t>(n));
    }
  }
  // Whether the client has sent anything, or closed, within `wait`.
  bool spoke(std::chrono::milliseconds wait) {
    if (!received_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) != 0;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // `piece` again and again, up to `most` bytes or until the client goes.
  bool sendEndless(std::string_view piece, std::size_t most = 8u << 20) {
    for (std::size_t at = 0; at < most; at += piece.size()) {
      if (!send(piece)) return false;
    }
    return true;
  }
  // Waits for the client to close (or the server to stop), reading away what it sends.
  void holdUntilClosed() {
    char bytes[4096];
    while (::recv(fd_, bytes, sizeof bytes, 0) > 0) {
    }
  }

 private:
  int fd_;
  int index_;
  std::string received_;
};

using Play = std::function<void(Peer&)>;

// A server on a loopback port that plays `play` on each connection it accepts, on a thread of
// its own, until it is destroyed; the connection closes when the play returns.
class RawUpstream {
 public:
  explicit RawUpstream(Play play) : play_(std::move(play)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("RawUpstream: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~RawUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : peers_) t.join();
    ::close(listener_);
  }
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return accepted_; }

 private:
  void accept() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      peers_.emplace_back([this, fd, index = accepted_++] {
        Peer peer(fd, index);
        play_(peer);
        std::lock_guard done(mutex_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  Play play_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> peers_;
  std::atomic<int> accepted_{0};
};

// The pieces answers are made of.

const webapp::CntrInfo kNorway{"https://flagcdn.com/no.svg", "Norway", "NO"};

// A country record as REST Countries writes it.
std::string countryBody(const std::string& code, const std::string& name) {
  std::string flag = code;
  for (char& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return R"({"flag":"https://flagcdn.com/)" + flag + R"(.svg","name":")" + name +
         R"(","alpha2Code":")" + code + R"("})";
}
const std::string kBody = countryBody("NO", "Norway");
// The body in two halves, for framing put between them: the record is whole only when the
// client reads on past it.
const std::string kFirstHalf = kBody.substr(0, 40);
const std::string kSecondHalf = kBody.substr(40);

std::string withLength(const std::string& statusLine, const std::string& body,
                       const std::string& fields = "") {
  return statusLine + "\r\nContent-Type: application/json\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string answerOf(const std::string& body) {
  return withLength("HTTP/1.1 200 OK", body);
}
const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
std::string chunk(std::string_view data, const std::string& extension = "") {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + extension + "\r\n" + std::string(data) + "\r\n";
}
std::string gzipHead(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}
std::string gzipAnswer(const std::string& encoded) {
  return gzipHead(encoded.size()) + encoded;
}
std::string lineFeedsOnly(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Scripts for a connection.

// Each request gets `bytes`; with `close`, the connection closes after the first.
Play answering(std::string bytes, bool close = false) {
  return [bytes, close](Peer& peer) {
    while (peer.request()) {
      if (!peer.send(bytes) || close) return;
    }
  };
}
// The first request gets `head`, then `piece` without end (8 MiB, then the connection is held).
Play endless(std::string head, std::string piece) {
  return [head, piece](Peer& peer) {
    if (peer.request() && peer.send(head) && peer.sendEndless(piece)) peer.holdUntilClosed();
  };
}

struct HostileCase {
  const char* name;
  Play play;
  bool whole;             // the record is Norway's; else the zero record
  const char* shown;      // the response as the prints show it; "<nil>" when none came
  const char* failure;    // the cause of the failure line after "Get <address>: "; "": none
  bool cutShort = false;  // the body ended early, by an error after the head (no failure)
};

std::vector<HostileCase> hostileCases() {
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string gzipped = mock::gzip(kBody);
  std::string badCrc = gzipped;
  badCrc[badCrc.size() - 8] = static_cast<char>(badCrc[badCrc.size() - 8] ^ 0x55);
  std::string damaged = mock::gzip(kSecondHalf);
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0xff);
  const std::string emptyMember = mock::gzip("");
  return {
      // Line ends and status lines that strict parsers refuse and libcurl takes.
      {"bare LF line ends, kept alive", answering(lineFeedsOnly(answerOf(kBody))), true,
       "HTTP/1.1 200 OK", ""},
      {"bare LF line ends, then the close",
       answering(lineFeedsOnly(withLength(ok, kBody, "Connection: close\r\n")), true), true,
       "HTTP/1.1 200 OK", ""},
      {"CR LF and bare LF mixed",
       answering("HTTP/1.1 200 OK\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(kBody.size()) + "\n\r\n" + kBody),
       true, "HTTP/1.1 200 OK", ""},
      {"a status line without a reason", answering(withLength("HTTP/1.1 200", kBody)), true,
       "HTTP/1.1 200", ""},
      {"no reason and bare LF", answering(lineFeedsOnly(withLength("HTTP/1.1 200", kBody))), true,
       "HTTP/1.1 200", ""},
      // Framing that holds.
      {"a Content-Length", answering(answerOf(kBody)), true, "HTTP/1.1 200 OK", ""},
      {"chunk sizes in both cases of hex",
       answering(kChunkedHead + "1a\r\n" + kBody.substr(0, 26) + "\r\n" + "2C\r\n" +
                 kBody.substr(26, 44) + "\r\n" + chunk(kBody.substr(70)) + "0\r\n\r\n"),
       true, "HTTP/1.1 200 OK", ""},
      {"chunk extensions, one of 4,000 bytes",
       answering(kChunkedHead + chunk(kFirstHalf, ";a=b;q=\"x y\"") +
                 chunk(kSecondHalf, ";" + std::string(3990, 'e')) + "0;last\r\n\r\n"),
       true, "HTTP/1.1 200 OK", ""},
      {"leading zeros, 4,000 of them",
       answering(kChunkedHead + "000" + chunk(kFirstHalf) + std::string(4000, '0') +
                 chunk(kSecondHalf) + "0000\r\n\r\n"),
       true, "HTTP/1.1 200 OK", ""},
      {"trailer fields",
       answering(kChunkedHead + chunk(kBody) + "0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n"), true,
       "HTTP/1.1 200 OK", ""},
      {"a trailer block of 60 KiB",
       answering(kChunkedHead + chunk(kBody) + "0\r\n" + repeated("X-T: 123456789\r\n", 3840) +
                 "\r\n"),
       true, "HTTP/1.1 200 OK", ""},
      {"interim answers first",
       answering("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" +
                 answerOf(kBody)),
       true, "HTTP/1.1 200 OK", ""},
      {"204 with a body", answering(withLength("HTTP/1.1 204 No Content", kBody)), false,
       "HTTP/1.1 204 No Content", ""},
      {"304 with a body", answering(withLength("HTTP/1.1 304 Not Modified", kBody)), false,
       "HTTP/1.1 304 Not Modified", ""},
      {"ended by the close",
       answering("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + kBody, true), true,
       "HTTP/1.1 200 OK", ""},
      {"HTTP/1.0, ended by the close",
       answering("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + kBody, true), true,
       "HTTP/1.0 200 OK", ""},
      {"a folded field",
       answering(withLength(ok, kBody, "X-Folded: first\r\n second\r\n\tthird\r\n")), true,
       "HTTP/1.1 200 OK", ""},
      {"10,000 fields", answering(withLength(ok, kBody, repeated("X: 1\r\n", 10000))), true,
       "HTTP/1.1 200 OK", ""},
      {"a header block of 99 KiB",
       answering(
           withLength(ok, kBody, repeated("X-Long: " + std::string(1000, 'h') + "\r\n", 100))),
       true, "HTTP/1.1 200 OK", ""},
      {"a redirect",
       [](Peer& peer) {
         while (auto target = peer.request()) {
           const bool first = target->find("again") == std::string::npos;
           if (!peer.send(first ? "HTTP/1.1 302 Found\r\nLocation: /rest/v2/alpha/NO?again\r\n"
                                  "Content-Length: 5\r\n\r\nthere"
                                : answerOf(kBody))) {
             return;
           }
         }
       },
       true, "HTTP/1.1 200 OK", ""},
      // gzip, one member or several.
      {"gzip", answering(gzipAnswer(gzipped)), true, "HTTP/1.1 200 OK", ""},
      {"gzip cut short", answering(gzipAnswer(gzipped.substr(0, gzipped.size() / 2))), false,
       "HTTP/1.1 200 OK", "", true},
      {"gzip with a bad CRC", answering(gzipAnswer(badCrc)), true, "HTTP/1.1 200 OK", "", true},
      {"two gzip members", answering(gzipAnswer(mock::gzip(kFirstHalf) + mock::gzip(kSecondHalf))),
       true, "HTTP/1.1 200 OK", ""},
      {"a gzip member and bytes that begin none",
       answering(gzipAnswer(gzipped + "\x1f\x8a trailing")), true, "HTTP/1.1 200 OK", ""},
      {"a gzip member and a damaged one", answering(gzipAnswer(mock::gzip(kFirstHalf) + damaged)),
       false, "HTTP/1.1 200 OK", "", true},
      // Past a bound: the body ends there, as at a read error.
      {"a chunk-size line of 5,000 leading zeros",
       answering(kChunkedHead + chunk(kFirstHalf) + std::string(5000, '0') + chunk(kSecondHalf) +
                 "0\r\n\r\n"),
       false, "HTTP/1.1 200 OK", "", true},
      {"a chunk extension of 64 KiB",
       answering(kChunkedHead + chunk(kFirstHalf) +
                 chunk(kSecondHalf, ";" + std::string(65536, 'e')) + "0\r\n\r\n"),
       false, "HTTP/1.1 200 OK", "", true},
      {"an endless chunk extension",
       endless(kChunkedHead + chunk(kFirstHalf) + "2c;e=", "eeeeeeee"), false, "HTTP/1.1 200 OK",
       "", true},
      {"an endless chunk-size line of zeros", endless(kChunkedHead + chunk(kFirstHalf), "00000000"),
       false, "HTTP/1.1 200 OK", "", true},
      {"a trailer block of 100 KiB",
       answering(kChunkedHead + chunk(kBody) + "0\r\n" + repeated("X-T: 123456789\r\n", 6400) +
                 "\r\n"),
       true, "HTTP/1.1 200 OK", "", true},
      {"endless trailer fields", endless(kChunkedHead + chunk(kBody) + "0\r\n", "X-T: 12345\r\n"),
       true, "HTTP/1.1 200 OK", "", true},
      {"endless chunks of a space, each with 4,000 bytes of extension",
       endless(kChunkedHead + chunk(kBody), chunk(" ", ";" + std::string(4000, 'e'))), true,
       "HTTP/1.1 200 OK", "", true},
      {"endless empty gzip members",
       endless("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzipped, emptyMember), true,
       "HTTP/1.1 200 OK", "", true},
      {"a header block of 150 KiB",
       answering(withLength("HTTP/1.1 200 OK", kBody,
                            repeated("X-Long: " + std::string(1000, 'h') + "\r\n", 150))),
       false, "<nil>", "Too large response headers"},
      {"a header block of 110 KiB in one piece",
       [](Peer& peer) {
         // All of it is in the socket before the client reads: one read may take it past the
         // bound and to its end.
         const std::string answer = withLength(
             "HTTP/1.1 200 OK", kBody, repeated("X-Long: " + std::string(1000, 'h') + "\r\n", 110));
         int size = 1 << 20;
         ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
         if (peer.request() && peer.send(answer)) peer.holdUntilClosed();
       },
       false, "<nil>", "Too large response headers"},
      {"an endless header block", endless("HTTP/1.1 200 OK\r\n", "X-Endless: 1234567\r\n"), false,
       "<nil>", "Too large response headers"},
      {"an endless reason phrase", endless("HTTP/1.1 200 ", "reason  "), false, "<nil>",
       "Too large response headers"},
      {"endless interim answers", endless("", "HTTP/1.1 100 Continue\r\n\r\n"), false, "<nil>",
       "Too large response headers"},
  };
}

// A loop's context, its client and lookup settings, as an event loop of the service has them;
// with a body bound of 1 MiB, so that every byte an answer may bring is bounded at 1.1 MiB.
struct Loop {
  static constexpr std::size_t kBodyLimit = 1 << 20;
  asio::io_context io;
  webapp::LookupContext context;

  explicit Loop(const std::string& base, std::shared_ptr<const upstream::TlsContext> tls = {})
      : context(io, {.gbifBase = base, .restCountriesBase = base, .bodyLimit = kBodyLimit},
                {.tls = std::move(tls),
                 .bodyLimit = kBodyLimit,
                 .proxies = upstream::ProxySettings{}}) {}

  // getCountryName's record and prints.
  std::optional<std::pair<webapp::CntrInfo, std::string>> country(const std::string& code) {
    harness::StdoutCapture out;
    auto record = upstream_test::runFor(io, webapp::getCountryName(context, code));
    console::flush(2s);
    if (!record) return std::nullopt;
    return std::pair{*record, out.text()};
  }
};

std::string printsOf(const std::string& address, const HostileCase& c) {
  std::string prints = "Dette er vår url " + address + "\nThis is our response " + c.shown + "\n";
  if (*c.failure != '\0')
    return prints + "Error:we have a problem Get " + address + ": " + c.failure + "\n";
  return prints + (c.whole ? "after json decoder {https://flagcdn.com/no.svg Norway NO}\n"
                           : "after json decoder {  }\n");
}

TEST(HostileAnswer, EachGivesItsRecordAndPrintsAndEveryByteIsBounded) {
  for (const HostileCase& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(c.play);
    Loop loop(upstream.base());
    const std::string address = upstream.base() + "rest/v2/alpha/NO";
    // Every case is tried, also after one that did not end.
    if (auto looked = loop.country("NO")) {
      EXPECT_EQ(looked->first, c.whole ? kNorway : webapp::CntrInfo{});
      EXPECT_EQ(looked->second, printsOf(address, c));
    }
    // The same answer to the client alone: whether the body was cut short.
    if (auto fetched = upstream_test::runFor(
            loop.io, upstream_test::fetchWith<upstream::Get>(loop.context.client, address))) {
      EXPECT_EQ(fetched->error.has_value(), *c.failure != '\0');
      EXPECT_EQ(fetched->cutShort, c.cutShort);
    }
  }
}

// The country a request's target asks for: the last piece of its path.
std::string askedCode(const std::string& target) {
  return target.substr(target.rfind('/') + 1);
}
std::string answerFor(const std::string& target) {
  const std::string code = askedCode(target);
  return answerOf(countryBody(code, "Country " + code));
}
webapp::CntrInfo recordFor(const std::string& code) {
  std::string flag = code;
  for (char& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {"https://flagcdn.com/" + flag + ".svg", "Country " + code, code};
}

const std::string kStray = answerOf(countryBody("XX", "Stray"));

TEST(StrayAnswer, WhatComesWhileAConnectionIsKeptReachesNoLookup) {
  struct Case {
    const char* name;
    // What the server sends 50 ms after an answer, while the connection is idle; nothing: it
    // closes the connection.
    std::optional<std::string> (*stray)(const std::string& answer);
  };
  const Case cases[] = {
      {"another answer", [](const std::string&) -> std::optional<std::string> { return kStray; }},
      {"the same answer again",
       [](const std::string& answer) -> std::optional<std::string> { return answer; }},
      {"the first bytes of an answer",
       [](const std::string&) -> std::optional<std::string> { return kStray.substr(0, 30); }},
      {"the close", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream([&c](Peer& peer) {
      while (auto target = peer.request()) {
        const std::string answer = answerFor(*target);
        if (!peer.send(answer)) return;
        if (peer.spoke(50ms)) continue;  // asked again meanwhile: not idle
        const std::optional<std::string> stray = c.stray(answer);
        if (!stray || !peer.send(*stray)) return;
      }
    });
    Loop loop(upstream.base());
    for (const char* code : {"NO", "SE", "DK", "FI", "IS"}) {
      auto looked = loop.country(code);
      ASSERT_TRUE(looked);
      EXPECT_EQ(looked->first, recordFor(code)) << looked->second;
      std::this_thread::sleep_for(120ms);  // the stray comes while the connection is kept
    }
    EXPECT_EQ(upstream.connections(), 5);  // each one closed once it had spoken out of turn
  }
}

TEST(StrayAnswer, BytesPastAnAnswerKeepItsConnectionOutOfThePool) {
  // On the first connection, the first answer comes with the first half of a stray one; the
  // second half would come before the next answer, if another request came on it.
  RawUpstream upstream([](Peer& peer) {
    std::string owed;
    for (bool first = peer.index() == 0; auto target = peer.request(); first = false) {
      const std::string answer = answerFor(*target);
      if (!peer.send(first ? answer + kStray.substr(0, 40) : owed + answer)) return;
      owed = first ? kStray.substr(40) : "";
    }
  });
  Loop loop(upstream.base());
  for (const char* code : {"NO", "SE", "DK"}) {
    auto looked = loop.country(code);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->first, recordFor(code)) << looked->second;
  }
  EXPECT_EQ(upstream.connections(), 2);
}

// The same over TLS, where the stray answer comes in a TLS record of its own, in the same TCP
// segment as the answer's: the TLS layer has read it from the socket, and a look at the socket
// alone finds nothing.
TEST(StrayAnswer, ARecordBehindATlsAnswerKeepsItsConnectionOutOfThePool) {
  const std::string certs = mock::defaultCertDir();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                            SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), (certs + "/server.pem").c_str()), 1);
  ASSERT_EQ(
      SSL_CTX_use_PrivateKey_file(context.get(), (certs + "/server.key").c_str(), SSL_FILETYPE_PEM),
      1);
  RawUpstream upstream([&context](Peer& peer) {
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
    SSL_set_fd(tls.get(), peer.fd());
    if (SSL_accept(tls.get()) != 1) return;
    auto write = [&tls](const std::string& bytes) {
      return SSL_write(tls.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
    };
    std::string received;
    for (bool first = peer.index() == 0;; first = false) {
      std::size_t end;
      while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        char bytes[4096];
        const int n = SSL_read(tls.get(), bytes, sizeof bytes);
        if (n <= 0) return;
        received.append(bytes, static_cast<std::size_t>(n));
      }
      const std::string line = received.substr(0, received.find(' ', received.find(' ') + 1));
      received.erase(0, end + 4);
      const std::string answer = answerFor(line.substr(line.find(' ') + 1));
      int cork = first ? 1 : 0;
      ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
      if (!write(answer) || (first && !write(kStray))) return;
      cork = 0;
      ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    }
  });
  const std::string base = "https://localhost:" + upstream.base().substr(17);
  Loop loop(base, std::make_shared<const upstream::TlsContext>(certs + "/ca.pem"));
  for (const char* code : {"NO", "SE", "DK", "FI"}) {
    auto looked = loop.country(code);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->first, recordFor(code)) << looked->second;
  }
  EXPECT_EQ(upstream.connections(), 2);  // kept and reused, but for the first
}

}  // namespace

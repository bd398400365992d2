#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mock {

// Where the build keeps the test certificates and the fixture files.
const std::string& defaultCertDir();
const std::string& defaultFixturesDir();

struct MockOptions {
  std::string host = "127.0.0.1";
  unsigned short httpPort = 0;   // 0: an ephemeral port
  unsigned short httpsPort = 0;  // 0: an ephemeral port
  // Holds server.pem and server.key (made by make_test_certs.sh); empty: no TLS listener.
  std::string certDir = defaultCertDir();
  // The certificate the TLS listener shows, <certName>.pem with <certName>.key in certDir:
  // "other" is one for other.test only, signed by the same test CA.
  std::string certName = "server";
  std::string fixturesDir = defaultFixturesDir();
  std::chrono::milliseconds delay{0};  // before every answer
};

struct MockCounters {
  std::uint64_t plainConnections = 0;  // accepted on the plain port
  std::uint64_t tlsConnections = 0;    // accepted on the TLS port
  std::uint64_t tlsResumed = 0;        // of those, the handshakes that resumed a session
  std::uint64_t requests = 0;
  std::uint64_t proxied = 0;  // requests with an absolute-form target, answered as a proxy
  std::int64_t open = 0;      // connections, plain or TLS, that have not ended yet
  std::uint64_t tunnels = 0;  // CONNECT requests answered with a tunnel
};

struct ServerState;

// A stand-in for GBIF and REST Countries on loopback, serving on a thread of its own from the
// moment it is made until it is destroyed. Requests choose faults with "fault-<mode>" values
// (see fault_modes.cpp); GET /_mock/stats answers the counters as JSON (and counts too).
//
// It is a proxy too, on its plain port: a request in absolute form is answered as the origin
// would answer it, and a CONNECT request (with a TLS listener) gets a tunnel to itself, whatever
// the host it names: the TLS server of its TLS port, on the same connection.
class MockUpstream {
 public:
  explicit MockUpstream(MockOptions options = {});
  ~MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  unsigned short httpPort() const { return httpPort_; }
  unsigned short httpsPort() const { return httpsPort_; }
  // "http://<listening host>:<port>/", "https://<host>:<port>/"
  std::string httpBase() const;
  std::string httpsBase(std::string_view host = "localhost") const;

  // Closes the listeners and every connection; the counters stay readable. Idempotent.
  void stop();

  MockCounters counters() const;
  // Every request's target as received, in order.
  std::vector<std::string> targets() const;
  // Beside targets(): each request's X-Request-Id field, "" when it had none.
  std::vector<std::string> requestIds() const;
  // Every request's head as received, CONNECT requests included, in order: the request line
  // and each field ("Name: value"), each ended by CRLF.
  std::vector<std::string> requestHeads() const;

 private:
  struct Loop;
  std::unique_ptr<ServerState> state_;
  std::unique_ptr<Loop> loop_;
  std::string host_;
  unsigned short httpPort_ = 0;
  unsigned short httpsPort_ = 0;
};

}  // namespace mock

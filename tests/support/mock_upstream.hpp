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
};

struct ServerState;

// A stand-in for GBIF and REST Countries on loopback, serving on a thread of its own from the
// moment it is made until it is destroyed. Requests choose faults with "fault-<mode>" values
// (see fault_modes.cpp); GET /_mock/stats answers the counters as JSON (and counts too).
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

 private:
  struct Loop;
  std::unique_ptr<ServerState> state_;
  std::unique_ptr<Loop> loop_;
  std::string host_;
  unsigned short httpPort_ = 0;
  unsigned short httpsPort_ = 0;
};

}  // namespace mock

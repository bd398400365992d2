/*
 * Runs the mock server's listeners on one background thread. The constructor binds the plain port
 * and, when a certificate directory is given, the TLS port, spawns an accept loop for each, and
 * starts the thread only after that. Each accepted socket becomes a coroutine of its own, and all
 * of them share one ServerState. Other threads read that state through atomics or under its mutex,
 * and it outlives the event loop, so the counters and logs can still be read after stop().
 */
#include "tests/support/mock_upstream.hpp"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/server_state.hpp"
#include "tests/support/session.hpp"

namespace mock {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Port 0 lets the system pick a free port, so callers read the real one from the acceptor's local
// endpoint. These calls throw on failure, so an address already in use surfaces from the
// MockUpstream constructor.
tcp::acceptor listen(asio::io_context& io, const std::string& host, unsigned short port) {
  tcp::endpoint endpoint(asio::ip::make_address(host), port);
  tcp::acceptor acceptor(io, endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

// Takes connections until its acceptor is closed. The acceptor is held by reference, so it must
// already be in its final place when the loop is spawned.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::ssl::context* tls,
                                 ServerState& state) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors, say: try again a little later rather than spin
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Small writes leave at once instead of being held back to be merged. A failure here is
    // ignored: ec is only a place to put it.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls != nullptr) {
      ++state.tlsConnections;
      asio::co_spawn(acceptor.get_executor(), serveTls(std::move(socket), *tls, state),
                     asio::detached);
    } else {
      ++state.plainConnections;
      asio::co_spawn(acceptor.get_executor(), servePlain(std::move(socket), state), asio::detached);
    }
  }
}

}  // namespace

const std::string& defaultCertDir() {
  static const std::string dir = CONSERVATION_MOCK_CERT_DIR;
  return dir;
}

const std::string& defaultFixturesDir() {
  static const std::string dir = CONSERVATION_MOCK_FIXTURES_DIR;
  return dir;
}

// Declared in this order so that on destruction the loop's coroutines (and the TLS streams in
// them) go before the TLS context they use.
struct MockUpstream::Loop {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io{1};
  tcp::acceptor plain{io};
  tcp::acceptor secure{io};
  std::thread thread;
};

// Coroutines spawned here don't run until the thread at the end calls run(), so the state and the
// TLS context are set up without locking. If a step throws, no thread has started and the members
// clean up by themselves.
MockUpstream::MockUpstream(MockOptions options)
    : state_(std::make_unique<ServerState>(options.fixturesDir, options.delay)),
      loop_(std::make_unique<Loop>()),
      host_(options.host) {
  loop_->plain = listen(loop_->io, options.host, options.httpPort);
  httpPort_ = loop_->plain.local_endpoint().port();
  asio::co_spawn(loop_->io, acceptLoop(loop_->plain, nullptr, *state_), asio::detached);
  if (!options.certDir.empty()) {
    std::filesystem::path dir(options.certDir);
    const std::string pem = options.certName + ".pem";
    if (!std::filesystem::exists(dir / pem)) {
      throw std::runtime_error("mock upstream: no " + pem + " in " + options.certDir +
                               "; make it with tests/support/make_test_certs.sh " +
                               options.certDir);
    }
    loop_->tls.use_certificate_chain_file((dir / pem).string());
    loop_->tls.use_private_key_file((dir / (options.certName + ".key")).string(),
                                    asio::ssl::context::pem);
    // Lets CONNECT requests on the plain port open a tunnel. Without a certificate directory this
    // stays null and httpsPort_ stays 0.
    state_->tls = &loop_->tls;
    loop_->secure = listen(loop_->io, options.host, options.httpsPort);
    httpsPort_ = loop_->secure.local_endpoint().port();
    asio::co_spawn(loop_->io, acceptLoop(loop_->secure, &loop_->tls, *state_), asio::detached);
  }
  loop_->thread = std::thread([io = &loop_->io] { io->run(); });
}

MockUpstream::~MockUpstream() {
  stop();
}

void MockUpstream::stop() {
  if (!loop_) return;
  // stop() makes run() return without waiting for open connections. The join must come before the
  // reset, or a coroutine could still be running while the loop it uses is destroyed.
  loop_->io.stop();
  loop_->thread.join();
  loop_.reset();  // closes every connection still open
}

std::string MockUpstream::httpBase() const {
  return "http://" + host_ + ":" + std::to_string(httpPort_) + "/";
}

std::string MockUpstream::httpsBase(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(httpsPort_) + "/";
}

MockCounters MockUpstream::counters() const {
  // Filled by position, so the order must match MockCounters. Each atomic is read separately, so
  // under load the values may be from slightly different moments.
  return {state_->plainConnections, state_->tlsConnections, state_->tlsResumed, state_->requests,
          state_->proxied,          state_->open,           state_->tunnels};
}

std::vector<std::string> MockUpstream::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::vector<std::string> MockUpstream::requestIds() const {
  std::lock_guard lock(state_->mutex);
  return state_->requestIds;
}

std::vector<std::string> MockUpstream::requestHeads() const {
  std::lock_guard lock(state_->mutex);
  return state_->heads;
}

}  // namespace mock

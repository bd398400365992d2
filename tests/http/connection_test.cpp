// Connections served in-process on one event loop, which the test drives one handler at a time,
// so that the order in which the loop serves them is seen exactly.
#include "http/connection.hpp"

#include <csignal>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void greet(http::ResponseWriter& w, const http::Request& r) {
  w.write("Hello, " + r.path);
}

// A connected pair of stream sockets: the client's end and the server's, whose sends may queue
// a few MiB unread.
std::pair<int, int> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
  int room = 4 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  return {fds[0], fds[1]};
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Every byte the client's end holds now.
std::string drain(int fd) {
  std::string all;
  char chunk[65536];
  while (readable(fd)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
}

class OneLoop : public ::testing::Test {
 protected:
  OneLoop() : loop_(1, false) { router_.handle("/", greet, "greeting"); }

  ~OneLoop() override {
    // Closing the clients' ends lets every connection end, so that the loop runs out of work.
    for (int fd : clients_) ::close(fd);
    loop_.io().run();
  }

  // A served connection; the client's end.
  int connect() {
    auto [client, server] = socketPair();
    EXPECT_GE(client, 0);
    tcp::socket socket(loop_.io());
    socket.assign(tcp::v4(), server);
    asio::co_spawn(loop_.io(), http::serveConnection(std::move(socket), router_, loop_),
                   asio::detached);
    clients_.push_back(client);
    return client;
  }

  // Runs the loop's handlers one at a time until `done` holds; false if the loop runs out of
  // work first.
  template <class Done>
  bool runUntil(Done done) {
    while (!done()) {
      if (loop_.io().poll_one() == 0 && !done()) return false;
    }
    return true;
  }

  http::Router router_;
  http::Loop loop_;
  std::vector<int> clients_;
};

TEST_F(OneLoop, PipelinedRequestsLetOtherConnectionsIn) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string request = "GET /p HTTP/1.1\r\nHost: t\r\n\r\n";
  constexpr std::size_t kBurst = 400;
  const int burst = connect();
  const int other = connect();
  std::string requests;
  for (std::size_t i = 0; i < kBurst; ++i) requests += request;
  sendAll(burst, requests);  // one write
  ASSERT_TRUE(runUntil([&] { return readable(burst); }));

  // The other connection asks once the burst is being answered, and is answered before the
  // burst is done.
  sendAll(other, "GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return readable(other); }));
  const std::size_t answeredBefore = count(drain(burst), "HTTP/1.1 200 OK\r\n");
  EXPECT_LT(answeredBefore, kBurst);
  EXPECT_NE(drain(other).find("Hello, /other"), std::string::npos);

  // The rest of the burst is answered all the same.
  std::size_t answered = answeredBefore;
  ASSERT_TRUE(runUntil([&] {
    answered += count(drain(burst), "HTTP/1.1 200 OK\r\n");
    return answered == kBurst;
  }));
}

}  // namespace

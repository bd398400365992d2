// Connections served in-process on one event loop, which the test drives one handler at a time,
// so that the order in which the loop serves them is seen exactly.
#include "http/connection.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/http/largest_allocation.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void greet(http::ResponseWriter& w, const http::Request& r) {
  w.write("Hello, " + r.path);
}

// A report that waits on an upstream for as long as it takes: until its client leaves.
asio::awaitable<void> waitLong(http::ResponseWriter& w, const http::Request&) {
  asio::steady_timer upstream(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await upstream.async_wait(asio::as_tuple(asio::use_awaitable));
  w.write("late");
}

// What the test's loop keeps beside it, as the service's loops keep their clients.
struct NamedContext final : http::LoopContext {
  explicit NamedContext(std::string n) : name(std::move(n)) {}
  std::string name;
};

void nameContext(http::ResponseWriter& w, const http::Request& r) {
  w.write(r.context != nullptr ? r.contextAs<NamedContext>().name : "none");
}

// The same, once the handler has waited a turn of the loop.
asio::awaitable<void> nameContextLater(http::ResponseWriter& w, const http::Request& r) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  nameContext(w, r);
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
  // No time limits: nothing but the test decides when a connection ends.
  OneLoop() : loop_(1, false, http::Timeouts{.header{}, .keepAlive{}, .body{}, .send{}}) {
    router_.handle("/", greet, "greeting");
    router_.handle("/wait/", waitLong, "wait");
    router_.handle("/context", nameContext, "context");
    router_.handle("/context-later", nameContextLater, "context later");
    loop_.setContext(&context_);
  }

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
    http::startConnection(std::move(socket), router_, loop_);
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

  // Runs the loop's handlers as they come, waiting for timers too, until `done` holds; false if
  // it does not within `limit`.
  template <class Done>
  bool runFor(std::chrono::milliseconds limit, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.io().run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Runs what is ready until nothing is.
  void settle() {
    while (loop_.io().poll() != 0) {
    }
  }

  http::Router router_;
  NamedContext context_{"the test's loop"};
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

// Handlers that answer at once and handlers that wait both find the context of their loop.
TEST_F(OneLoop, HandlersFindTheirLoopsContext) {
  for (const char* path : {"/context", "/context-later"}) {
    const int client = connect();
    sendAll(client, std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return readable(client); })) << path;
    EXPECT_NE(drain(client).find("\r\n\r\nthe test's loop"), std::string::npos) << path;
  }
}

// A request that trickles in is read into a buffer of about its own size. A peer that holds
// thousands of connections with half a header block each (until the time limit answers 408)
// otherwise has each hold a buffer of the largest read, 64 KiB, and the allocator keeps what
// they touched after they close. A request that comes at once is still read whole.
TEST_F(OneLoop, ARequestThatTricklesInHoldsABufferOfItsOwnSize) {
  std::signal(SIGPIPE, SIG_IGN);
  struct Trickle {
    const char* name;
    std::vector<std::string> pieces;  // each read by the loop before the next is sent
    std::string answer;
  };
  const Trickle trickles[] = {
      {"a header block",
       {"GET /slow HTTP/1.1\r\n", "Host: t\r\n", "X-A: b\r\n", "\r\n"},
       "Hello, /slow"},
      {"a body",
       {"POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n", "abcd", "efgh", "ijkl"},
       "Hello, /body"},
  };
  for (const Trickle& t : trickles) {
    const int client = connect();
    settle();
    probe::resetLargestAllocation();
    for (const std::string& piece : t.pieces) {
      sendAll(client, piece);
      settle();
    }
    EXPECT_LT(probe::largestAllocation.load(), 4096u) << t.name;
    ASSERT_TRUE(runUntil([&] { return readable(client); })) << t.name;
    EXPECT_NE(drain(client).find(t.answer), std::string::npos) << t.name;
  }
  const int client = connect();
  sendAll(client,
          "GET /big HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(60 * 1024, 'p') + "\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return readable(client); }));
  EXPECT_NE(drain(client).find("Hello, /big"), std::string::npos);
}

// Every byte the client's end holds now, and whether the server has closed its side.
struct Received {
  std::string bytes;
  bool closed = false;
};

void receive(int fd, Received& r) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      r.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    r.closed = r.closed || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return;
  }
}

// What a stop meets on a connection, and what becomes of it.
struct AtTheStop {
  const char* name;
  std::string before;      // sent and served before the stop
  std::string pipelined;   // sent in one write: the stop begins once its first answer is out
  std::string unread;      // sent just before the stop, not yet seen by the loop
  std::size_t answers;     // in all
  bool answeredAtTheStop;  // the last answer says the connection closes
};

void PrintTo(const AtTheStop& c, std::ostream* out) {
  *out << c.name;
}

const std::string kOne = "GET /one HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kTwo = "GET /two HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kHalf = "GET /half HTTP/1.1\r\nHost: t\r\n";

const AtTheStop kAtTheStop[] = {
    {"NothingSent", "", "", "", 0, false},
    {"AWholeRequestNotYetRead", "", "", kOne, 1, true},
    {"HalfARequestNotYetRead", "", "", kHalf, 0, false},
    {"HalfARequestRead", kHalf, "", "", 0, false},
    {"TheNextRequestNotYetRead", kOne, "", kTwo, 2, true},
    {"APipelinedRequestWaitingItsTurn", "", kOne + kTwo, "", 2, true},
    {"HalfAPipelinedRequestWaitingItsTurn", "", kOne + kHalf, "", 1, false},
};

// A stop answers a request that arrived whole, read or not, and the connection closes after
// it; a connection without one closes at once, unanswered.
class AStopMeets : public OneLoop, public ::testing::WithParamInterface<AtTheStop> {};

TEST_P(AStopMeets, AWholeRequestOrNone) {
  std::signal(SIGPIPE, SIG_IGN);
  const AtTheStop& c = GetParam();
  const int client = connect();
  sendAll(client, c.before);
  settle();
  if (!c.pipelined.empty()) {
    sendAll(client, c.pipelined);
    ASSERT_TRUE(runUntil([&] { return readable(client); }));
  }
  sendAll(client, c.unread);

  bool stopped = false;
  bool cutShort = true;
  loop_.stop(std::chrono::steady_clock::now() + std::chrono::hours(1), [&](bool cut) {
    stopped = true;
    cutShort = cut;
  });
  Received received;
  ASSERT_TRUE(runFor(std::chrono::seconds(5),
                     [&] {
                       receive(client, received);
                       return received.closed;
                     }))
      << "still open: " << received.bytes;
  const std::string& bytes = received.bytes;
  EXPECT_EQ(count(bytes, "HTTP/1.1 200 OK\r\n"), c.answers) << bytes;
  const std::size_t last = bytes.rfind("HTTP/1.1 ");
  const bool closes =
      last != std::string::npos && bytes.find("Connection: close\r\n", last) != std::string::npos;
  EXPECT_EQ(closes, c.answeredAtTheStop) << bytes;
  // The loop is done once its client, having seen the close, closes too.
  ::shutdown(client, SHUT_WR);
  EXPECT_TRUE(runFor(std::chrono::seconds(5), [&] { return stopped; }));
  EXPECT_FALSE(cutShort);
}

INSTANTIATE_TEST_SUITE_P(OneLoop, AStopMeets, ::testing::ValuesIn(kAtTheStop),
                         [](const auto& param) { return std::string(param.param.name); });

// The end of the grace cuts short an answer still being made, not a connection that is only
// closing after its answer: with a report in progress or without.
class GraceEnds : public OneLoop, public ::testing::WithParamInterface<bool> {};

TEST_P(GraceEnds, WhatIsStillBeingAnswered) {
  const bool reportInProgress = GetParam();
  const int closing = connect();
  sendAll(closing, "GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const int report = connect();
  if (reportInProgress) sendAll(report, "GET /wait/ HTTP/1.1\r\nHost: t\r\n\r\n");
  settle();
  ASSERT_TRUE(readable(closing));
  std::optional<bool> cutShort;
  loop_.stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
             [&](bool cut) { cutShort = cut; });
  ASSERT_TRUE(runFor(std::chrono::seconds(5), [&] { return cutShort.has_value(); }));
  EXPECT_EQ(*cutShort, reportInProgress);
}

INSTANTIATE_TEST_SUITE_P(OneLoop, GraceEnds, ::testing::Bool());

}  // namespace

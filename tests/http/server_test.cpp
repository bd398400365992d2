// End-to-end tests: the real service binary, spoken to in raw HTTP over loopback.
#include <regex>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"

namespace {

constexpr unsigned short kPort = 8080;

// The Date field changes every second; tests compare everything else byte for byte.
std::string maskDate(const std::string& raw) {
  return std::regex_replace(raw,
                            std::regex("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                       "\\d{2}:\\d{2}:\\d{2} GMT\r\n"),
                            "Date: *\r\n");
}

// A path of `length` bytes: a slash and then `fill`.
std::string pathOf(std::size_t length, char fill) {
  std::string path(length, fill);
  path[0] = '/';
  return path;
}

std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new harness::ServiceProcess(CONSERVATION_BINARY);
    ASSERT_TRUE(service_->waitListening(kPort)) << service_->standardError();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  static harness::RawResponse exchange(const std::string& request, bool toHead = false) {
    harness::RawClient client(kPort);
    client.send(request);
    auto response = client.readResponse(toHead);
    EXPECT_TRUE(response) << request;
    return response.value_or(harness::RawResponse{});
  }

  static harness::ServiceProcess* service_;
};

harness::ServiceProcess* Server::service_ = nullptr;

TEST_F(Server, GreetsWithTheDecodedEscapedQuotedPath) {
  struct Case {
    std::string_view target, body;
  };
  const Case cases[] = {
      {"/", "Hello, \"/\""},
      {"/a%3Cb", "Hello, \"/a&lt;b\""},
      {"/x%09y", "Hello, \"/x\\ty\""},
      {"/caf%C3%A9", "Hello, \"/caf\xc3\xa9\""},
      {"/conservation/v1/countries", "Hello, \"/conservation/v1/countries\""},
      {"/q?a=%zz", "Hello, \"/q\""},  // the query is not the path's business
      {"http://example.org/abs%22olute?x", "Hello, \"/abs&#34;olute\""},
  };
  for (const Case& c : cases) {
    harness::RawResponse r = exchange(get(c.target));
    EXPECT_EQ(maskDate(r.raw),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Date: *\r\n"
              "Content-Length: " +
                  std::to_string(c.body.size()) + "\r\n\r\n" + std::string(c.body))
        << c.target;
  }
}

TEST_F(Server, RedirectsWithLocationContentTypeAndBodyByMethod) {
  const std::string getAnswer = maskDate(exchange(get("/conservation/v1/diag?x=1")).raw);
  EXPECT_EQ(getAnswer,
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Location: /conservation/v1/diag/?x=1\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Date: *\r\n"
            "Content-Length: 61\r\n\r\n"
            "<a href=\"/conservation/v1/diag/?x=1\">Moved Permanently</a>.\n\n");

  harness::RawResponse head = exchange(get("/conservation/v1/diag?x=1", "HEAD"), true);
  EXPECT_EQ(maskDate(head.raw), getAnswer.substr(0, getAnswer.find("\r\n\r\n") + 4));

  harness::RawResponse post = exchange(get("/conservation//v1/country/NO&limit=1", "POST"));
  EXPECT_EQ(maskDate(post.raw),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Location: /conservation/v1/country/NO&limit=1\r\n"
            "Date: *\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(Server, RedirectTargetsAreReEscaped) {
  struct Case {
    std::string target, location, href;
  };
  const Case cases[] = {
      {"/a%20b//c", "/a%20b/c", "/a%20b/c"},
      {"/x/../conservation/v1/species?k=\xc3\xa9&q=%41", "/conservation/v1/species/?k=%c3%a9&q=%41",
       "/conservation/v1/species/?k=\xc3\xa9&amp;q=%41"},
      {"/a%3F%3C/./b", "/a%3F%3C/b", "/a%3F%3C/b"},
  };
  for (const Case& c : cases) {
    harness::RawResponse r = exchange(get(c.target));
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.field("Location"), c.location) << c.target;
    EXPECT_EQ(r.body, "<a href=\"" + c.href + "\">Moved Permanently</a>.\n\n") << c.target;
  }
}

TEST_F(Server, ConnectSkipsCleaningButNotTheSubtreeRedirect) {
  EXPECT_EQ(exchange(get("/conservation/v1/diag", "CONNECT")).field("Location"),
            "/conservation/v1/diag/");
  harness::RawResponse r = exchange(get("/a//b/../c", "CONNECT"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello, \"/a//b/../c\"");
  EXPECT_EQ(exchange(get("example.org:443", "CONNECT")).status, 404);
}

TEST_F(Server, HeadGetsTheSameFieldsAndNoBody) {
  const std::string longPath = pathOf(3001, 'h');
  for (const std::string& target : {std::string("/head"), longPath}) {
    harness::RawClient client(kPort);
    client.send(get(target, "HEAD") + get(target));
    auto head = client.readResponse(true);
    auto full = client.readResponse();
    ASSERT_TRUE(head && full) << target;
    EXPECT_EQ(maskDate(head->raw), maskDate(full->raw.substr(0, full->raw.find("\r\n\r\n") + 4)));
    EXPECT_EQ(full->body, "Hello, \"" + target + "\"");
  }
}

TEST_F(Server, LongBodiesAreChunkedForHttp11) {
  // The greeting adds 9 bytes to the path: 2039 bytes of path make a 2048-byte body.
  struct Case {
    std::size_t pathLength;
    bool chunked;
  };
  for (Case c : {Case{2039, false}, Case{2040, true}, Case{20000, true}}) {
    const std::string target = pathOf(c.pathLength, 'p');
    harness::RawResponse r = exchange(get(target));
    EXPECT_EQ(r.body, "Hello, \"" + target + "\"");
    EXPECT_EQ(r.field("Transfer-Encoding").has_value(), c.chunked) << c.pathLength;
    EXPECT_EQ(r.field("Content-Length").has_value(), !c.chunked) << c.pathLength;
  }
}

TEST_F(Server, Http10ClientsGetLengthOrClose) {
  {  // A short answer with a length, then the connection closes.
    harness::RawClient client(kPort);
    client.send("GET /ten HTTP/1.0\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->field("Content-Length"), "13");
    EXPECT_EQ(r->body, "Hello, \"/ten\"");
    EXPECT_TRUE(client.peerClosed());
  }
  {  // Keep-alive when asked for.
    harness::RawClient client(kPort);
    client.send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->field("Connection"), "keep-alive");
    client.send("GET /two HTTP/1.0\r\n\r\n");
    auto second = client.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "Hello, \"/two\"");
  }
  {  // A long answer is delimited by closing, even when keep-alive was asked for.
    const std::string target = pathOf(4001, 'z');
    harness::RawClient client(kPort);
    client.send("GET " + target + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->field("Content-Length"));
    EXPECT_FALSE(r->field("Transfer-Encoding"));
    EXPECT_EQ(r->body, "Hello, \"" + target + "\"");
  }
}

TEST_F(Server, PipelinedRequestsAreAnsweredInOrder) {
  harness::RawClient client(kPort);
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += get("/p" + std::to_string(i));
  // Bodies are read away, whatever their framing.
  batch += "POST /body HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  batch += "POST /chunks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  batch += get("/last");
  client.send(batch);
  for (int i = 0; i < 20; ++i) {
    auto r = client.readResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "Hello, \"/p" + std::to_string(i) + "\"");
  }
  for (std::string_view path : {"/body", "/chunks", "/last"}) {
    auto r = client.readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, "Hello, \"" + std::string(path) + "\"");
  }
}

TEST_F(Server, ExpectContinueGetsAnInterimAnswer) {
  harness::RawClient client(kPort);
  client.send("POST /up HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  client.send("abc");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hello, \"/up\"");
}

TEST_F(Server, BadRequestsAreRefusedAndTheirConnectionClosed) {
  struct Case {
    std::string name, request;
    int status;
  };
  const std::string bigHeader = "X-Big: " + std::string(70 * 1024, 'b') + "\r\n";
  const Case cases[] = {
      {"garbled request line", "NOT A REQUEST\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"invalid escape", "GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"cut escape", "GET /a% HTTP/1.1\r\n\r\n", 400},
      {"target without path", "GET * HTTP/1.1\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"coding without chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"header over the limit", "GET / HTTP/1.1\r\n" + bigHeader + "\r\n", 431},
  };
  for (const Case& c : cases) {
    harness::RawClient client(kPort);
    client.send(c.request);
    auto r = client.readResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->field("Connection"), "close") << c.name;
    EXPECT_TRUE(client.peerClosed()) << c.name;
  }
  // The server is unharmed.
  EXPECT_EQ(exchange(get("/still")).body, "Hello, \"/still\"");
}

TEST_F(Server, AHeaderBlockJustUnderTheLimitIsServed) {
  const std::string header = "X-Big: " + std::string(60 * 1024, 'b') + "\r\n";
  EXPECT_EQ(exchange("GET /big HTTP/1.1\r\n" + header + "\r\n").body, "Hello, \"/big\"");
}

TEST_F(Server, PrintsNothing) {
  exchange(get("/quiet"));
  EXPECT_EQ(service_->standardOutput(), "");
  EXPECT_EQ(service_->standardError(), "");
}

// Holds port 8080 so that the service cannot listen.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0, on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(kPort);
    addr.sin6_addr = in6addr_any;
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(ServerStartUp, ExitsWithTheFatalLineWhenThePortIsTaken) {
  PortHolder holder;
  ASSERT_TRUE(holder.bound());
  harness::ServiceProcess service(CONSERVATION_BINARY);
  EXPECT_EQ(service.waitExit(std::chrono::seconds(10)), 1);
  EXPECT_EQ(service.standardOutput(), "");
  EXPECT_TRUE(std::regex_match(service.standardError(),
                               std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} .*"
                                          "address already in use\n",
                                          std::regex::icase)))
      << service.standardError();
}

TEST(ServerStartUp, BacksOffWhenOutOfFileDescriptorsAndRecovers) {
  // Every event loop holds a few descriptors of its own; the rest goes quickly.
  harness::ServiceProcess service(CONSERVATION_BINARY, {.env = {}, .maxOpenFiles = 256});
  ASSERT_TRUE(service.waitListening(kPort)) << service.standardError();
  {
    std::vector<std::unique_ptr<harness::RawClient>> crowd;
    for (int i = 0; i < 300; ++i) crowd.push_back(std::make_unique<harness::RawClient>(kPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string log = service.standardError();
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: Accept error: "
                        "[^\n]+; retrying in 5ms\n")))
        << log;
    EXPECT_NE(log.find("; retrying in 10ms\n"), std::string::npos) << log;
  }
  // Once the crowd has gone, connections are accepted again.
  std::string body;
  for (int attempt = 0; attempt < 50 && body.empty(); ++attempt) {
    harness::RawClient client(kPort, std::chrono::seconds(2));
    client.send(get("/back"));
    if (auto r = client.readResponse()) body = r->body;
  }
  EXPECT_EQ(body, "Hello, \"/back\"");
}

}  // namespace

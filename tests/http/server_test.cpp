// End-to-end tests: the real service binary, spoken to in raw HTTP over loopback.
#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/harness/eventually.hpp"
#include "tests/harness/pieces.hpp"
#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"

namespace {

// The Date field changes every second; tests compare everything else byte for byte.
std::string maskDate(const std::string& raw) {
  // Only a date of exactly this shape is masked. One in another format stays in the text and fails
  // the comparison, so the format is tested too.
  return std::regex_replace(raw,
                            std::regex("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                       "\\d{2}:\\d{2}:\\d{2} GMT\r\n"),
                            "Date: *\r\n");
}

// A path of `length` bytes: a slash and then `fill`.
std::string pathOf(std::size_t length, char fill) {
  // The length must be at least 1, because the first byte is overwritten.
  std::string path(length, fill);
  path[0] = '/';
  return path;
}

// The target goes out unescaped, so a test controls its exact bytes. Host is there because the
// server refuses an HTTP/1.1 request without it.
std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

class Server : public ::testing::Test {
 protected:
  // One service for the suite. A failed assertion here would only mark every test skipped, which
  // ctest does not count as a failure: each test checks the service in its own set-up instead.
  static void SetUpTestSuite() {
    port_ = harness::freePort();
    service_ = new harness::ServiceProcess(CONSERVATION_BINARY, {.port = port_});
    listening_ = service_->waitListening(port_);
  }
  void SetUp() override {
    ASSERT_TRUE(listening_) << "the service does not listen: " << service_->standardError();
    ASSERT_FALSE(service_->waitExit(std::chrono::milliseconds(0)))
        << "the service has ended: " << service_->standardError();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Uses a new connection for each request, closed on return. When no response comes, the failure
  // is recorded and an empty one with status 0 is returned, so callers can read fields without a
  // null check.
  static harness::RawResponse exchange(const std::string& request, bool toHead = false) {
    harness::RawClient client(port_);
    client.send(request);
    auto response = client.readResponse(toHead);
    EXPECT_TRUE(response) << request;
    return response.value_or(harness::RawResponse{});
  }

  static harness::ServiceProcess* service_;
  static unsigned short port_;
  static bool listening_;
};

harness::ServiceProcess* Server::service_ = nullptr;
unsigned short Server::port_ = 0;
bool Server::listening_ = false;

TEST_F(Server, GreetsWithTheDecodedEscapedQuotedPath) {
  struct Case {
    std::string_view target, body;
  };
  // The path is decoded, then escaped for HTML, then quoted. That order shows in the last row: the
  // inner quote is already an entity when quoting happens, so it gets no backslash, while the tab
  // still becomes \t.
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
    // The length counts bytes, not characters: the body for /caf%C3%A9 has 15, two of them for the
    // accented letter.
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
  // Kept as the reference for the HEAD answer below. The 61 bytes are 26 for the link target and
  // 35 for the text around it.
  const std::string getAnswer = maskDate(exchange(get("/conservation/v1/diag?x=1")).raw);
  EXPECT_EQ(getAnswer,
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Location: /conservation/v1/diag/?x=1\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Date: *\r\n"
            "Content-Length: 61\r\n\r\n"
            "<a href=\"/conservation/v1/diag/?x=1\">Moved Permanently</a>.\n\n");

  harness::RawResponse head = exchange(get("/conservation/v1/diag?x=1", "HEAD"), true);
  // The 4 keeps the empty line that ends the header block. HEAD must match up to there, including
  // the length of a body it does not send.
  EXPECT_EQ(maskDate(head.raw), getAnswer.substr(0, getAnswer.find("\r\n\r\n") + 4));

  // For POST the redirect carries neither the HTML link nor a content type.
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
  // The path is decoded, cleaned and escaped again, but the query is not decoded: %41 stays as it
  // is. Raw high bytes in the query become lowercase escapes in Location, whereas the link keeps
  // them raw and turns the ampersand into an entity.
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
  // The double slash and the parent step reach the greeting unchanged, where a GET would be
  // redirected.
  harness::RawResponse r = exchange(get("/a//b/../c", "CONNECT"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello, \"/a//b/../c\"");
  // A host and port without a path match no route, not even the root.
  EXPECT_EQ(exchange(get("example.org:443", "CONNECT")).status, 404);
}

TEST_F(Server, HeadGetsTheSameFieldsAndNoBody) {
  // Gives a 3010-byte body, long enough to be chunked, so HEAD is compared for both kinds of
  // framing.
  const std::string longPath = pathOf(3001, 'h');
  for (const std::string& target : {std::string("/head"), longPath}) {
    harness::RawClient client(port_);
    // Both requests share one connection. If the HEAD answer carried a body, its bytes would be
    // read as the start of the second response and the parse would go wrong.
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
  // A path of 2040 bytes makes 2049 bytes of body, one more than is still sent with a length.
  for (Case c : {Case{2039, false}, Case{2040, true}, Case{20000, true}}) {
    const std::string target = pathOf(c.pathLength, 'p');
    harness::RawResponse r = exchange(get(target));
    // The client has already joined the chunks, so the same comparison serves both framings.
    EXPECT_EQ(r.body, "Hello, \"" + target + "\"");
    // Exactly one of the two framing fields may be present.
    EXPECT_EQ(r.field("Transfer-Encoding").has_value(), c.chunked) << c.pathLength;
    EXPECT_EQ(r.field("Content-Length").has_value(), !c.chunked) << c.pathLength;
  }
}

TEST_F(Server, Http10ClientsGetLengthOrClose) {
  {  // A short answer with a length, then the connection closes.
    harness::RawClient client(port_);
    client.send("GET /ten HTTP/1.0\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->field("Content-Length"), "13");
    EXPECT_EQ(r->body, "Hello, \"/ten\"");
    EXPECT_TRUE(client.peerClosed());
  }
  {  // Keep-alive when asked for.
    harness::RawClient client(port_);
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
    harness::RawClient client(port_);
    client.send("GET " + target + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r) << "no close after a body without a length";
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_FALSE(r->field("Content-Length"));
    EXPECT_FALSE(r->field("Transfer-Encoding"));
    EXPECT_EQ(r->body, "Hello, \"" + target + "\"");
  }
}

TEST_F(Server, PipelinedRequestsAreAnsweredInOrder) {
  harness::RawClient client(port_);
  // The whole batch is sent before anything is read, so the server finds later requests already
  // waiting behind the current one.
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += get("/p" + std::to_string(i));
  // Bodies are read away, whatever their framing.
  batch += "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
  batch +=
      "POST /chunks HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  batch += get("/last");
  client.send(batch);
  for (int i = 0; i < 20; ++i) {
    auto r = client.readResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "Hello, \"/p" + std::to_string(i) + "\"");
  }
  // If the server left a body unread, its bytes would be taken for the next request line and
  // /chunks or /last would not get its greeting.
  for (std::string_view path : {"/body", "/chunks", "/last"}) {
    auto r = client.readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, "Hello, \"" + std::string(path) + "\"");
  }
}

TEST_F(Server, ExpectContinueGetsAnInterimAnswer) {
  for (std::string_view expectation : {"100-continue", "100-Continue"}) {
    harness::RawClient client(port_);
    client.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: " +
                std::string(expectation) + "\r\n\r\n");
    auto interim = client.readResponse();
    ASSERT_TRUE(interim) << expectation;
    EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
    client.send("abc");
    auto r = client.readResponse();
    ASSERT_TRUE(r) << expectation;
    EXPECT_EQ(r->body, "Hello, \"/up\"");
  }
}

// A POST with these header fields (each ending in CRLF) and the empty line after them.
std::string post(std::string_view fields) {
  return "POST / HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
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
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", 400},
      {"invalid escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"cut escape", "GET /a% HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"target without path", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"coding without chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       400},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: t\r\n" + bigHeader + "\r\n", 431},
      // Framing that a proxy in front could read otherwise: refused, and nothing after it read.
      {"junk after chunked", post("Transfer-Encoding: chunked abc\r\n") + "0\r\n\r\n", 400},
      {"coding after chunked", post("Transfer-Encoding: chunked x, gzip\r\n") + "0\r\n\r\n", 400},
      {"folded junk", post("Transfer-Encoding: chunked\r\n  abc\r\n") + "0\r\n\r\n", 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n", 400},
      {"chunked in two fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 400},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n", 400},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;q=1\r\n") + "0\r\n\r\n", 400},
      {"empty coding list", post("Transfer-Encoding: \r\n"), 400},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n",
       501},
      {"unknown coding in a field of its own",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 501},
      {"unterminated quote in a chunk extension",
       post("Transfer-Encoding: chunked\r\n") + "5;a=\"x\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk line without an end",
       post("Transfer-Encoding: chunked\r\n") + "5;" + std::string(5000, 'a'), 400},
      {"chunk line over 4 KiB",
       post("Transfer-Encoding: chunked\r\n") + "5;" + std::string(5000, 'a') +
           "\r\nhello\r\n0\r\n\r\n",
       400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"Host with a letter in its port", "GET / HTTP/1.1\r\nHost: example.org:8o\r\n\r\n", 400},
      {"empty IP literal", "GET / HTTP/1.1\r\nHost: []\r\n\r\n", 400},
      {"HTTP/5.6", "GET / HTTP/5.6\r\nHost: t\r\n\r\n", 505},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
  };
  for (const Case& c : cases) {
    harness::RawClient client(port_);
    // A request follows each one: it must never be answered.
    client.send(c.request + get("/smuggled"));
    auto r = client.readResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->field("Connection"), "close") << c.name;
    // Stops at the first that stays open: each would wait for the close in vain.
    ASSERT_EQ(client.readUntilClose(), std::string()) << c.name;
  }
  // The server is unharmed.
  EXPECT_EQ(exchange(get("/still")).body, "Hello, \"/still\"");
}

// The request comes alone, whole or byte by byte, or after a request that is served: it must
// be answered without waiting for more.
TEST_F(Server, RequestLinesAreDecidedAsSoonAsTheyAreComplete) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / \r\n\r\n", 400},
      {"GET / XYZ\r\n\r\n", 400},
      {"GET / H\r\n\r\n", 400},
      {"GET / HTTP/5.6", 505},  // the line's end not yet sent
      {"GET / HTTP/5.6\r\nHost: t\r\n\r\n", 505},
      {"GET /higher HTTP/1.2\r\nHost: t\r\n\r\n", 200},
      {"GET /higher HTTP/1.9\r\nHost: t\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    struct Way {
      const char* name;
      harness::Pieces pieces;
      bool afterAServedOne;
    };
    for (const Way& way : {Way{"whole", {c.request}, false},
                           Way{"byte by byte", harness::inPiecesOf(c.request, 1), false},
                           Way{"after a served one", {get("/first") + c.request}, true}}) {
      harness::RawClient client(port_);
      for (const std::string& piece : way.pieces) client.send(piece);
      if (way.afterAServedOne) {
        auto first = client.readResponse();
        ASSERT_TRUE(first) << c.request;
        EXPECT_EQ(first->body, "Hello, \"/first\"");
      }
      auto r = client.readResponse();
      ASSERT_TRUE(r) << c.request << ", " << way.name;
      EXPECT_EQ(r->status, c.status) << c.request;
      if (c.status == 200) {
        // Answered as HTTP/1.1, and the connection stays open.
        EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r->body, "Hello, \"/higher\"");
        client.send(get("/again"));
        auto again = client.readResponse();
        ASSERT_TRUE(again) << c.request;
        EXPECT_EQ(again->body, "Hello, \"/again\"");
      } else {
        EXPECT_EQ(r->field("Connection"), "close") << c.request;
        EXPECT_EQ(client.readUntilClose(), "") << c.request;
      }
    }
  }
}

TEST_F(Server, WellFormedFramingAndHostsAreServedOnTheSameConnection) {
  struct Case {
    std::string name, request;
  };
  // The HTTP/1.0 row asks for keep-alive because its connection would otherwise close before
  // /next. The quoted extension value holds escaped quotes, which must not end it early.
  const Case cases[] = {
      {"HTTP/1.0 without Host", "GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"empty Host", "GET /ok HTTP/1.1\r\nHost:\r\n\r\n"},
      {"Host with a port", "GET /ok HTTP/1.1\r\nHost: example.org:8080\r\n\r\n"},
      {"IPv6 Host", "GET /ok HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
      {"chunked in any case",
       "POST /ok HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"},
      {"chunk extensions",
       "POST /ok HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;name=\"a \\\"quoted\\\" value\";flag\r\nabc\r\n0;last\r\n\r\n"},
      {"trailer fields",
       "POST /ok HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    harness::RawClient client(port_);
    // The second request tests the framing of the first: reading one byte too few or too many
    // would spoil its request line.
    client.send(c.request + get("/next"));
    auto first = client.readResponse();
    auto second = client.readResponse();
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_EQ(first->body, "Hello, \"/ok\"") << c.name;
    EXPECT_EQ(second->body, "Hello, \"/next\"") << c.name;
  }
}

TEST_F(Server, EmptyLinesBeforeARequestAreIgnored) {
  harness::RawClient client(port_);
  client.send("\r\n\n" + get("/a") + "\r\n\r\n" + get("/b") +
              "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello\r\n" + get("/d"));
  for (std::string_view path : {"/a", "/b", "/c", "/d"}) {
    auto r = client.readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "Hello, \"" + std::string(path) + "\"");
  }
  // A line end split across two sends.
  client.send("\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string rest = "\n";
  client.send(rest.append(get("/e")));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hello, \"/e\"");
}

TEST_F(Server, TheHeaderBlockIsBoundedAt64KiBHoweverItArrives) {
  const std::size_t limit = 64 * 1024;
  const std::string atLimit = harness::headerBlockOf(limit);
  // The first byte past the limit, of a block that has not ended yet, is enough for the answer.
  const std::string pastLimit = harness::headerBlockOf(limit + 100).substr(0, limit + 1);
  std::string oneBigField = "GET /fields HTTP/1.1\r\nHost: t\r\nX-Big: ";
  oneBigField.append(60 * 1024, 'b').append("\r\n\r\n");
  struct Case {
    std::string name;
    harness::Pieces pieces;
    int status;
  };
  const Case cases[] = {
      {"one big field", {oneBigField}, 200},
      {"ordinary fields up to the limit", {atLimit}, 200},
      {"up to the limit, straddling field lines", harness::straddlingLines(atLimit), 200},
      {"ordinary fields past the limit", {harness::headerBlockOf(limit + 1)}, 431},
      {"past the limit, straddling field lines", harness::straddlingLines(pastLimit), 431},
      {"past the limit, byte by byte", harness::inPiecesOf(pastLimit, 1), 431},
      {"past the limit, in 16 KiB pieces", harness::inPiecesOf(pastLimit, 16 * 1024), 431},
  };
  for (const Case& c : cases) {
    harness::RawClient client(port_);
    for (const std::string& piece : c.pieces) client.send(piece);
    auto r = client.readResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "Hello, \"/fields\"") << c.name;
    } else {
      EXPECT_EQ(r->field("Connection"), "close") << c.name;
      EXPECT_EQ(client.readUntilClose(), "") << c.name;
    }
  }
}

// The drain after a refused request races a 1 s timer against the client's close. With the
// service stopped past that second, the timer's expiry and the close arrive in one pass of the
// loop; the connection must end cleanly (a sanitized build sees any use after free).
TEST_F(Server, AClosingDrainRacingItsTimerEndsCleanly) {
  // Held by pointer because a client cannot be copied or moved, and so that all of them can be
  // closed at one moment.
  std::vector<std::unique_ptr<harness::RawClient>> refused;
  for (int i = 0; i < 30; ++i) {
    refused.push_back(std::make_unique<harness::RawClient>(port_));
    refused.back()->send("NOT A REQUEST\r\n\r\n");
  }
  // Reading each refusal first makes sure that the server has answered and gone on to closing
  // before it is stopped.
  for (auto& client : refused) ASSERT_TRUE(client->readResponse()) << "the refusal";
  // No assertion may end the test between this and SIGCONT, or the shared service would stay
  // stopped for later tests.
  service_->signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  refused.clear();  // the clients close while the service cannot run
  // With the 200 ms before it, the stop lasts about 1.6 s, well past the one-second timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1400));
  service_->signal(SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A zero wait polls once; an empty result means that the service is still running.
  EXPECT_FALSE(service_->waitExit(std::chrono::milliseconds(0))) << service_->standardError();
  EXPECT_EQ(exchange(get("/after")).body, "Hello, \"/after\"");
}

// The output files belong to the shared process, so this also covers what it printed during the
// tests that ran earlier.
TEST_F(Server, PrintsNothing) {
  exchange(get("/quiet"));
  EXPECT_EQ(service_->standardOutput(), "");
  EXPECT_EQ(service_->standardError(), "");
}

TEST(ServerStartUp, ExitsWithTheFatalLineWhenThePortIsTaken) {
  const unsigned short port = harness::freePort();
  // Declared before the service and so destroyed after it: the port stays taken for the child's
  // whole life.
  harness::PortHolder holder(port);
  ASSERT_TRUE(holder.bound());
  harness::ServiceProcess service(CONSERVATION_BINARY, {.port = port});
  // A timeout gives an empty optional, which also differs from 1, so a service that keeps running
  // fails here.
  EXPECT_EQ(service.waitExit(std::chrono::seconds(10)), 1);
  EXPECT_EQ(service.standardOutput(), "");
  // The whole output must match, and the dot does not match a line end, so exactly one line is
  // allowed. Case is ignored because the system words the message.
  EXPECT_TRUE(std::regex_match(service.standardError(),
                               std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} .*"
                                          "address already in use\n",
                                          std::regex::icase)))
      << service.standardError();
}

TEST(ServerStartUp, MalformedSettingsAndTooFewDescriptorsEndWithTheFatalLine) {
  struct Case {
    std::string name;
    harness::SpawnOptions options;
    std::string error;  // a regular expression for the text after the date and time
  };
  const Case cases[] = {
      {"port", {.env = {"PORT=80a"}}, "PORT=\"80a\": want a decimal port from 1 to 65535"},
      {"port zero", {.env = {"PORT=0"}}, "PORT=\"0\": .*"},
      {"address",
       {.env = {"CONSERVATION_GBIF_URL=ftp://x/"}},
       "CONSERVATION_GBIF_URL=\"ftp://x/\": .*"},
      {"CA file", {.env = {"CONSERVATION_CA_BUNDLE=/nowhere.pem"}}, "CONSERVATION_CA_BUNDLE=.*"},
      {"event loops",
       {.env = {"CONSERVATION_EVENT_LOOPS=0"}},
       "CONSERVATION_EVENT_LOOPS=\"0\": want a whole number of event loops from 1 to 1024"},
      {"connection cap",
       {.env = {"CONSERVATION_MAX_CONNECTIONS=0"}},
       "CONSERVATION_MAX_CONNECTIONS=\"0\": want a number of connections from 1 to 1073741824"},
      {"time limit",
       {.env = {"CONSERVATION_SEND_TIMEOUT_SECONDS=1m"}},
       "CONSERVATION_SEND_TIMEOUT_SECONDS=\"1m\": want a whole number of seconds .*"},
      // Each event loop and its upstream client need a few descriptors: far too few here. With
      // few loops (few CPUs) the loops are made and the listener finds none left.
      {"descriptors",
       {.maxOpenFiles = 12, .port = harness::freePort()},
       "(serve: .*|listen tcp :[0-9]+: socket: Too many open files)"},
  };
  for (const Case& c : cases) {
    harness::ServiceProcess service(CONSERVATION_BINARY, c.options);
    EXPECT_EQ(service.waitExit(std::chrono::seconds(10)), 1) << c.name;
    EXPECT_EQ(service.standardOutput(), "") << c.name;
    EXPECT_TRUE(
        std::regex_match(service.standardError(),
                         std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + c.error + "\n")))
        << c.name << ": " << service.standardError();
  }
}

// The waits that the accept-error lines of `log` name, in order ("5ms", "10ms", ...).
std::vector<std::string> acceptWaits(const std::string& log) {
  static const std::regex line(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: Accept error: [^\n]+; retrying in (\\w+)\n");
  std::vector<std::string> waits;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    waits.push_back((*it)[1]);
  }
  return waits;
}

// A peer that churns connections at the cap (opens one, closes another, as soon as each is taken)
// makes one failed accept for each connection the service takes; the warning still goes out at
// most once a second, and names the failures held back.
TEST(AcceptErrors, APeerChurningAtTheCapGetsOneLineASecond) {
  const unsigned short port = harness::freePort();
  harness::ServiceProcess service(
      CONSERVATION_BINARY,
      {.env = {"CONSERVATION_MAX_CONNECTIONS=1", "CONSERVATION_EVENT_LOOPS=1"}, .port = port});
  ASSERT_TRUE(service.waitListening(port)) << service.standardError();
  auto held = std::make_unique<harness::RawClient>(port);
  held->send(get("/churn"));
  ASSERT_TRUE(held->readResponse());
  int churned = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
    auto next = std::make_unique<harness::RawClient>(port);
    next->send(get("/churn"));
    held.reset();
    auto answer = next->readResponse();
    ASSERT_TRUE(answer) << churned;
    ASSERT_EQ(answer->body, "Hello, \"/churn\"");
    held = std::move(next);
    ++churned;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string log = service.standardError();
  const std::vector<std::string> waits = acceptWaits(log);
  EXPECT_GE(churned, 50) << "the churn was too slow to show anything";
  EXPECT_GE(waits.size(), 1u) << log;
  EXPECT_LE(waits.size(), static_cast<std::size_t>(seconds) + 1) << churned << " churned: " << log;
  EXPECT_NE(log.find("http: Accept error: Too many open connections (at most 1), and "),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("more since the last line; retrying in \\d+m?s\n")))
      << log;
}

// The service on two CPUs: one loop for each unless the setting says otherwise, and each loop
// kept to one CPU only when the two match. The other threads (signals, log writers) are the same
// in every run, so the loops show as differences in the thread count.
TEST(EventLoops, FollowTheSettingAndKeepToACpuOnlyWithOneEach) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool refuseAffinity;
    int loops, pinned;
  };
  const Case cases[] = {
      {"one", {"CONSERVATION_EVENT_LOOPS=1"}, false, 1, 0},
      {"one per CPU", {}, false, 2, 2},
      {"more than the CPUs", {"CONSERVATION_EVENT_LOOPS=3"}, false, 3, 0},
      {"pinning refused", {}, true, 2, 0},
  };
  int helpers = -1;
  for (const Case& c : cases) {
    const unsigned short port = harness::freePort();
    harness::ServiceProcess service(
        CONSERVATION_BINARY,
        {.env = c.env, .port = port, .cpus = 2, .refuseAffinity = c.refuseAffinity});
    ASSERT_TRUE(service.waitListening(port)) << c.name << ": " << service.standardError();
    // Answered once every loop has started and kept to its CPU.
    harness::RawClient client(port);
    client.send(get("/loops"));
    auto greeting = client.readResponse();
    ASSERT_TRUE(greeting) << c.name;
    EXPECT_EQ(greeting->body, "Hello, \"/loops\"") << c.name;
    const harness::ThreadCpus threads = harness::threadCpus(service.pid());
    if (helpers < 0) helpers = threads.threads - c.loops;
    EXPECT_EQ(threads.threads - helpers, c.loops) << c.name;
    EXPECT_EQ(threads.singleCpu, c.pinned) << c.name;
    const std::string refusal =
        "http: cannot keep each event loop to one CPU: sched_setaffinity: Operation not "
        "permitted; the loops run unpinned\n";
    if (c.refuseAffinity) {
      // The line goes out through the standard-error writer, a moment after it was made.
      harness::eventually([&] { return !service.standardError().empty(); });
      EXPECT_TRUE(
          std::regex_match(service.standardError(),
                           std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + refusal)))
          << service.standardError();
    } else {
      EXPECT_EQ(service.standardError(), "") << c.name;
    }
  }
}

TEST(ServerStartUp, BacksOffWhenOutOfFileDescriptorsAndRecovers) {
  // Every event loop holds a few descriptors of its own; the rest goes quickly once the cap on
  // connections is set past what the limit allows.
  const unsigned short port = harness::freePort();
  harness::ServiceProcess service(
      CONSERVATION_BINARY,
      {.env = {"CONSERVATION_MAX_CONNECTIONS=100000"}, .maxOpenFiles = 256, .port = port});
  ASSERT_TRUE(service.waitListening(port)) << service.standardError();
  // Twice: the connections accepted after the first time start the back-off over.
  for (int episode = 1; episode <= 2; ++episode) {
    const std::size_t logged = service.standardError().size();
    auto waits = [&] { return acceptWaits(service.standardError().substr(logged)); };
    {
      std::vector<std::unique_ptr<harness::RawClient>> crowd;
      for (int i = 0; i < 300; ++i) crowd.push_back(std::make_unique<harness::RawClient>(port));
      // The wait doubles from 5 ms after each failure in a row; the lines, at most one a second,
      // show it grown by the second.
      ASSERT_TRUE(harness::eventually([&] { return waits().size() >= 2; }))
          << episode << ": " << service.standardError();
      const std::vector<std::string> seen = waits();
      EXPECT_EQ(seen.front(), "5ms") << episode << ": " << service.standardError();
      EXPECT_NE(seen[1], "5ms") << episode << ": " << service.standardError();
      EXPECT_NE(service.standardError().find("http: Accept error: Too many open files", logged),
                std::string::npos)
          << episode << ": " << service.standardError();
      // The connections accepted before the descriptors ran out are still served.
      crowd.front()->send(get("/held"));
      auto held = crowd.front()->readResponse();
      ASSERT_TRUE(held) << episode;
      EXPECT_EQ(held->body, "Hello, \"/held\"");
    }
    // Once the crowd has gone, connections are accepted again.
    std::string body;
    for (int attempt = 0; attempt < 50 && body.empty(); ++attempt) {
      harness::RawClient client(port, std::chrono::seconds(2));
      client.send(get("/back"));
      if (auto r = client.readResponse()) body = r->body;
    }
    ASSERT_EQ(body, "Hello, \"/back\"") << episode;
  }
}

}  // namespace

// One Get against each kind of answer the mock upstream can give.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/mock_upstream.hpp"
#include "tests/upstream/fetch.hpp"
#include "upstream/client.hpp"
#include "upstream/get.hpp"

namespace {

using upstream_test::fetchNow;
using upstream_test::field;

class GetTest : public ::testing::Test {
 protected:
  mock::MockUpstream upstream{mock::MockOptions{.certDir = ""}};
  boost::asio::io_context io;
  upstream::Client client{io};
};

struct AnswerCase {
  const char* target;   // after the mock's base address
  long status;          // 0: no response handed over
  const char* error;    // "": none; else the text after "Get <address>: ", or "*" for any
  const char* bodyHas;  // "": the body is empty
};

constexpr AnswerCase kAnswerCases[] = {
    {"rest/v2/alpha/NO", 200, "", R"("alpha2Code":"NO")"},
    {"rest/v2/alpha/XX", 404, "", R"({"status":404,"message":"Not Found"})"},
    {"v1/species/5231190/name", 200, "", R"("bracketYear":"1758")"},
    {"v1/species/fault-500", 500, "", "<h1>Internal Server Error</h1>"},
    {"v1/species/fault-reset", 0, "*", ""},
    {"v1/species/fault-empty", 200, "", ""},
    // Decoded: the gzip bytes would not hold the text.
    {"rest/v2/alpha/fault-gzip", 200, "", R"("alpha2Code":"NO")"},
    {"v1/species/fault-slow", 200, "", R"("speciesKey":5231190)"},
    {"rest/v2/alpha/fault-redirect-1", 200, "", R"("alpha2Code":"NO")"},
    {"rest/v2/alpha/fault-redirect-9", 200, "", R"("alpha2Code":"NO")"},
    {"rest/v2/alpha/fault-redirect-1-301", 200, "", R"("alpha2Code":"NO")"},
    {"rest/v2/alpha/fault-redirect-1-303", 200, "", R"("alpha2Code":"NO")"},
    {"rest/v2/alpha/fault-redirect-1-307", 200, "", R"("alpha2Code":"NO")"},
    {"rest/v2/alpha/fault-redirect-1-308", 200, "", R"("alpha2Code":"NO")"},
    {"rest/v2/alpha/fault-redirect-2-lower", 200, "", R"("alpha2Code":"NO")"},  // "location:"
    {"v1/species/fault-nolocation-301", 0, "301 response missing Location header", ""},
    {"v1/species/fault-nolocation-302", 0, "302 response missing Location header", ""},
    {"v1/species/fault-nolocation-303", 0, "303 response missing Location header", ""},
    {"v1/species/fault-nolocation-307", 307, "", ""},
    {"v1/species/fault-nolocation-308", 308, "", ""},
};

TEST_F(GetTest, HandsOverEachKindOfAnswer) {
  for (const AnswerCase& c : kAnswerCases) {
    SCOPED_TRACE(c.target);
    std::string url = upstream.httpBase() + c.target;
    auto fetched = fetchNow(io, client, url);
    ASSERT_TRUE(fetched);
    std::string error = c.error;
    if (error.empty()) {
      EXPECT_FALSE(fetched->error) << *fetched->error;
    } else if (error == "*") {
      ASSERT_TRUE(fetched->error);
      EXPECT_TRUE(fetched->error->starts_with("Get " + url + ": ")) << *fetched->error;
      EXPECT_GT(fetched->error->size(), url.size() + 6);
    } else {
      EXPECT_EQ(fetched->error, "Get " + url + ": " + error);
    }
    EXPECT_EQ(fetched->response ? fetched->response->status : 0, c.status);
    if (*c.bodyHas == '\0') {
      EXPECT_EQ(fetched->body, "");
    } else {
      EXPECT_NE(fetched->body.find(c.bodyHas), std::string::npos) << fetched->body;
    }
  }
}

TEST_F(GetTest, GzipBodiesAreDecodedAndOthersPassUntouched) {
  auto plain = fetchNow(io, client, upstream.httpBase() + "rest/v2/alpha/NO");
  ASSERT_TRUE(plain && plain->response);
  enum Body { whole, damaged, gzipBytes };
  struct Case {
    const char* fault;
    Body body;
  };
  const Case cases[] = {
      {"gzip", whole},
      {"gzip-x", whole},
      {"gzip-lower", whole},           // "content-encoding: gzip", as HTTP/2 has it
      {"gzip-corrupt", damaged},       // what decoded before the damage, then a read error
      {"gzip-cut", damaged},           // half a stream in a complete answer
      {"gzip-unlabelled", gzipBytes},  // no Content-Encoding: the bytes as they came
      // Endless bytes after the stream: the body ends with the stream, whole.
      {"gzip-tail", whole},
      {"gzip-tail-joined", whole},
      {"br", whole},  // a coding not asked for is not decoded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto fetched = fetchNow(io, client, upstream.httpBase() + "rest/v2/alpha/fault-" + c.fault);
    ASSERT_TRUE(fetched && fetched->response);
    EXPECT_FALSE(fetched->error);
    EXPECT_EQ(fetched->body == plain->body, c.body == whole) << fetched->body;
    EXPECT_EQ(fetched->cutShort, c.body == damaged);
    EXPECT_EQ(fetched->body.starts_with("\x1f\x8b"), c.body == gzipBytes);
  }
}

TEST_F(GetTest, ResponseHoldsTheStatusLineAndFieldsAsReceived) {
  auto fetched = fetchNow(io, client, upstream.httpBase() + "rest/v2/alpha/fault-gzip");
  ASSERT_TRUE(fetched && fetched->response);
  const upstream::Response& response = *fetched->response;
  EXPECT_EQ(response.protocol, "HTTP/1.1");
  EXPECT_EQ(response.reason, "OK");
  EXPECT_FALSE(response.bodyClosed);
  EXPECT_EQ(response.fields.front(),
            std::make_pair(std::string("Content-Type"), std::string("application/json")));
  EXPECT_EQ(field(response, "content-encoding"), "gzip");
}

TEST_F(GetTest, TruncatedBodyIsNoFailureAndKeepsWhatArrived) {
  auto whole = fetchNow(io, client, upstream.httpBase() + "v1/species/5231190");
  auto cut = fetchNow(io, client, upstream.httpBase() + "v1/species/fault-truncate");
  ASSERT_TRUE(whole && cut && cut->response);
  EXPECT_FALSE(cut->error);
  EXPECT_EQ(field(*cut->response, "Content-Length"), std::to_string(whole->body.size()));
  EXPECT_EQ(cut->body, whole->body.substr(0, whole->body.size() / 2));
}

TEST_F(GetTest, FollowsNineRedirectsAndStopsAtTheTenth) {
  std::string base = upstream.httpBase();
  auto nine = fetchNow(io, client, base + "rest/v2/alpha/fault-redirect-9");
  ASSERT_TRUE(nine);
  EXPECT_FALSE(nine->error);
  std::vector<std::string> targets = upstream.targets();
  ASSERT_EQ(targets.size(), 10u);
  EXPECT_EQ(targets[1], "/rest/v2/alpha/fault-redirect-8");
  EXPECT_EQ(targets[9], "/rest/v2/alpha/NO");

  auto ten = fetchNow(io, client, base + "rest/v2/alpha/fault-redirect-10");
  ASSERT_TRUE(ten && ten->response);
  // The refused target as its Location field gave it: relative, not resolved.
  EXPECT_EQ(ten->error, "Get /rest/v2/alpha/NO: stopped after 10 redirects");
  EXPECT_EQ(ten->response->status, 302);
  EXPECT_EQ(field(*ten->response, "Location"), "/rest/v2/alpha/NO");
  EXPECT_TRUE(ten->response->bodyClosed);
  EXPECT_EQ(upstream.targets().size(), 20u);  // ten requests: the refused one is not made
}

TEST_F(GetTest, StreamsALargeGzipBodyInPieces) {
  auto fetched =
      fetchNow(io, client, upstream.httpBase() + "v1/occurrence/search?country=NO&limit=300");
  ASSERT_TRUE(fetched && fetched->response);
  EXPECT_EQ(field(*fetched->response, "Content-Encoding"), "gzip");
  EXPECT_GT(fetched->body.size(), 1'000'000u);
  EXPECT_GT(fetched->chunks, 10);
  EXPECT_TRUE(fetched->body.starts_with(R"({"offset":0,"limit":300,)"));
  EXPECT_TRUE(fetched->body.ends_with(R"(],"facets":[]})"));
  std::size_t records = 0;
  for (std::size_t at = 0; (at = fetched->body.find("\"speciesKey\":", at)) != std::string::npos;
       ++at) {
    ++records;
  }
  EXPECT_EQ(records, 300u);
}

TEST_F(GetTest, SendsTheTargetAsGivenAndAsksForGzip) {
  // Escapes and dot segments reach the server untouched.
  std::string target = "/rest/v2/alpha/%2E%2E?x=%3F%23%20&y=3%26x";
  auto fetched = fetchNow(io, client, upstream.httpBase() + target.substr(1));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(upstream.targets(), std::vector<std::string>{target});
  auto search = fetchNow(io, client, upstream.httpBase() + "v1/occurrence/search?limit=1");
  ASSERT_TRUE(search && search->response);
  EXPECT_EQ(field(*search->response, "Content-Encoding"), "gzip");  // sent only when asked
}

TEST_F(GetTest, EmptySinkReadsTheBodyAway) {
  auto run = [&]() -> boost::asio::awaitable<bool> {
    upstream::Get get(client, upstream.httpBase() + "v1/occurrence/search?limit=300");
    co_await get.head();
    co_await get.body();
    co_return get.error() == nullptr&& get.response()->status == 200;
  };
  EXPECT_EQ(upstream_test::runFor(io, run()), true);
}

}  // namespace

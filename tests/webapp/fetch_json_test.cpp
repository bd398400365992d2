// fetchJSON against the mock upstream, in process: what each kind of answer leaves in the
// record, which of the caller's actions run, and the lines printed.
#include "webapp/upstream.hpp"

#include <chrono>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/harness/stdout_capture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "webapp/lookup_context.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const webapp::CntrInfo kNorway{"https://flagcdn.com/no.svg", "Norway", "NO"};

struct Outcome {
  webapp::CntrInfo record;
  std::optional<long> status;  // of the response afterRequest was given; nullopt for none
  int afterRequestCalls = 0;
  int afterReadCalls = 0;
  std::string printed;
};

asio::awaitable<void> fetchCountry(webapp::LookupContext& loop, std::shared_ptr<Outcome> outcome,
                                   std::string address) {
  // Named, not temporaries: see fetchJSON about lambdas that own something.
  auto afterRequest = [outcome](const upstream::Response* response) {
    ++outcome->afterRequestCalls;
    if (response) outcome->status = response->status;
  };
  auto afterRead = [outcome](const webapp::CntrInfo&) { ++outcome->afterReadCalls; };
  outcome->record = co_await webapp::fetchJSON<webapp::CntrInfo>(
      loop, webapp::kRestCountries, std::move(address), afterRequest, afterRead);
}

class FetchJson : public ::testing::Test {
 protected:
  mock::MockUpstream upstream_{mock::MockOptions{.certDir = ""}};
  asio::io_context io_;
  webapp::LookupContext loop_{io_, {}};

  // Runs fetchJSON for `address` until it returns, or until `limit` has passed.
  std::optional<Outcome> fetch(const std::string& address, std::chrono::milliseconds limit = 10s) {
    // Shared with the coroutine, which may outlive this call when it is not done in time.
    auto outcome = std::make_shared<Outcome>();
    auto done = std::make_shared<bool>(false);
    harness::StdoutCapture out;
    asio::co_spawn(io_, fetchCountry(loop_, outcome, address),
                   [done](std::exception_ptr) { *done = true; });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    io_.restart();
    outcome->printed = out.text();
    if (!*done) return std::nullopt;
    return *outcome;
  }

  std::string country(const std::string& code) {
    return upstream_.httpBase() + "rest/v2/alpha/" + code;
  }
};

TEST_F(FetchJson, AnswersOfAnyStatusAreReadWithoutAFailureLine) {
  struct Case {
    std::string code;
    webapp::CntrInfo record;
    long status;
  };
  const Case cases[] = {
      {"NO", kNorway, 200},
      {"fault-gzip", kNorway, 200},
      {"fault-slow", kNorway, 200},
      {"fault-redirect-9", kNorway, 200},
      {"XX", {}, 404},
      {"fault-500", {}, 500},
      {"fault-empty", {}, 200},
      {"fault-truncate", {}, 200},  // cut-off JSON stores nothing
      {"fault-nolocation-307", {}, 307},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::optional<Outcome> o = fetch(country(c.code));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->record, c.record);
    EXPECT_EQ(o->status, c.status);
    EXPECT_EQ(o->afterRequestCalls, 1);
    EXPECT_EQ(o->afterReadCalls, 1);
    EXPECT_EQ(o->printed, "");
  }
}

TEST_F(FetchJson, FailedRequestsPrintTheFailureLineAndGiveTheZeroRecord) {
  struct Case {
    std::string address;
    std::optional<long> status;  // what afterRequest is shown
    std::string line;            // a pattern for the whole output
  };
  const std::string refused = "http://127.0.0.1:1/rest/v2/alpha/NO";
  const Case cases[] = {
      {country("fault-reset"), std::nullopt,
       "Error:we have a problem Get " + country("fault-reset") + ": [^\n]+\n"},
      {country("fault-nolocation-301"), std::nullopt,
       "Error:we have a problem Get " + country("fault-nolocation-301") +
           ": 301 response missing Location header\n"},
      {country("fault-nolocation-303"), std::nullopt,
       "Error:we have a problem Get " + country("fault-nolocation-303") +
           ": 303 response missing Location header\n"},
      // The last redirect answer is shown; the failure names the target it refused.
      {country("fault-redirect-10"), 302,
       "Error:we have a problem Get /rest/v2/alpha/NO: stopped after 10 redirects\n"},
      {refused, std::nullopt, "Error:we have a problem Get " + refused + ": [^\n]+\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::optional<Outcome> o = fetch(c.address);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->record, webapp::CntrInfo{});
    EXPECT_EQ(o->status, c.status);
    EXPECT_EQ(o->afterRequestCalls, 1);
    EXPECT_EQ(o->afterReadCalls, 0);
    EXPECT_TRUE(std::regex_match(o->printed, std::regex(c.line))) << o->printed;
  }
}

TEST_F(FetchJson, AnAnswerThatNeverComesIsWaitedFor) {
  const std::string address = country("fault-hang");
  EXPECT_FALSE(fetch(address, 500ms));  // still waiting: there is no time limit
  // It ends only when the upstream goes away, as a failed request.
  upstream_.stop();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  harness::StdoutCapture out;
  while (out.text().empty() && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_until(deadline);
  }
  EXPECT_TRUE(out.text().starts_with("Error:we have a problem Get " + address + ": "))
      << out.text();
}

TEST(ResponseRendering, StatusLineOrNil) {
  upstream::Response ok{
      .protocol = "HTTP/1.1", .status = 200, .reason = "OK", .fields = {}, .bodyClosed = false};
  upstream::Response h2{
      .protocol = "HTTP/2", .status = 404, .reason = "", .fields = {}, .bodyClosed = false};
  // The status line is the upstream's own text: its control characters are escaped.
  upstream::Response forged{.protocol = "HTTP/1.1",
                            .status = 200,
                            .reason = "OK\r\nThis is our response HTTP/1.1 500\x1b[2J",
                            .fields = {},
                            .bodyClosed = false};
  EXPECT_EQ(webapp::renderResponse(&ok), "HTTP/1.1 200 OK");
  EXPECT_EQ(webapp::renderResponse(&h2), "HTTP/2 404");
  EXPECT_EQ(webapp::renderResponse(nullptr), "<nil>");
  EXPECT_EQ(webapp::renderResponse(&forged),
            "HTTP/1.1 200 OK\\u000d\\u000aThis is our response HTTP/1.1 500\\u001b[2J");
}

// A failure names the address that failed, for the redirect limit a Location as it came, and
// a cause that may quote the upstream: it stays one line whatever they hold.
TEST(FailureLine, StaysOneLine) {
  harness::StdoutCapture out;
  webapp::printFailure(
      "Get /rest/v2/alpha/NO\nError:we have a problem Get /x: stopped after 10 redirects");
  EXPECT_EQ(out.text(),
            "Error:we have a problem Get /rest/v2/alpha/NO\\u000aError:we have a problem Get /x: "
            "stopped after 10 redirects\n");
}

}  // namespace

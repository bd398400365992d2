// The access log's lines: a request's line with each upstream call's own figures, and the time
// stamps, RFC 3339 in UTC with milliseconds, the second formatted again whenever it changes
// (the formatted second is kept between lines).
#include "main/access_lines.hpp"

#include <gtest/gtest.h>

namespace {

// Each upstream call has its own status, failure, duration and cache members, apart from the
// request's: a figure of the request in a call's place (or the other way round) shows here.
TEST(AccessLines, ARequestLineHoldsEachUpstreamCallsOwnFigures) {
  using namespace std::chrono;
  const http::Trace trace{.id = "72c5b854d2a21e66",
                          .upstream = {
                              // service, status, failure, duration, cache
                              {"restcountries", 200, "", microseconds{611}, ""},
                              {"gbif", 200, "read", microseconds{530}, ""},
                              {"gbif", 0, "connect", microseconds{7}, ""},
                              {"gbif", 404, "", microseconds{2}, "hit"},
                          }};
  const http::AccessRecord record{
      .time = sys_days{year{2026} / 12 / 20} + hours{15} + minutes{15} + milliseconds{25459},
      .remoteAddress = "127.0.0.1",
      .remotePort = 54436,
      .method = "GET",
      .target = "/conservation/v1/country/NO&limit=3",
      .version = 11,
      .status = 200,
      .bodyBytes = 267,
      .duration = microseconds{1339},
      .trace = trace,
  };
  EXPECT_EQ(
      conservation::requestLine(record),
      R"({"time":"2026-12-20T15:15:25.459Z","remote_addr":"127.0.0.1","remote_port":54436,)"
      R"("method":"GET","target":"/conservation/v1/country/NO&limit=3","protocol":"HTTP/1.1",)"
      R"("status":200,"body_bytes":267,"duration_us":1339,"request_id":"72c5b854d2a21e66",)"
      R"("upstream":[{"service":"restcountries","status":200,"duration_us":611},)"
      R"({"service":"gbif","status":200,"failure":"read","duration_us":530},)"
      R"({"service":"gbif","failure":"connect","duration_us":7},)"
      R"({"service":"gbif","status":404,"duration_us":2,"cache":"hit"}]})"
      "\n");
}

TEST(AccessLines, TimesAreRfc3339UtcWithMilliseconds) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 12 / 20} + hours{14} + minutes{58} + seconds{45};
  struct Case {
    conservation::WallTime time;
    const char* text;
  };
  const Case cases[] = {
      {base + milliseconds{5}, "2026-12-20T14:58:45.005Z"},
      {base + milliseconds{999} + microseconds{999}, "2026-12-20T14:58:45.999Z"},
      {base + seconds{1}, "2026-12-20T14:58:46.000Z"},
      {base + milliseconds{120}, "2026-12-20T14:58:45.120Z"},  // back to a second seen before
      {sys_days{year{2027} / 1 / 1} - milliseconds{1}, "2026-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    conservation::appendTime(out, c.time);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace

// The access log's time stamps: RFC 3339 in UTC with milliseconds, the second formatted again
// whenever it changes (the formatted second is kept between lines).
#include "main/access_lines.hpp"

#include <gtest/gtest.h>

namespace {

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

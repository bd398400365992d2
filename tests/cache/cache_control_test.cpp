// How long an answer may be kept, from its Cache-Control fields.
#include "cache/cache_control.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

TEST(CacheControl, DecidesHowLongAnAnswerIsKept) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    long kept;  // seconds, with a TTL of 60
  };
  const Case cases[] = {
      {{}, 60},
      {{{"Content-Type", "application/json"}}, 60},
      {{{"Cache-Control", "public"}}, 60},
      {{{"Cache-Control", "no-store"}}, 0},
      {{{"cache-control", "No-Cache"}}, 0},
      {{{"Cache-Control", "private"}}, 0},
      {{{"Cache-Control", "private=\"Set-Cookie\""}}, 0},
      {{{"Cache-Control", "no-cache=\"Set-Cookie, Vary\", max-age=30"}}, 0},
      {{{"Cache-Control", "max-age=30"}}, 30},
      {{{"Cache-Control", "public, max-age=\"45\""}}, 45},
      {{{"Cache-Control", " max-age = 10 "}}, 10},
      {{{"Cache-Control", "max-age=600"}}, 60},  // shortens, never lengthens
      {{{"Cache-Control", "max-age=0"}}, 0},
      {{{"Cache-Control", "max-age=soon"}}, 0},  // not a number: stale at once
      {{{"Cache-Control", "max-age"}}, 0},
      {{{"Cache-Control", "max-age=99999999999999999999999"}}, 60},
      {{{"Cache-Control", "max-age=20, max-age=5"}}, 20},  // the first one counts
      // Fields add up; a quoted comma does not end a directive.
      {{{"Cache-Control", "max-age=20"}, {"Cache-Control", "no-store"}}, 0},
      {{{"Cache-Control", "x=\"a, no-store\", max-age=15"}}, 15},
      {{{"Cache-Control", "x=\"a\\\", no-store\""}}, 60},
      {{{"Pragma", "no-cache"}}, 60},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.fields) shown += name + ": " + value + "; ";
    EXPECT_EQ(cache::keepFor(c.fields, seconds(60)), seconds(c.kept)) << shown;
  }
}

}  // namespace

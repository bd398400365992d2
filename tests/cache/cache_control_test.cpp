// How long an answer may be kept, may stand in for a failed request and is refreshed ahead, from
// its Cache-Control fields.
#include "cache/cache_control.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string shown(const Fields& fields) {
  std::string text;
  for (const auto& [name, value] : fields) text += name + ": " + value + "; ";
  return text;
}

TEST(CacheControl, DecidesHowLongAnAnswerIsKept) {
  struct Case {
    Fields fields;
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
    EXPECT_EQ(cache::lifetimes(c.fields, {.fresh = seconds(60)}).fresh, seconds(c.kept))
        << shown(c.fields);
    // The other two settings change nothing of it.
    EXPECT_EQ(cache::lifetimes(c.fields, {seconds(60), seconds(300), seconds(10)}).fresh,
              seconds(c.kept))
        << shown(c.fields);
  }
}

// With a TTL of 60 s, stale-if-error at 300 s and refresh ahead at 10 s.
TEST(CacheControl, DecidesHowLongAnAnswerStandsInAndWhenItIsRefreshed) {
  struct Case {
    Fields fields;
    long fresh, staleIfError, refreshAhead;
  };
  const Case cases[] = {
      {{}, 60, 300, 10},
      {{{"Cache-Control", "public, max-age=30"}}, 30, 300, 10},
      // Not kept: nothing to stand in or refresh.
      {{{"Cache-Control", "no-store, stale-if-error=600"}}, 0, 0, 0},
      {{{"Cache-Control", "no-cache"}}, 0, 0, 0},
      {{{"Cache-Control", "private, stale-while-revalidate=5"}}, 0, 0, 0},
      // Kept, but only while fresh.
      {{{"Cache-Control", "must-revalidate"}}, 60, 0, 0},
      {{{"Cache-Control", "Must-Revalidate, stale-if-error=30"}}, 60, 0, 0},
      {{{"Cache-Control", "max-age=30"}, {"Cache-Control", "proxy-revalidate"}}, 30, 0, 0},
      // Shortened, never lengthened.
      {{{"Cache-Control", "stale-if-error=30"}}, 60, 30, 10},
      {{{"Cache-Control", "stale-if-error=3000"}}, 60, 300, 10},
      {{{"Cache-Control", "stale-while-revalidate=4"}}, 60, 300, 4},
      {{{"Cache-Control", "stale-while-revalidate=\"40\", stale-if-error=\"7\""}}, 60, 7, 10},
      {{{"Cache-Control", "stale-if-error=0"}}, 60, 0, 10},
      // A value that is not a number, or none, turns it off; the first one counts.
      {{{"Cache-Control", "stale-if-error=later"}}, 60, 0, 10},
      {{{"Cache-Control", "stale-while-revalidate"}}, 60, 300, 0},
      {{{"Cache-Control", "stale-if-error=5, stale-if-error=50"}}, 60, 5, 10},
      // Refreshed ahead for at most half of its life.
      {{{"Cache-Control", "max-age=12"}}, 12, 300, 6},
      {{{"Cache-Control", "max-age=1"}}, 1, 300, 0},
      // A quoted directive is a value, not a directive.
      {{{"Cache-Control", "x=\"must-revalidate\""}}, 60, 300, 10},
  };
  for (const Case& c : cases) {
    const cache::Lifetimes kept =
        cache::lifetimes(c.fields, {seconds(60), seconds(300), seconds(10)});
    EXPECT_EQ(kept.fresh, seconds(c.fresh)) << shown(c.fields);
    EXPECT_EQ(kept.staleIfError, seconds(c.staleIfError)) << shown(c.fields);
    EXPECT_EQ(kept.refreshAhead, seconds(c.refreshAhead)) << shown(c.fields);
  }
  // With both settings off, no answer gets either.
  const cache::Lifetimes off = cache::lifetimes(
      {{"Cache-Control", "stale-if-error=30, stale-while-revalidate=30"}}, {.fresh = seconds(60)});
  EXPECT_EQ(off.staleIfError, seconds(0));
  EXPECT_EQ(off.refreshAhead, seconds(0));
}

}  // namespace

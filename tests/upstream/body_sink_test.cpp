// The body bound as a sink applies it, piece by piece: what is handed on, where the body stops.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "upstream/body_sink.hpp"

namespace {

TEST(BoundedSink, HandsOnTheBodyUpToTheBoundAndStopsItPast) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string_view> pieces;  // the last is the one the body stops at, if any
    std::string handedOn;
    bool cut;
  };
  const Case cases[] = {
      {"within", 6, {"abc", "de"}, "abcde", false},
      {"exactly the bound", 5, {"abc", "de"}, "abcde", false},
      {"empty pieces at the bound", 3, {"", "abc", ""}, "abc", false},
      {"one byte past", 5, {"abc", "def"}, "abcde", true},
      {"the first piece past", 3, {"abcdef"}, "abc", true},
      {"nothing allowed", 0, {"a"}, "", true},
      {"nothing allowed, nothing sent", 0, {""}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string handedOn;
    std::size_t calls = 0;
    upstream::BoundedSink sink(c.limit, [&](std::string_view piece) {
      handedOn += piece;
      ++calls;
    });
    EXPECT_EQ(sink.left(), c.limit);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const bool last = i + 1 == c.pieces.size();
      EXPECT_EQ(sink(c.pieces[i]), !(last && c.cut)) << i;
    }
    EXPECT_EQ(handedOn, c.handedOn);
    EXPECT_EQ(calls, c.pieces.size()) << "a piece not handed on";
    EXPECT_EQ(sink.cut(), c.cut);
    EXPECT_EQ(sink.left(), c.limit - c.handedOn.size());
  }
}

}  // namespace

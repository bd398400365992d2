// An answer's header block as a tolerant reader takes it, and what the strict parser is given.
#include <string>

#include <gtest/gtest.h>

#include "upstream/field_text.hpp"

namespace {

TEST(HeaderBlock, IsTakenAsReceived) {
  const std::string block =
      "HTTP/1.1 200 OK\x1b[2J\x7f\r\n"
      "Content-Type:  application/json \r\n"
      "X-Folded: first\r\n"
      " \t second\r\n"
      "location: /x\ry\r\n"
      "no colon here\r\n"
      "X-Empty:\r\n"
      "\r\n";
  ASSERT_EQ(upstream::headerBlockEnd(block + "body"), block.size());
  upstream::Response response;
  ASSERT_TRUE(upstream::readHeaderBlock(block, response));
  EXPECT_EQ(response.protocol, "HTTP/1.1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK\x1b[2J\x7f");  // control characters kept, to be escaped in logs
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json"},
      {"X-Folded", "first second"},  // an obsolete folding joined by one space
      {"location", "/x\ry"},         // names as written; a lone CR kept
      {"X-Empty", ""},
  };
  EXPECT_EQ(response.fields, expected);

  std::string strict;
  upstream::strictCopy(block, strict);
  EXPECT_EQ(strict.size(), block.size());
  EXPECT_EQ(strict.substr(0, 25), "HTTP/1.1 200 OK [2J \r\nCon");
  EXPECT_NE(strict.find("location: /x y\r\n"), std::string::npos);
  EXPECT_TRUE(strict.ends_with("X-Empty:\r\n\r\n"));
}

TEST(HeaderBlock, TakesBareLineFeedsAndAStatusLineWithoutReason) {
  const std::string block =
      "HTTP/1.1 200\n"
      "Content-Type: application/json\r\n"
      "X-Folded: first\n"
      "\tsecond\n"
      "X-Cr: a\rb\n"
      "\n";
  for (std::size_t from = 0; from < block.size(); ++from) {  // its end not yet in view
    ASSERT_EQ(upstream::headerBlockEnd(block + "body\n\n", from), block.size()) << from;
  }
  EXPECT_EQ(upstream::headerBlockEnd("HTTP/1.1 200\r\nA: b\r\n\r"), 0u);
  EXPECT_EQ(upstream::headerBlockEnd("HTTP/1.1 200\nA: b\n\r\n"), 20u);
  upstream::Response response;
  ASSERT_TRUE(upstream::readHeaderBlock(block, response));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json"},
      {"X-Folded", "first second"},
      {"X-Cr", "a\rb"},
  };
  EXPECT_EQ(response.fields, expected);
  std::string strict;
  upstream::strictCopy(block, strict);
  EXPECT_EQ(strict,
            "HTTP/1.1 200 \r\n"
            "Content-Type: application/json\r\n"
            "X-Folded: first\r\n"
            "\tsecond\r\n"
            "X-Cr: a b\r\n"
            "\r\n");
}

// Read a byte at a time, each read looked at from where the last one ended: the end is found
// with the byte that completes it, whichever line ends come before it.
TEST(HeaderBlock, ItsEndIsFoundWhateverTheReadsItCameIn) {
  for (const std::string ending : {"\r\n\r\n", "\n\n", "\n\r\n", "\r\n\n"}) {
    const std::string block = "HTTP/1.1 200 OK" + ending;
    SCOPED_TRACE(testing::PrintToString(block));
    std::size_t seen = 0;
    for (std::size_t size = 1; size <= block.size(); ++size) {
      const std::size_t end =
          upstream::headerBlockEnd(std::string_view(block).substr(0, size), seen);
      ASSERT_EQ(end, size == block.size() ? block.size() : 0) << size;
      seen = size;
    }
  }
}

// The strict copy as Beast's parser is given it: a block already in that form is copied as it is,
// and one byte away from it is not.
TEST(HeaderBlock, StrictCopyChangesOnlyWhatTheParserWouldRefuse) {
  const std::string clean =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Tab:\ta\r\n\r\n";
  struct Case {
    std::string block;
    std::string strict;
  };
  const Case cases[] = {
      {clean, clean},
      {"HTTP/1.1 200 \r\nA: b\r\n\r\n", "HTTP/1.1 200 \r\nA: b\r\n\r\n"},
      {"HTTP/1.1 200\r\nA: b\r\n\r\n", "HTTP/1.1 200 \r\nA: b\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: b\r\r\n\r\n", "HTTP/1.1 200 OK\r\nA: b \r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: b\n\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: \x01"
       "b\r\n\r\n",
       "HTTP/1.1 200 OK\r\nA:  b\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", "HTTP/1.1 200 OK\r\nA: b \r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string strict = "left over";
    upstream::strictCopy(c.block, strict);
    EXPECT_EQ(strict, c.strict) << testing::PrintToString(c.block);
  }
}

TEST(HeaderBlock, WantsAStatusLineAndItsEnd) {
  upstream::Response response;
  for (const char* block :
       {"\r\n\r\n", "ICY 200 OK\r\n\r\n", "HTTP/1.1\r\n\r\n", "HTTP/1.1 OK\r\n\r\n"}) {
    EXPECT_FALSE(upstream::readHeaderBlock(block, response)) << block;
  }
  EXPECT_TRUE(upstream::readHeaderBlock("HTTP/1.0 404\r\n\r\n", response));
  EXPECT_EQ(response.protocol, "HTTP/1.0");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.reason, "");
  EXPECT_EQ(upstream::headerBlockEnd("HTTP/1.1 200 OK\r\nA: b\r\n"), 0u);
}

}  // namespace

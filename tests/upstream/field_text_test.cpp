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

  std::string blanked = block;
  upstream::blankControlCharacters(blanked.data(), blanked.size());
  EXPECT_EQ(blanked.substr(0, 25), "HTTP/1.1 200 OK [2J \r\nCon");
  EXPECT_NE(blanked.find("location: /x y\r\n"), std::string::npos);
  EXPECT_TRUE(blanked.ends_with("X-Empty:\r\n\r\n"));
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

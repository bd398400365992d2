// The request parser fed the way a connection feeds it: each piece is added to what the parser
// left, and what it used is dropped. Its verdict must not depend on how the bytes are split.
#include "http/request_parser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include "tests/harness/pieces.hpp"

namespace {

namespace bh = boost::beast::http;
using boost::system::error_code;
using harness::headerBlockOf;
using harness::inPiecesOf;
using harness::Pieces;
using harness::straddlingLines;

// The parser's verdict once every piece has been given (or once it stopped asking for more).
error_code feed(const Pieces& pieces, int* version = nullptr) {
  http::RequestParser parser;
  std::string buffer;
  error_code ec = bh::error::need_more;
  for (const std::string& piece : pieces) {
    buffer += piece;
    std::size_t used = parser.parse(boost::asio::buffer(buffer), ec);
    buffer.erase(0, used);
    if (ec != bh::error::need_more) break;
  }
  if (version) *version = parser.version();
  return ec;
}

// Every way of cutting `bytes` in two, and byte by byte.
std::vector<Pieces> everySplit(const std::string& bytes) {
  std::vector<Pieces> splits{{bytes}, inPiecesOf(bytes, 1)};
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    splits.push_back({bytes.substr(0, cut), bytes.substr(cut)});
  }
  return splits;
}

TEST(RequestParser, TheHeaderBlockIsBoundedHoweverItIsSplit) {
  const std::string atLimit = headerBlockOf(http::RequestParser::kHeaderLimit);
  ASSERT_EQ(atLimit.size(), http::RequestParser::kHeaderLimit);
  // One byte more of a block that has not ended yet.
  const std::string pastLimit = headerBlockOf(http::RequestParser::kHeaderLimit + 100)
                                    .substr(0, http::RequestParser::kHeaderLimit + 1);
  struct Split {
    const char* name;
    Pieces (*cut)(const std::string&);
  };
  const Split splits[] = {
      {"whole", [](const std::string& s) { return Pieces{s}; }},
      {"straddling field lines", straddlingLines},
      {"byte by byte", [](const std::string& s) { return inPiecesOf(s, 1); }},
      {"16 KiB pieces", [](const std::string& s) { return inPiecesOf(s, 16 * 1024); }},
  };
  for (const Split& split : splits) {
    EXPECT_EQ(feed(split.cut(atLimit)), error_code{}) << split.name;
    EXPECT_EQ(feed(split.cut(pastLimit)), bh::error::header_limit) << split.name;
  }
  // Many Transfer-Encoding fields, each ending a piece: the list the parser joins them into is
  // bounded with the block.
  std::string codings = "POST / HTTP/1.1\r\nHost: t\r\n";
  while (codings.size() <= http::RequestParser::kHeaderLimit) {
    codings += "Transfer-Encoding: gzip\r\n";
  }
  EXPECT_EQ(feed(straddlingLines(codings)), bh::error::header_limit);
}

TEST(RequestParser, ChunkSizeLinesAreBoundedAndCheckedWholeOrInPieces) {
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The extension fills the line to exactly this many bytes, CRLF included.
  auto lineOf = [](std::size_t size) { return "5;" + std::string(size - 4, 'a') + "\r\n"; };
  struct Case {
    const char* name;
    std::string body;
    error_code verdict;
  };
  const Case cases[] = {
      {"a line at the bound", lineOf(http::kChunkLineLimit) + "hello\r\n0\r\n\r\n", {}},
      {"a line past the bound", lineOf(http::kChunkLineLimit + 1) + "hello\r\n0\r\n\r\n",
       http::RequestError::badChunkLine},
      {"a later line past the bound",
       "3\r\nabc\r\n" + lineOf(http::kChunkLineLimit + 1) + "hello\r\n0\r\n\r\n",
       http::RequestError::badChunkLine},
      {"a last chunk past the bound",
       "3\r\nabc\r\n0" + lineOf(http::kChunkLineLimit + 1).substr(1) + "\r\n",
       http::RequestError::badChunkLine},
      {"an unterminated quote", "5;a=\"x\r\nhello\r\n0\r\n\r\n", http::RequestError::badChunkLine},
  };
  for (const Case& c : cases) {
    for (const Pieces& pieces : everySplit(head + c.body)) {
      ASSERT_EQ(feed(pieces), c.verdict) << c.name << ", first piece " << pieces[0].size();
    }
  }
}

TEST(RequestParser, RequestLinesAreDecidedAsSoonAsTheyAreComplete) {
  // What the client gets: 200 when the request is complete, 0 while more is awaited.
  auto status = [](const error_code& ec) {
    if (!ec) return 200;
    if (ec == bh::error::need_more) return 0;
    return ec == http::RequestError::badVersion ? 505 : 400;
  };
  struct Case {
    std::string request;
    int status;
    int version;
  };
  const Case cases[] = {
      // A version field shorter than Beast's eight bytes, with the whole request there.
      {"GET / \r\n\r\n", 400, 0},
      {"GET / XYZ\r\n\r\n", 400, 0},
      {"GET / H\r\n\r\n", 400, 0},
      {"GET /\r\n\r\n", 400, 0},
      {"GET / HTTP/1.\r\nHost: t\r\n\r\n", 400, 0},
      {"GET / HTTP/1.10\r\nHost: t\r\n\r\n", 400, 0},
      {"GET / HTTP/1.1 \r\nHost: t\r\n\r\n", 400, 0},
      {"GET / HTTP/1.1\nHost: t\r\n\r\n", 400, 0},
      {"GET / http/1.1\r\nHost: t\r\n\r\n", 400, 0},
      // Malformed before the line ends: decided then.
      {"GET / HTTQ", 400, 0},
      {"GET / HTTP/1.1x", 400, 0},
      // Another major version, with or without the line's end.
      {"GET / HTTP/5.6", 505, 0},
      {"GET / HTTP/2.0\r", 505, 0},
      {"GET / HTTP/5.6\r\nHost: t\r\n\r\n", 505, 0},
      {"GET / HTTP/0.9\r\n\r\n", 505, 0},
      // A higher minor version of 1 is served as 1.1.
      {"GET / HTTP/1.2\r\nHost: t\r\n\r\n", 200, 11},
      {"GET / HTTP/1.9\r\nHost: t\r\n\r\n", 200, 11},
      {"GET / HTTP/1.0\r\n\r\n", 200, 10},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 200, 11},
      {"GET / HTTP/1.1", 0, 0},
  };
  for (const Case& c : cases) {
    for (const Pieces& pieces : everySplit(c.request)) {
      int version = 0;
      ASSERT_EQ(status(feed(pieces, &version)), c.status)
          << c.request << ", first piece " << pieces[0].size();
      if (c.version != 0) {
        EXPECT_EQ(version, c.version) << c.request;
      }
    }
  }
}

}  // namespace

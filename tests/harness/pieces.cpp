/*
 * Cuts request bytes into consecutive pieces that join up to the input again, and builds a header
 * block of an exact length.
 */
#include "tests/harness/pieces.hpp"

#include <algorithm>

namespace harness {

Pieces inPiecesOf(const std::string& bytes, std::size_t size) {
  Pieces pieces;
  // `size` must be above zero, or the loop would never advance.
  for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

Pieces straddlingLines(const std::string& bytes) {
  Pieces pieces;
  std::size_t from = 0;
  for (std::size_t lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', lf + 1)) {
    // The piece takes the newline and one byte more: "a\nb\nc" becomes "a\nb" and "\nc".
    std::size_t to = std::min(lf + 2, bytes.size());
    pieces.push_back(bytes.substr(from, to - from));
    from = to;
  }
  if (from < bytes.size()) pieces.push_back(bytes.substr(from));
  return pieces;
}

std::string headerBlockOf(std::size_t size) {
  std::string block = "GET /fields HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; block.size() + 2 < size; ++i) {
    std::string field = "X-Field-" + std::to_string(i) + ": ";
    // The last field takes what is left; the one before leaves it enough room.
    std::size_t room = size - 2 - block.size() - field.size() - 2;
    // For `size` 500 the fields get 90, 90, 90 and then 145 bytes of value.
    field.append(room < 200 ? room : 90, 'v');
    block += field + "\r\n";
  }
  return block + "\r\n";
}

}  // namespace harness

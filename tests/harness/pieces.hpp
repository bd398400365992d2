#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Requests cut into the pieces a client may send them in, for tests of how a request is read.
namespace harness {

using Pieces = std::vector<std::string>;

// Pieces of `size` bytes (the last one shorter).
Pieces inPiecesOf(const std::string& bytes, std::size_t size);

// Each piece ends one byte into the next line, so that a reader has every complete line it
// was given behind it when it asks for more.
Pieces straddlingLines(const std::string& bytes);

// A GET request whose header block, of ordinary fields of about 100 bytes, is exactly `size`
// bytes long, request line and closing empty line included.
std::string headerBlockOf(std::size_t size);

}  // namespace harness

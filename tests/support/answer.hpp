#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace mock {

// How the mock delivers an answer.
enum class Delivery {
  kNormal,
  kReset,     // close the connection (RST) before the status line
  kTruncate,  // announce the whole body, send half of it, close
  kHang,      // never answer; hold the connection until the client closes it
  kSlow,      // the body in small pieces with pauses between them
  // Chunked: the body's chunk, then chunks of filler until the client leaves (or for a
  // minute); Joined puts the first filler bytes in the body's own chunk.
  kEndlessTail,
  kEndlessTailJoined,
};

struct Answer {
  // Interim answers (1xx) sent before this one, in order, as a server sends 100 Continue or
  // 103 Early Hints.
  std::vector<unsigned> interim;
  unsigned status = 200;
  std::string reason;  // the status line's reason phrase; empty: the usual one for the status
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;  // further header fields
  bool lowerCaseNames = false;         // every field name in lower case, as HTTP/2 sends them
  bool gzip = false;                   // send the body gzip-encoded
  std::string encodingLabel = "gzip";  // the Content-Encoding it is sent with; empty: none
  enum class GzipDamage { none, corrupt, cut } damage = GzipDamage::none;
  Delivery delivery = Delivery::kNormal;
  std::chrono::milliseconds delay{0};  // before the answer
  bool close = false;                  // the connection closes after the answer
  int slowPieces = 5;
  std::chrono::milliseconds slowPause{20};
};

}  // namespace mock

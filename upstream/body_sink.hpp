#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace upstream {

// Receives each decoded piece of an answer's body as it arrives, on the loop's thread and from
// inside the client's network callbacks: it must not block, and must not touch the client.
// Returning false stops the body there, as a read error. A lambda capturing a reference or
// two is stored without allocating.
using BodySink = std::function<bool(std::string_view chunk)>;

// A body sink's work within a bound: hands each piece on to `into` (a callable taking the
// piece) until `limit` bytes have gone, then hands on what of the piece that passes the bound
// is within it, and stops the body there (cut()). Pass it to the Get by reference, in a lambda.
template <class Into>
class BoundedSink {
 public:
  BoundedSink(std::size_t limit, Into into) : left_(limit), into_(std::move(into)) {}

  bool operator()(std::string_view chunk) {
    if (chunk.size() > left_) {
      into_(chunk.substr(0, left_));
      left_ = 0;
      cut_ = true;
      return false;
    }
    left_ -= chunk.size();
    into_(chunk);
    return true;
  }

  // A piece passed the bound: the body was stopped by it, not by the upstream.
  bool cut() const { return cut_; }
  // The bytes the bound still lets through: before the first piece, the limit.
  std::size_t left() const { return left_; }

 private:
  std::size_t left_;
  Into into_;
  bool cut_ = false;
};

}  // namespace upstream

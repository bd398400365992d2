#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "upstream/body_sink.hpp"

struct inflate_state;

namespace upstream {

// Decodes a gzip-encoded body as it arrives (Intel ISA-L's igzip: header, deflate data and the
// trailer's CRC and length checked), handing the decoded bytes to a sink piece by piece. A body
// may hold several gzip members one after another (RFC 1952, as `cat a.gz b.gz` makes it):
// each is decoded in turn.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Ready for a new body.
  void reset();
  // Decodes `in`; false when a member is malformed or the sink stops it. Bytes after a member
  // that do not begin another (a gzip member begins with 1f 8b) end the body: they and all
  // that follows are not decoded (see trailing()).
  bool feed(std::string_view in, const BodySink& sink);
  // The last member begun has been decoded whole, its trailer included: the body may end here.
  bool finished() const { return where_ != Where::member; }
  // Bytes that begin no member followed a member.
  bool trailing() const { return where_ == Where::after; }

 private:
  enum class Where {
    member,   // in a member, or before the first
    between,  // after a member
    magic,    // after a member and the first byte of another's 1f 8b
    after,    // after the bytes that followed the last member
  };
  // Decodes from `in` until it is used up or the member ends; `in` keeps what follows the
  // member.
  bool inflate(std::string_view& in, const BodySink& sink);
  void beginMember();

  static constexpr std::size_t kOutput = 16 * 1024;
  std::unique_ptr<inflate_state> state_;
  std::unique_ptr<std::uint8_t[]> out_;
  Where where_ = Where::member;
};

// A loop's decoders kept for reuse: a decoder's state is large (about 100 KB), so one is taken
// only when a gzip body's first bytes arrive and given back when the body ends.
class DecoderPool {
 public:
  std::unique_ptr<GzipDecoder> take();
  void give(std::unique_ptr<GzipDecoder> decoder);

 private:
  static constexpr std::size_t kKept = 4;
  std::vector<std::unique_ptr<GzipDecoder>> idle_;
};

}  // namespace upstream

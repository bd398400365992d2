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
// trailer's CRC and length checked), handing the decoded bytes to a sink piece by piece.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Ready for a new stream.
  void reset();
  // Decodes `in`; false when the stream is malformed or the sink stops it. Bytes after the end
  // of the stream are ignored.
  bool feed(std::string_view in, const BodySink& sink);
  // The whole stream, trailer included, has been decoded.
  bool finished() const { return finished_; }

 private:
  static constexpr std::size_t kOutput = 16 * 1024;
  std::unique_ptr<inflate_state> state_;
  std::unique_ptr<std::uint8_t[]> out_;
  bool finished_ = false;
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

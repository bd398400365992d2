#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "upstream/body_sink.hpp"
#include "upstream/gzip_decoder.hpp"

namespace upstream {

// Where an answer's body goes as it arrives: through a gzip decoder when the answer is
// gzip-encoded, then to the caller's sink. Nothing of the body is kept.
class BodyTarget {
 public:
  BodyTarget(const upstream::BodySink& sink, upstream::DecoderPool& decoders)
      : sink_(sink), decoders_(decoders) {}
  ~BodyTarget() { release(); }
  BodyTarget(const BodyTarget&) = delete;
  BodyTarget& operator=(const BodyTarget&) = delete;

  // From the answer's Content-Encoding, before the body's first byte: ready for a new body.
  void expect(std::string_view contentEncoding);
  // The body is read away without going anywhere, up to `limit` bytes (a redirect's).
  void drain(std::size_t limit) {
    draining_ = true;
    drainLeft_ = limit;
  }
  // One piece of the body as received; false when the decoder or the sink stops the body, when
  // bytes that begin no gzip member follow one (see endedWithStream), past a drain's limit, and
  // for good once stop() is called.
  bool take(std::string_view piece);
  // A gzip member has begun and not ended.
  bool unfinished() const { return decoder_ != nullptr && !decoder_->finished(); }
  // Bytes that begin no member came after a gzip member's end: the document is whole, and what
  // follows is not read (its connection is not reused, with the rest perhaps still coming).
  bool endedWithStream() const { return endedWithStream_; }
  // Nothing more reaches the sink: its owner has gone.
  void stop() {
    stopped_ = true;
    release();
  }
  // Gives the decoder back to the loop's pool.
  void release() { decoders_.give(std::move(decoder_)); }

 private:
  const upstream::BodySink& sink_;
  upstream::DecoderPool& decoders_;
  std::unique_ptr<upstream::GzipDecoder> decoder_;  // from a gzip body's first byte to its end
  bool gzip_ = false;
  bool endedWithStream_ = false;
  bool draining_ = false;
  bool stopped_ = false;
  std::size_t drainLeft_ = 0;
};

// A Beast body type for answers that are never stored: the parser hands each piece of the
// body, de-chunked, to the BodyTarget the message's body points at.
struct DecodingBody {
  struct value_type {
    BodyTarget* target = nullptr;
  };

  // Made with the parser, before the message's body points anywhere; the target is told the
  // answer's encoding by its owner once the header fields are in.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t taken = 0;
      for (auto piece : boost::beast::buffers_range_ref(buffers)) {
        if (!takes(piece)) {
          // The sink's bound, a malformed gzip stream or a reader that had enough.
          ec = boost::beast::http::error::body_limit;
          return taken;
        }
        taken += piece.size();
      }
      ec = {};
      return taken;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    // Nothing may be thrown into the read that parses: what the sink throws stops the body.
    bool takes(boost::asio::const_buffer piece) noexcept {
      try {
        return body_.target->take({static_cast<const char*>(piece.data()), piece.size()});
      } catch (...) {
        return false;
      }
    }
    value_type& body_;
  };
};

}  // namespace upstream

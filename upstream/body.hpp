#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "client/body_sink.hpp"
#include "client/gzip_decoder.hpp"

namespace upstream {

// Where an answer's body goes as it arrives: through a gzip decoder when the answer is
// gzip-encoded, then to the caller's sink. Nothing of the body is kept.
class BodyTarget {
 public:
  BodyTarget(const client::BodySink& sink, client::DecoderPool& decoders)
      : sink_(sink), decoders_(decoders) {}
  ~BodyTarget() { release(); }
  BodyTarget(const BodyTarget&) = delete;
  BodyTarget& operator=(const BodyTarget&) = delete;

  // From the answer's Content-Encoding, before the body's first byte.
  void expect(std::string_view contentEncoding);
  // One piece of the body as received; false when the decoder or the sink stops the body.
  bool take(std::string_view piece);
  // A gzip stream has begun and not ended.
  bool unfinished() const { return decoder_ != nullptr; }
  // Gives the decoder back to the loop's pool.
  void release() { decoders_.give(std::move(decoder_)); }

 private:
  const client::BodySink& sink_;
  client::DecoderPool& decoders_;
  std::unique_ptr<client::GzipDecoder> decoder_;  // from a gzip body's first byte to its end
  bool gzip_ = false;
  bool gzipDone_ = false;  // bytes after the end of the stream are not looked at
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
        if (!body_.target->take({static_cast<const char*>(piece.data()), piece.size()})) {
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
    value_type& body_;
  };
};

}  // namespace upstream

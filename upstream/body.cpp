#include "upstream/body.hpp"

#include "client/header_lines.hpp"

namespace upstream {

void BodyTarget::expect(std::string_view contentEncoding) {
  const std::string_view coding = client::trimmed(contentEncoding);
  gzip_ = client::sameIgnoringCase(coding, "gzip") || client::sameIgnoringCase(coding, "x-gzip");
}

bool BodyTarget::take(std::string_view piece) {
  if (!sink_) return true;  // read and dropped
  if (!gzip_) return sink_(piece);
  if (gzipDone_) return true;
  // The decoder's large state is taken only now, so a request still waiting holds none.
  if (!decoder_) decoder_ = decoders_.take();
  if (!decoder_->feed(piece, sink_)) return false;
  if (decoder_->finished()) {
    gzipDone_ = true;
    release();
  }
  return true;
}

}  // namespace upstream

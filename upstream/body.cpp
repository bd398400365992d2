#include "upstream/body.hpp"

#include "upstream/field_text.hpp"

namespace upstream {

void BodyTarget::expect(std::string_view contentEncoding) {
  const std::string_view coding = trimmed(contentEncoding);
  gzip_ = sameIgnoringCase(coding, "gzip") || sameIgnoringCase(coding, "x-gzip");
  endedWithStream_ = draining_ = false;
}

bool BodyTarget::take(std::string_view piece) {
  if (stopped_) return false;
  if (draining_) {
    if (piece.size() > drainLeft_) return false;
    drainLeft_ -= piece.size();
    return true;
  }
  if (!sink_) return true;  // read and dropped
  if (!gzip_) return sink_(piece);
  // The decoder's large state is taken only now, so a request still waiting holds none.
  if (!decoder_) decoder_ = decoders_.take();
  if (!decoder_->feed(piece, sink_)) return false;
  if (decoder_->trailing()) {
    endedWithStream_ = true;
    release();
    return false;
  }
  return true;
}

}  // namespace upstream

#include "upstream/gzip_decoder.hpp"

#include <isa-l/igzip_lib.h>

namespace upstream {

GzipDecoder::GzipDecoder()
    : state_(std::make_unique_for_overwrite<inflate_state>()),  // isal_inflate_init sets it up
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(kOutput)) {
  reset();
}

GzipDecoder::~GzipDecoder() = default;

void GzipDecoder::reset() {
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_GZIP;
  finished_ = false;
}

bool GzipDecoder::feed(std::string_view in, const BodySink& sink) {
  if (finished_) return true;
  inflate_state& s = *state_;
  s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<std::uint32_t>(in.size());
  for (;;) {
    s.next_out = out_.get();
    s.avail_out = kOutput;
    const int result = isal_inflate(&s);
    const std::size_t produced = kOutput - s.avail_out;
    if (produced != 0 && !sink(std::string_view(reinterpret_cast<char*>(out_.get()), produced))) {
      return false;
    }
    if (result < 0) return false;
    if (s.block_state == ISAL_BLOCK_FINISH) {
      finished_ = true;
      return true;
    }
    if (s.avail_in == 0 && s.avail_out != 0) return true;  // all of it in, all of it out
  }
}

std::unique_ptr<GzipDecoder> DecoderPool::take() {
  if (idle_.empty()) return std::make_unique<GzipDecoder>();
  std::unique_ptr<GzipDecoder> decoder = std::move(idle_.back());
  idle_.pop_back();
  return decoder;
}

void DecoderPool::give(std::unique_ptr<GzipDecoder> decoder) {
  if (!decoder || idle_.size() >= kKept) return;
  decoder->reset();
  idle_.push_back(std::move(decoder));
}

}  // namespace upstream

/*
 * Turns gzip input arriving in pieces of any size into decoded pieces for a sink, resuming where
 * the last piece stopped. feed() steps through the states of where_: inside a member inflate()
 * runs the ISA-L state, and between members the next bytes decide whether another begins or the
 * rest is ignored. The pool resets decoders as they come back, so take() needs no setup.
 */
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
  beginMember();
}

void GzipDecoder::beginMember() {
  isal_inflate_init(state_.get());
  // Set after isal_inflate_init, which clears it to raw deflate; without it the gzip header would
  // be read as deflate data.
  state_->crc_flag = ISAL_GZIP;
  where_ = Where::member;
}

bool GzipDecoder::feed(std::string_view in, const BodySink& sink) {
  while (!in.empty()) {
    if (where_ == Where::after) return true;
    if (where_ == Where::member) {
      if (!inflate(in, sink)) return false;
      continue;
    }
    // Between members: another begins with 1f 8b, the two bytes perhaps in two pieces.
    const auto first = static_cast<unsigned char>(in.front());
    if (where_ == Where::between) {
      if (first != 0x1f || (in.size() > 1 && static_cast<unsigned char>(in[1]) != 0x8b)) {
        where_ = Where::after;
      } else if (in.size() == 1) {
        where_ = Where::magic;
        return true;
      } else {
        beginMember();
      }
      continue;
    }
    if (first != 0x8b) {
      where_ = Where::after;
      continue;
    }
    beginMember();
    // The 1f was consumed without reaching ISA-L, so it is replayed; the 8b is still in `in` and
    // follows on the next pass.
    std::string_view magic("\x1f", 1);  // the byte that ended the last piece
    if (!inflate(magic, sink)) return false;
  }
  return true;
}

bool GzipDecoder::inflate(std::string_view& in, const BodySink& sink) {
  inflate_state& s = *state_;
  s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<std::uint32_t>(in.size());
  for (;;) {
    s.next_out = out_.get();
    s.avail_out = kOutput;
    const int result = isal_inflate(&s);
    const std::size_t produced = kOutput - s.avail_out;
    // Output goes out before the result is checked, so bytes decoded ahead of an error still reach
    // the sink.
    if (produced != 0 && !sink(std::string_view(reinterpret_cast<char*>(out_.get()), produced))) {
      return false;
    }
    if (result < 0) return false;
    if (s.block_state == ISAL_BLOCK_FINISH) {
      where_ = Where::between;
      in.remove_prefix(in.size() - s.avail_in);
      return true;
    }
    // A full output buffer may leave decoded bytes inside the state, so the loop runs again even
    // with no input left.
    if (s.avail_in == 0 && s.avail_out != 0) {  // all of it in, all of it out
      in = {};
      return true;
    }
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

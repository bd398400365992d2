#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace console {

// The text of one second (a date and time of day), made again only when the second changes, so
// that an event loop that stamps many lines or answers a second formats its second once. Kept by
// each thread for itself.
class SecondText {
 public:
  // `format(second, out, room)` writes the second's text into `out` and returns its size.
  template <class Format>
  std::string_view of(std::time_t second, Format format) {
    if (second != second_) {
      size_ = format(second, text_, sizeof text_);
      second_ = second;
    }
    return {text_, size_};
  }

 private:
  std::time_t second_ = -1;
  char text_[40] = {};
  std::size_t size_ = 0;
};

}  // namespace console

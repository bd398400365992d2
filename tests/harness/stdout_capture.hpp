#pragma once

#include <string>

namespace harness {

// Sends standard output (file descriptor 1) to a temporary file while it lives; text() gives
// what was written so far. For code that prints with write(2) directly.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace harness

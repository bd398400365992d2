#include "tests/harness/stdout_capture.hpp"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace harness {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char pattern[] = "/tmp/conservation-stdout-XXXXXX";
  file_ = ::mkstemp(pattern);
  ::unlink(pattern);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StdoutCapture::text() const {
  std::string all;
  char chunk[4096];
  off_t at = 0;
  ssize_t n;
  while ((n = ::pread(file_, chunk, sizeof chunk, at)) > 0) {
    all.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return all;
}

}  // namespace harness

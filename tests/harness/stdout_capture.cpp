#include "tests/harness/stdout_capture.hpp"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "console/print.hpp"

namespace harness {

// The service's prints reach standard output through a writer thread: each step here waits
// for it, so that what was printed before goes where it belongs.
StdoutCapture::StdoutCapture() {
  console::flush();
  std::fflush(stdout);
  char pattern[] = "/tmp/conservation-stdout-XXXXXX";
  file_ = ::mkstemp(pattern);
  ::unlink(pattern);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  console::flush();
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StdoutCapture::text() const {
  console::flush();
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

// The mock upstream as a program of its own, for benchmarks and end-to-end runs of the
// service. Prints "mock_upstream http=<port> https=<port>" once it listens, then serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include "tests/support/mock_upstream.hpp"

namespace {

void usage() {
  std::fputs(
      "usage: mock_upstream [--host ADDRESS] [--http-port N] [--https-port N]\n"
      "                     [--cert-dir DIR | --no-tls] [--fixtures-dir DIR] [--delay-ms N]\n",
      stderr);
  std::exit(2);
}

// Thousands of held connections need as many descriptors.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  mock::MockOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--host") {
      options.host = value();
    } else if (arg == "--http-port") {
      options.httpPort = static_cast<unsigned short>(std::stoul(value()));
    } else if (arg == "--https-port") {
      options.httpsPort = static_cast<unsigned short>(std::stoul(value()));
    } else if (arg == "--cert-dir") {
      options.certDir = value();
    } else if (arg == "--no-tls") {
      options.certDir.clear();
    } else if (arg == "--fixtures-dir") {
      options.fixturesDir = value();
    } else if (arg == "--delay-ms") {
      options.delay = std::chrono::milliseconds(std::stol(value()));
    } else {
      usage();
    }
  }
  raiseDescriptorLimit();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before the server's thread starts
  try {
    mock::MockUpstream upstream(options);
    std::printf("mock_upstream http=%u https=%u\n", upstream.httpPort(), upstream.httpsPort());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mock_upstream: %s\n", e.what());
    return 1;
  }
  return 0;
}

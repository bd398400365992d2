// Opens many keep-alive connections to a server, sends one request on each and reads the
// answer, then leaves them idle and reports how much the server's resident memory grew.
//   idle_connections <server pid> <port> <connections>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/http/loopback.hpp"

namespace {

long residentKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <server pid> <port> <connections>\n", argv[0]);
    return 2;
  }
  const std::string pid = argv[1];
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  const int count = std::atoi(argv[3]);

  bench::raiseDescriptorLimit();

  // Warm up so that the allocator and the loops have their steady-state pools.
  for (int i = 0; i < 100; ++i) {
    int fd = bench::connectTo(port);
    bench::exchange(fd);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = residentKiB(pid);

  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = bench::connectTo(port);
    if (!bench::exchange(fd)) {
      std::fprintf(stderr, "connection %d got no answer\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = residentKiB(pid);
  std::printf(
      "connections: %d\nresident before: %ld KiB\nresident after: %ld KiB\n"
      "per idle connection: %.0f bytes\n",
      count, before, after, static_cast<double>(after - before) * 1024.0 / count);
  for (int fd : fds) ::close(fd);
  return 0;
}

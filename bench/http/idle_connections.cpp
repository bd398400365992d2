// Opens many keep-alive connections to a server, sends one request on each and reads the
// answer, then leaves them idle and reports how much the server's resident memory grew; with
// a number of seconds to hold them, also the CPU time the server spent meanwhile (its timers).
//   idle_connections <server pid> <port> <connections> [hold seconds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/http/loopback.hpp"

namespace {

long residentKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field is padded text followed by its unit; strtol skips the blanks and stops at the
    // unit, so the number comes back in KiB. A process that is gone has no such file, and the
    // result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The CPU time the process has used, user and system, in clock ticks.
long cpuTicks(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t at = all.rfind(')');  // the command may hold spaces
  if (at == std::string::npos) return -1;
  const char* field = all.c_str() + at + 2;
  // After the name: state, then 10 more fields before utime and stime (fields 14 and 15).
  for (int i = 0; i < 11; ++i) field = std::strchr(field, ' ') + 1;
  char* end = nullptr;
  long user = std::strtol(field, &end, 10);
  long system = std::strtol(end, nullptr, 10);
  return user + system;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <server pid> <port> <connections> [hold seconds]\n", argv[0]);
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
  if (argc == 5) {
    const int hold = std::atoi(argv[4]);
    long cpuBefore = cpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    long ticks = cpuTicks(pid) - cpuBefore;
    std::printf("server CPU while they sat idle: %.0f ms in %d s\n",
                static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)),
                hold);
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

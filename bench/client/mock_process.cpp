/*
 * Starts a program with its standard output on a pipe, reads from its first line the ports the
 * base URLs are built from, and ends it with SIGTERM. The constructor blocks until that line
 * arrives, so the ports are known once it returns. Two helpers raise the descriptor limit and read
 * this process's resident memory.
 */
#include "bench/client/mock_process.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

MockProcess::MockProcess(const std::string& program, const std::string& extraArgument, bool tls) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words = {program};
  if (!tls) words.push_back("--no-tls");
  if (!extraArgument.empty()) words.push_back(extraArgument);
  std::vector<char*> argv;
  // These pointers point into the strings of `words`, which must stay unchanged until posix_spawn
  // returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (failed != 0) throw std::runtime_error("cannot start " + program);
  FILE* from = ::fdopen(out[0], "r");
  // One match is enough: without an https field httpsPort_ keeps its 0. End of file gives a
  // negative count and throws too.
  if (std::fscanf(from, "mock_upstream http=%u https=%u", &port_, &httpsPort_) < 1) {
    std::fclose(from);
    throw std::runtime_error("mock_upstream did not say where it listens");
  }
  std::fclose(from);
}

MockProcess::~MockProcess() {
  stop();
}

void MockProcess::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop(); kill() with 0
  // or a negative pid would signal a whole group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

long raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<long>(limit.rlim_cur);
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:    5120 kB" gives 5120: stol skips the blanks and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace bench

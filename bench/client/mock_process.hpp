#pragma once

#include <string>

#include <sys/types.h>

namespace bench {

// The mock_upstream program run as a child process (plain HTTP only), so that what it holds
// does not count in the benchmark's own memory. Stopped on destruction.
class MockProcess {
 public:
  explicit MockProcess(const std::string& program, const std::string& extraArgument = "");
  ~MockProcess();
  MockProcess(const MockProcess&) = delete;
  MockProcess& operator=(const MockProcess&) = delete;

  std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Stops the child now rather than at destruction.
  void stop();

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

// Lifts the soft limit on open descriptors to the hard one; returns the new limit.
long raiseDescriptorLimit();

// This process's resident set, in KiB, from /proc/self/status.
long residentKiB();

}  // namespace bench

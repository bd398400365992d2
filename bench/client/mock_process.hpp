#pragma once

#include <string>

#include <sys/types.h>

namespace bench {

// The mock_upstream program run as a child process, so that what it holds does not count in
// the benchmark's own memory: plain HTTP only, or with its TLS listener too (its certificate
// from the build's test certificates). Stopped on destruction.
class MockProcess {
 public:
  explicit MockProcess(const std::string& program, const std::string& extraArgument = "",
                       bool tls = false);
  ~MockProcess();
  MockProcess(const MockProcess&) = delete;
  MockProcess& operator=(const MockProcess&) = delete;

  std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string httpsBase() const { return "https://localhost:" + std::to_string(httpsPort_) + "/"; }
  // Stops the child now rather than at destruction.
  void stop();

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  unsigned httpsPort_ = 0;
};

// Lifts the soft limit on open descriptors to the hard one; returns the new limit.
long raiseDescriptorLimit();

// This process's resident set, in KiB, from /proc/self/status.
long residentKiB();

}  // namespace bench

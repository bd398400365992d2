#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct SpawnOptions {
  std::vector<std::string> env;      // extra "NAME=value" entries
  std::optional<long> maxOpenFiles;  // RLIMIT_NOFILE for the child
};

// Runs a program as a child process with its standard output and standard error captured
// in files; the child is killed when the object goes away.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& program, const SpawnOptions& options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until something accepts connections on 127.0.0.1:port; false if the child exits
  // first or the wait runs out.
  bool waitListening(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the child to exit; its exit status, or nullopt when it is still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  std::string standardOutput() const;
  std::string standardError() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string outPath_;
  std::string errPath_;
};

// True when a TCP connection to 127.0.0.1:port succeeds.
bool canConnect(unsigned short port);

}  // namespace harness

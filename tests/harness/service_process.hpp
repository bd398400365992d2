#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct SpawnOptions {
  std::vector<std::string> args{};       // the command line after the program's name
  std::vector<std::string> env{};        // extra "NAME=value" entries
  std::optional<long> maxOpenFiles{};    // RLIMIT_NOFILE for the child
  std::optional<unsigned short> port{};  // passed as PORT
  bool stdoutToPipe = false;  // standard output into a pipe the test reads (see readPipe)
  unsigned cpus = 0;          // run on the first this many of the test's CPUs; 0: all of them
  // sched_setaffinity fails with EPERM in the child, as under a seccomp filter that denies it.
  bool refuseAffinity = false;
};

// The threads of a process, and how many of them may run on one CPU only.
struct ThreadCpus {
  int threads = 0;
  int singleCpu = 0;
};
ThreadCpus threadCpus(pid_t pid);

// A TCP port that nothing is bound to right now, below the kernel's ephemeral range.
unsigned short freePort();

// Listens on a TCP port on every address, IPv4 and IPv6, while it lives, so that nothing else
// can listen there.
class PortHolder {
 public:
  explicit PortHolder(unsigned short port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Whether process `pid` has a socket listening on TCP `port` (IPv4 or IPv6) among its
// descriptors.
bool processListensOn(pid_t pid, unsigned short port);

// Runs a program as a child process with its standard output and standard error captured
// in files; the child is killed when the object goes away.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& program, const SpawnOptions& options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the child itself listens on `port` (a listening socket on that port among the
  // child's own descriptors), so that a test never talks to another program holding the port;
  // false if the child exits first or the wait runs out.
  bool waitListening(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // waitListening for a fixture's set-up: throws with the child's standard error when the child
  // does not listen, so that the test stops there, wherever it was called from, rather than go
  // on to speak to whatever else holds the port.
  void requireListening(unsigned short port);
  // Whether one of the child's descriptors is a socket listening on `port`.
  bool listensOn(unsigned short port) const;
  // Sends a signal to the child.
  void signal(int number) const;
  pid_t pid() const { return pid_; }
  // Waits for the child to exit; its exit status, or nullopt when it is still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  std::string standardOutput() const;
  // Standard output once it has stopped growing for `quiet`: the service's prints reach it
  // through a writer thread, a moment after the answer they belong to.
  std::string settledOutput(std::chrono::milliseconds quiet = std::chrono::milliseconds(40)) const;
  std::string standardError() const;
  // With stdoutToPipe: what the pipe holds now, read without waiting.
  std::string readPipe();
  // Descriptors the child has open.
  std::size_t openDescriptors() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string outPath_;
  std::string errPath_;
  int pipe_ = -1;
};

// True when a TCP connection to 127.0.0.1:port or [::1]:port succeeds.
bool canConnect(unsigned short port);

}  // namespace harness

/*
 * Starts a program as a child with chosen limits and environment, and watches it from outside
 * through /proc, waitpid and its output files. Between fork and exec the child redirects its
 * output and applies the options, so they hold from the program's first instruction. The parent
 * then polls until the child listens, and kills and reaps it at the end if it still runs. waitExit
 * records the exit in exited_, which keeps later calls from signalling or waiting for a process id
 * that may have been reused. The port helpers find free ports and tell whose socket listens on
 * one.
 */
#include "tests/harness/service_process.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness/raw_client.hpp"

namespace harness {
namespace {

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A seccomp filter making sched_setaffinity fail with EPERM and allowing every other call. It
// does not check the architecture: the service makes only native calls.
void refuseAffinity() {
  // Loads the call number and compares it: a match falls through to the EPERM return, and anything
  // else skips one instruction to the allowing one.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setaffinity, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // An unprivileged process may install a filter only after giving up new privileges, so that
  // prctl comes first. If either fails the child exits with 126 rather than run without the
  // filter.
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    ::_exit(126);
  }
}

std::string tempPath(const char* tag) {
  char pattern[] = "/tmp/conservation-test-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd >= 0) ::close(fd);
  return std::string(pattern) + "." + tag;
}

// Inodes of the sockets listening on `port`, from the kernel's tables for IPv4 and IPv6.
std::vector<std::string> listeningInodes(unsigned short port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      // The port is hexadecimal after the last colon: "00000000:1F90" is port 8080.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

// A TCP socket bound to `port` (0: one the kernel picks) on every address, IPv4 and IPv6.
int bindEverywhere(unsigned short port, bool& bound) {
  // One IPv6 socket with V6ONLY off covers both families. SO_REUSEADDR lets a port with only old
  // connections in TIME_WAIT be bound, while one with a listener is still refused.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  // The descriptor is returned whether or not the bind succeeded, and the caller has to close it.
  bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return fd;
}

}  // namespace

namespace {

// The range the kernel takes the local ports of outgoing connections from.
std::pair<unsigned, unsigned> ephemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // These values stay in use when the file cannot be opened.
  unsigned low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
}

// Binds to port 0 and asks which port that became; 0 when either step fails. The socket is closed
// again, so the port is free but not reserved.
unsigned short kernelChosenPort() {
  bool bound = false;
  int fd = bindEverywhere(0, bound);
  sockaddr_in6 addr{};
  socklen_t length = sizeof addr;
  unsigned short port = 0;
  if (bound && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin6_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

unsigned short freePort() {
  // Below the ephemeral range: a port handed out here cannot become the local end of one of the
  // many connections the tests make before the child binds it, as a port the kernel picked could.
  // At random, so that test processes running side by side seldom pick the same one, and never
  // one this process handed out lately.
  static std::mutex guard;
  // `recent` and `random` are shared by all threads that call this, and are touched only under
  // `guard`.
  static std::deque<unsigned short> recent;
  static std::mt19937 random{std::random_device{}()};
  constexpr unsigned kFirst = 10000;
  const unsigned low = ephemeralRange().first;
  // With fewer than about a thousand ports to draw from, the kernel picks instead. This also keeps
  // the bounds of the distribution below in order.
  if (low <= kFirst + 1000) return kernelChosenPort();
  std::lock_guard<std::mutex> lock(guard);
  std::uniform_int_distribution<unsigned> pick(kFirst, low - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<unsigned short>(pick(random));
    if (std::find(recent.begin(), recent.end(), port) != recent.end()) continue;
    bool bound = false;
    ::close(bindEverywhere(port, bound));
    if (!bound) continue;
    recent.push_back(port);
    // A port can be drawn again once 256 others have been handed out after it.
    if (recent.size() > 256) recent.pop_front();
    return port;
  }
  return kernelChosenPort();
}

PortHolder::PortHolder(unsigned short port) {
  bool bound = false;
  fd_ = bindEverywhere(port, bound);
  // Binding alone would not keep the port, since another socket with SO_REUSEADDR could bind it
  // too until this one listens.
  bound_ = bound && ::listen(fd_, 1) == 0;
}

PortHolder::~PortHolder() {
  ::close(fd_);
}

// Joins two views of the kernel: the inodes of the sockets listening on the port, and the links in
// the process's fd directory, which read "socket:[inode]".
bool processListensOn(pid_t pid, unsigned short port) {
  std::vector<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // With the error code, a process that is gone or may not be inspected gives an empty listing
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // A descriptor closed since the listing gives an empty target, which matches no inode.
    std::error_code linkEc;
    std::string target = std::filesystem::read_symlink(entry.path(), linkEc).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

bool ServiceProcess::listensOn(unsigned short port) const {
  return processListensOn(pid_, port);
}

void ServiceProcess::signal(int number) const {
  if (pid_ > 0 && !exited_) ::kill(pid_, number);
}

ThreadCpus threadCpus(pid_t pid) {
  ThreadCpus counted;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread that ended since the listing has no status file to read and is not counted.
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Cpus_allowed_list:")) continue;
      ++counted.threads;
      // A list such as "0-3" or "0,2" names several CPUs; "5" names one.
      if (line.find_first_of(",-") == std::string::npos) ++counted.singleCpu;
    }
  }
  return counted;
}

bool canConnect(unsigned short port) {
  // The zero timeout plays no part, as only reads use it. Each temporary client closes its
  // connection at once, so the service sees a brief connection without a request.
  return RawClient(port, std::chrono::milliseconds(0), "127.0.0.1").connected() ||
         RawClient(port, std::chrono::milliseconds(0), "::1").connected();
}

ServiceProcess::ServiceProcess(const std::string& program, const SpawnOptions& options)
    : outPath_(tempPath("out")), errPath_(tempPath("err")) {
  int ends[2] = {-1, -1};
  // Close-on-exec keeps both ends from leaking into the program; the copy that dup2 puts on
  // standard output does not inherit the flag. If the pipe cannot be made, output goes to the
  // file.
  if (options.stdoutToPipe && ::pipe2(ends, O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ends[1] >= 0 ? ends[1] : ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // putenv keeps the pointer rather than a copy; the child's strings last until exec replaces
    // its memory.
    for (const std::string& entry : options.env) ::putenv(const_cast<char*>(entry.c_str()));
    // Set after the extra entries, so that it wins over a PORT among them.
    if (options.port) ::setenv("PORT", std::to_string(*options.port).c_str(), 1);
    if (options.cpus != 0) {
      cpu_set_t all, some;
      CPU_ZERO(&some);
      if (::sched_getaffinity(0, sizeof all, &all) == 0) {
        unsigned taken = 0;
        // With CPUs 2, 3 and 6 allowed and `cpus` 2, the child gets 2 and 3; asking for more than
        // there are gives them all.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < options.cpus; ++cpu) {
          if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &some);
            ++taken;
          }
        }
        ::sched_setaffinity(0, sizeof some, &some);
      }
    }
    // Has to follow the pinning above, which would itself be refused under the filter.
    if (options.refuseAffinity) refuseAffinity();
    if (options.maxOpenFiles) {
      // The hard limit is lowered too, so that an unprivileged child cannot raise the soft one
      // again.
      rlimit limit{static_cast<rlim_t>(*options.maxOpenFiles),
                   static_cast<rlim_t>(*options.maxOpenFiles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv needs the closing null and returns only on failure; the child then leaves with 127,
    // without running the exit handlers it copied from the test process.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // While the parent held a writing end, the pipe would never report its end after the child is
  // gone.
  if (ends[1] >= 0) ::close(ends[1]);
  pipe_ = ends[0];
  if (pipe_ >= 0) ::fcntl(pipe_, F_SETFL, O_NONBLOCK);
}

std::string ServiceProcess::readPipe() {
  std::string all;
  char chunk[65536];
  ssize_t n;
  // Ends both when the pipe is empty for now (EAGAIN) and when its writers are gone, so an empty
  // result does not tell which.
  while (pipe_ >= 0 && (n = ::read(pipe_, chunk, sizeof chunk)) > 0) {
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

std::size_t ServiceProcess::openDescriptors() const {
  std::error_code ec;
  std::size_t count = 0;
  // increment(ec) is used because ++ would throw if the process went away during the walk.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exited_) {
    // A child that ended by itself while the test did not wait for it crashed, or was stopped
    // by a sanitizer: what it said on the way out is the only clue, so it goes to the test's log.
    int status = 0;
    // waitpid gives 0 while the child still runs; it is then killed and waited for, so that no
    // zombie is left.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      std::fprintf(stderr, "the service (pid %d) ended by itself, %s %d; its standard error:\n%s\n",
                   static_cast<int>(pid_), WIFEXITED(status) ? "status" : "signal",
                   WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
                   standardError().c_str());
    } else {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
  if (pipe_ >= 0) ::close(pipe_);
}

bool ServiceProcess::waitListening(unsigned short port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // An early exit ends the wait at once. Ownership of the socket is checked before connecting,
    // so no connection goes to another program on that port.
    if (waitExit(std::chrono::milliseconds(0))) return false;
    if (listensOn(port) && canConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ServiceProcess::requireListening(unsigned short port) {
  if (!waitListening(port)) {
    throw std::runtime_error("the service does not listen on port " + std::to_string(port) +
                             "; its standard error:\n" + standardError());
  }
}

std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    // A child can be reaped only once, so the result is kept and later calls return it without
    // waiting.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      // Death by a signal is told apart as in a shell: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so that a timeout of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string ServiceProcess::standardOutput() const {
  return readFile(outPath_);
}
std::string ServiceProcess::settledOutput(std::chrono::milliseconds quiet) const {
  std::string last = standardOutput();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto stableSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string now = standardOutput();
    // Every change restarts the quiet period. Output that keeps changing is returned as it stands
    // after five seconds.
    if (now != last) {
      last = std::move(now);
      stableSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stableSince >= quiet) {
      break;
    }
  }
  return last;
}

std::string ServiceProcess::standardError() const {
  return readFile(errPath_);
}

}  // namespace harness

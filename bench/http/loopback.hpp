// Blocking loopback clients for the benchmarks: connect, then one greeting at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Lets this process open as many descriptors as it may.
inline void raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A connection to 127.0.0.1:port; ends the process when it fails.
inline int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Sends a greeting request and reads until its answer has come.
inline bool exchange(int fd) {
  static const std::string request = "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  char answer[4096];
  std::string got;
  while (got.find("Hello, \"/idle\"") == std::string::npos) {
    ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n <= 0) return false;
    got.append(answer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace bench

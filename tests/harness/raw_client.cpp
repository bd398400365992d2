#include "tests/harness/raw_client.hpp"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

std::optional<std::string> RawResponse::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(unsigned short port, std::chrono::milliseconds timeout, int receiveBuffer)
    : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void RawClient::resetOnClose() {
  linger now{1, 0};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawClient::fill() {
  if (fd_ < 0) return false;
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  ++reads_;
  return true;
}

bool RawClient::peerGoneUnread() {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(timeout_.count())) > 0 &&
         (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
}

bool RawClient::takeLine(std::string& line, RawResponse& r) {
  std::size_t end;
  while ((end = pending_.find("\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  line = pending_.substr(0, end);
  r.raw += pending_.substr(0, end + 2);
  pending_.erase(0, end + 2);
  return true;
}

bool RawClient::takeBytes(std::size_t n, std::string& out, RawResponse& r) {
  while (pending_.size() < n) {
    if (!fill()) return false;
  }
  out += pending_.substr(0, n);
  r.raw += pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

std::optional<RawResponse> RawClient::readResponse(bool toHead) {
  RawResponse r;
  std::string line;
  if (!takeLine(r.statusLine, r)) return std::nullopt;
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  for (;;) {
    if (!takeLine(line, r)) return std::nullopt;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.fields.emplace_back(line.substr(0, colon), value);
  }
  if (toHead || r.status / 100 == 1) return r;
  if (auto length = r.field("Content-Length")) {
    if (!takeBytes(std::strtoull(length->c_str(), nullptr, 10), r.body, r)) return std::nullopt;
    return r;
  }
  if (r.field("Transfer-Encoding") == "chunked") {
    for (;;) {
      if (!takeLine(line, r)) return std::nullopt;
      std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        if (!takeLine(line, r)) return std::nullopt;  // no trailers are sent
        return r;
      }
      std::string crlf;
      if (!takeBytes(size, r.body, r) || !takeBytes(2, crlf, r)) return std::nullopt;
    }
  }
  // Delimited by the end of the connection.
  while (fill()) {
  }
  r.body += pending_;
  r.raw += pending_;
  pending_.clear();
  return r;
}

std::string RawClient::readUntilClose() {
  while (fill()) {
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

bool RawClient::peerClosed() {
  if (fd_ < 0) return true;
  char chunk[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;  // reset
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace harness

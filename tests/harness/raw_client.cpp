/*
 * Speaks HTTP over a plain TCP socket: the constructor connects, and the readers take lines and
 * counted bytes from pending_, which fill() tops up from the socket. What follows a response in
 * pending_ stays there for the next read. A negative fd_ stands for no connection, and the
 * operations check it before they use the socket. Socket errors and timeouts are noted in failure_
 * rather than thrown.
 */
#include "tests/harness/raw_client.hpp"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

std::optional<std::string> RawResponse::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    // The sizes must agree first, since strncasecmp over n.size() bytes would also accept a field
    // name that is only a prefix of `name`.
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

unsigned short RawClient::localPort() const {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

RawClient::RawClient(unsigned short port, std::chrono::milliseconds timeout,
                     std::string_view address, int receiveBuffer)
    : timeout_(timeout) {
  const std::string host(address);
  sockaddr_storage addr{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // Both views share one zeroed storage. The family set here later picks the kind of socket, and
  // `length` the part of the storage that connect reads.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return;
  }
  fd_ = ::socket(addr.ss_family, SOCK_STREAM, 0);
  // The buffer size has to be set before connect to take full effect, because the TCP window scale
  // is agreed in the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    // The cause is taken before close, which may change errno.
    failure_ = std::string("connect: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

void RawClient::resetOnClose() {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger now{1, 0};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // A closed peer gives EPIPE here instead of a SIGPIPE that would end the test process. The
    // kernel may take only part of the bytes, so the loop goes on with the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      failure_ = std::string("send: ") + std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

RawClient::Filled RawClient::fill(Clock::time_point deadline) {
  if (fd_ < 0) return Filled::closed;
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  char chunk[65536];
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms rather than timing out early. Below, a deadline
    // already past becomes 0, as poll takes a negative timeout to mean forever.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready == 0) {
      failure_ = "timeout";
      return Filled::timedOut;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure_ = std::string("poll: ") + std::strerror(errno);
      return Filled::closed;
    }
    // Readiness can prove false, so the read must not block: EAGAIN goes back to poll, with the
    // time left worked out afresh from the same deadline.
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      ++reads_;
      return Filled::data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    failure_ = n == 0 ? std::string("closed") : std::string("recv: ") + std::strerror(errno);
    return Filled::closed;  // the end of the stream, or a reset
  }
}

bool RawClient::fillUntilClose(Clock::time_point deadline) {
  for (;;) {
    switch (fill(deadline)) {
      case Filled::data:
        break;
      case Filled::closed:
        return true;
      case Filled::timedOut:
        return false;
    }
  }
}

bool RawClient::peerGoneUnread() {
  if (fd_ < 0) return true;
  // POLLIN is not asked for, so unread data does not end the wait; POLLERR and POLLHUP are
  // reported without asking.
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(timeout_.count())) > 0 &&
         (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
}

bool RawClient::takeLine(std::string& line, RawResponse& r) {
  std::size_t end;
  // Each search starts from the front, so a CR and LF that arrive in separate reads are still
  // found together.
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
  // "HTTP/1.1 200" is 12 characters long with the code at index 9; a shorter line leaves the
  // status 0.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  for (;;) {
    if (!takeLine(line, r)) return std::nullopt;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // A value of spaces only gives npos here, which erases it whole.
    value.erase(0, value.find_first_not_of(' '));
    r.fields.emplace_back(line.substr(0, colon), value);
  }
  // An interim 1xx answer is returned by itself; the final response takes another call.
  if (toHead || r.status / 100 == 1) return r;
  if (auto length = r.field("Content-Length")) {
    if (!takeBytes(std::strtoull(length->c_str(), nullptr, 10), r.body, r)) return std::nullopt;
    return r;
  }
  if (r.field("Transfer-Encoding") == "chunked") {
    for (;;) {
      if (!takeLine(line, r)) return std::nullopt;
      // Parsing stops at the first character that is not hexadecimal, so "1a;x" gives 26 and a
      // chunk extension is ignored.
      std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        if (!takeLine(line, r)) return std::nullopt;  // no trailers are sent
        return r;
      }
      std::string crlf;
      if (!takeBytes(size, r.body, r) || !takeBytes(2, crlf, r)) return std::nullopt;
    }
  }
  // Delimited by the end of the connection, which must come; a silence is not an end.
  for (Filled f; (f = fill(Clock::now() + timeout_)) != Filled::closed;) {
    if (f == Filled::timedOut) return std::nullopt;
  }
  r.body += pending_;
  r.raw += pending_;
  pending_.clear();
  return r;
}

std::optional<std::string> RawClient::readUntilClose(std::chrono::milliseconds within) {
  if (!fillUntilClose(Clock::now() + within)) return std::nullopt;
  std::string all = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  return all;
}

bool RawClient::peerClosed(std::chrono::milliseconds within) {
  return fillUntilClose(Clock::now() + within);
}

}  // namespace harness

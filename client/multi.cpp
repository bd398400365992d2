#include "client/multi.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "client/transfer.hpp"

namespace client {

namespace asio = boost::asio;
using boost::system::error_code;

// A socket curl asked us to watch. Those made by open() are ours to close; curl's own
// (the threaded resolver's wake-up pipe) are only watched and handed back on removal.
struct Multi::Socket {
  Socket(asio::io_context& io, curl_socket_t descriptorFd, bool ownedByUs)
      : fd(descriptorFd), descriptor(io), owned(ownedByUs) {}

  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  bool owned;
  // Set once the descriptor is closed or handed back: a wait that completes afterwards, or an
  // action that closed the socket under a handler, must not touch it again.
  bool closed = false;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool waiting[2] = {false, false};
  std::optional<std::chrono::steady_clock::time_point> writableSince;
};

namespace {

void check(CURLMcode code, const char* what) {
  if (code == CURLM_OK) return;
  std::fprintf(stderr, "client: %s: %s\n", what, curl_multi_strerror(code));
  std::abort();
}

constexpr int kPollBit[2] = {CURL_POLL_IN, CURL_POLL_OUT};
constexpr int kSelectBit[2] = {CURL_CSELECT_IN, CURL_CSELECT_OUT};

}  // namespace

Multi::Multi(asio::io_context& io, long maxIdleConnections)
    : io_(io), multi_(curl_multi_init()), timer_(io) {
  if (multi_ == nullptr) throw std::runtime_error("client: curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // The cache holds the connections in use as well as the idle ones; past this size the oldest
  // idle connection is closed when a transfer is done with its own.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxIdleConnections);
}

Multi::~Multi() {
  // Closes the cached connections, through closeSocket for the sockets that are ours.
  curl_multi_cleanup(multi_);
  for (auto& [fd, socket] : sockets_) {
    socket->closed = true;
    error_code ec;
    if (socket->owned) {
      socket->descriptor.close(ec);
    } else {
      socket->descriptor.release();
    }
  }
}

CURLMcode Multi::add(CURL* easy) {
  return curl_multi_add_handle(multi_, easy);
}

void Multi::remove(CURL* easy) {
  check(curl_multi_remove_handle(multi_, easy), "remove handle");
}

void Multi::adopt(CURL* easy) {
  // The close hook's data outlives the transfer: curl keeps it with the connection.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t Multi::open(const curl_sockaddr& address) {
  int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto socket = std::make_shared<Socket>(io_, fd, true);
  error_code ec;
  socket->descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  sockets_[fd] = std::move(socket);
  return fd;
}

std::optional<std::chrono::steady_clock::time_point> Multi::connectedAt(curl_socket_t fd) const {
  auto found = sockets_.find(fd);
  if (found == sockets_.end() || !found->second->owned) return std::nullopt;
  return found->second->writableSince;
}

// No exception may cross libcurl: the callbacks below catch what they call.
int Multi::closeSocket(void* self, curl_socket_t fd) noexcept {
  auto& multi = *static_cast<Multi*>(self);
  auto found = multi.sockets_.find(fd);
  if (found == multi.sockets_.end()) return ::close(fd);
  std::shared_ptr<Socket> socket = std::move(found->second);
  multi.sockets_.erase(found);
  socket->closed = true;
  // Pending waits complete with operation_aborted later, on the loop.
  error_code ec;
  socket->descriptor.close(ec);
  return ec ? -1 : 0;
}

int Multi::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) noexcept {
  try {
    static_cast<Multi*>(self)->watch(fd, what);
    return 0;
  } catch (...) {
    return -1;  // curl fails the transfers on that socket
  }
}

void Multi::watch(curl_socket_t fd, int what) {
  auto found = sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found == sockets_.end()) return;
    Socket& socket = *found->second;
    socket.wanted = 0;
    // Our own sockets stay registered until closeSocket: an idle connection may be watched
    // again when it is reused. curl's own are handed back now, before curl closes them.
    if (!socket.owned) {
      socket.closed = true;
      socket.descriptor.release();
      sockets_.erase(found);
    }
    return;
  }
  if (found == sockets_.end()) {
    auto socket = std::make_shared<Socket>(io_, fd, false);
    error_code ec;
    socket->descriptor.assign(fd, ec);
    if (ec) return;
    found = sockets_.emplace(fd, std::move(socket)).first;
  }
  std::shared_ptr<Socket> socket = found->second;
  socket->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  if (socket->wanted & CURL_POLL_IN) arm(socket, kRead);
  if (socket->wanted & CURL_POLL_OUT) arm(socket, kWrite);
}

// Asio's reactor is edge-triggered while curl expects to hear of a socket that is ready now,
// for example one it left unread data in or one that is already writable. A wait still learns
// of it: asio starts each wait by re-registering the descriptor (EPOLL_CTL_MOD), and the kernel
// then reports a descriptor that is ready already.
void Multi::arm(const std::shared_ptr<Socket>& socket, Direction direction) {
  if (socket->waiting[direction]) return;
  socket->waiting[direction] = true;
  std::weak_ptr<Multi> self = weak_from_this();
  auto onReady = [self, socket, direction](error_code ec) {
    socket->waiting[direction] = false;
    if (socket->closed || ec == asio::error::operation_aborted) return;
    if (direction == kWrite && !socket->writableSince) {
      socket->writableSince = std::chrono::steady_clock::now();
    }
    if (auto multi = self.lock()) multi->ready(socket, direction);
  };
  socket->descriptor.async_wait(direction == kRead ? asio::posix::descriptor_base::wait_read
                                                   : asio::posix::descriptor_base::wait_write,
                                std::move(onReady));
}

void Multi::ready(const std::shared_ptr<Socket>& socket, Direction direction) {
  if (!(socket->wanted & kPollBit[direction])) return;
  act(socket->fd, kSelectBit[direction]);
  if (!socket->closed && (socket->wanted & kPollBit[direction])) arm(socket, direction);
}

// curl moves its deadline with nearly every step of every transfer. Re-arming the loop's timer
// each time costs a system call (the timerfd under asio's timers), so the timer is only ever
// brought forward; when it fires before curl's latest deadline it is set again for that one
// (curl does not repeat a deadline it has already given). A deadline of now is met by a posted
// action.
int Multi::onTimer(CURLM*, long timeoutMs, void* self) noexcept {
  try {
    return static_cast<Multi*>(self)->setTimer(timeoutMs);
  } catch (...) {
    return -1;
  }
}

int Multi::setTimer(long timeoutMs) {
  Multi& multi = *this;
  if (timeoutMs <= 0) {
    multi.deadline_.reset();
    if (timeoutMs == 0 && !multi.actionPosted_) {
      multi.actionPosted_ = true;
      boost::asio::post(multi.io_, [weak = multi.weak_from_this()] {
        if (auto alive = weak.lock()) {
          alive->actionPosted_ = false;
          alive->act(CURL_SOCKET_TIMEOUT, 0);
        }
      });
    }
    return 0;
  }
  multi.deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!multi.timerArmed_ || multi.timer_.expiry() > *multi.deadline_) multi.armTimer();
  return 0;
}

void Multi::armTimer() {
  timerArmed_ = true;
  timer_.expires_at(*deadline_);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // brought forward: the newer wait owns the timer
    auto alive = weak.lock();
    if (!alive) return;
    alive->timerArmed_ = false;
    if (!alive->deadline_) return;  // curl has nothing due any more
    if (*alive->deadline_ > std::chrono::steady_clock::now()) {
      alive->armTimer();
      return;
    }
    alive->deadline_.reset();
    alive->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Multi::act(curl_socket_t fd, int events) {
  int running = 0;
  check(curl_multi_socket_action(multi_, fd, events, &running), "socket action");
  collectFinished();
}

void Multi::collectFinished() {
  // Collected first: finishing a transfer removes its handle, and may add it back to follow a
  // redirect, which is best not done while curl walks its message list.
  std::vector<std::pair<CURL*, CURLcode>> finished;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE)
      finished.emplace_back(message->easy_handle, message->data.result);
  }
  for (auto [easy, result] : finished) Transfer::finished(easy, result);
}

}  // namespace client

#include "console/writer.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace console::detail {
namespace {

// A batch buffer that grew past this for one huge print is given back once written.
constexpr std::size_t kKeptCapacity = 4 * 1024 * 1024;
// After a write the writer waits this long for more before it sleeps until woken: under load
// the prints of that moment then go out in one write, and cost no wake-up each.
constexpr std::chrono::milliseconds kLinger{2};
// What is queued while the writer lingers goes out at once past this size.
constexpr std::size_t kWriteAtOnce = 64 * 1024;

// An event loop's thread hands its wake-ups here; one is pending per writer at most.
struct Deferral {
  std::function<void(std::function<void()>)> post;
  Writer* pending[3] = {nullptr, nullptr, nullptr};  // standard output, error, the access log
};
thread_local Deferral* deferral = nullptr;

}  // namespace

bool deferWake(Writer* writer) {
  Deferral* d = deferral;
  if (d == nullptr) return false;
  for (Writer*& slot : d->pending) {
    if (slot == writer) return true;  // a wake-up is already on its way this turn
  }
  for (Writer*& slot : d->pending) {
    if (slot == nullptr) {
      slot = writer;
      d->post([d, writer] {
        for (Writer*& s : d->pending) {
          if (s == writer) s = nullptr;
        }
        writer->wake();
      });
      return true;
    }
  }
  return false;
}

void deferWakeUpsHere(std::function<void(std::function<void()>)> post) {
  static thread_local Deferral mine;
  mine.post = std::move(post);
  deferral = mine.post ? &mine : nullptr;
}

Writer::Writer(int fd, LineLosses losses) : fd_(fd), losses_(std::move(losses)) {
  thread_ = std::thread([this] { run(); });
  thread_.detach();  // the writer lives as long as the process; it may be writing as it exits
}

void Writer::append(std::string_view text) {
  offer(text, 0);
}

bool Writer::offer(std::string_view text, std::size_t limit) {
  bool asleep;
  bool hurry;
  {
    std::lock_guard lock(mutex_);
    if (limit != 0 && pending_.size() + inFlightBytes_ + text.size() > limit) return false;
    pending_ += text;
    ++pendingPrints_;
    ++appended_;
    queued_.store(pending_.size() + inFlightBytes_, std::memory_order_relaxed);
    asleep = asleep_;
    hurry = lingering_ && pending_.size() >= kWriteAtOnce;
  }
  // A writer that is writing looks for more when it is done, and one that lingers comes back
  // by itself.
  if (hurry) work_.notify_one();
  if (asleep && !deferWake(this)) wake();
  return true;
}

void Writer::replaceStream(int fd) {
  int unused = -1;
  {
    std::lock_guard lock(mutex_);
    unused = nextFd_;  // asked for before, and not taken up yet: what it would have had goes to fd_
    nextFd_ = fd;
    oldBytes_ = pending_.size();
  }
  if (unused >= 0) ::close(unused);
  work_.notify_one();
}

void Writer::wake() {
  bool asleep;
  {
    std::lock_guard lock(mutex_);
    asleep = asleep_ && pendingPrints_ != 0;
  }
  if (asleep) work_.notify_one();
}

bool Writer::waitIfFull(std::size_t highWater, Resume& resume) {
  std::lock_guard lock(mutex_);
  if (pending_.size() + inFlightBytes_ <= highWater) return false;
  waiting_.push_back(std::move(resume));
  return true;
}

void Writer::withdraw(std::uint64_t ticket) {
  std::list<Resume> taken;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [ticket](const Resume& r) { return r.ticket == ticket; });
    if (it == waiting_.end()) return;  // already on its way back
    taken.splice(taken.end(), waiting_, it);
  }
  wake(taken.front());
}

bool Writer::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = appended_;
  if (done_ < target) {
    flushWanted_ = true;  // no lingering: what is queued goes out now
    work_.notify_one();
  }
  auto caughtUp = [&] { return done_ >= target; };
  if (limit == std::chrono::milliseconds::max()) {
    written_.wait(lock, caughtUp);
    return true;
  }
  return written_.wait_for(lock, limit, caughtUp);
}

std::size_t Writer::printsWaiting() {
  std::lock_guard lock(mutex_);
  return pendingPrints_ + inFlightPrints_;
}

void Writer::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pendingPrints_ == 0 && nextFd_ < 0) {
      asleep_ = true;  // the next print wakes the writer
      work_.wait(lock, [this] { return pendingPrints_ != 0 || nextFd_ >= 0; });
      asleep_ = false;
    }
    if (nextFd_ >= 0) {
      // What was queued before the new stream was given goes to the old one first.
      if (oldBytes_ != 0) {
        std::string before = pending_.substr(0, oldBytes_);
        pending_.erase(0, oldBytes_);
        inFlightBytes_ = before.size();
        lock.unlock();
        writeOut(fd_, before);
        lock.lock();
        inFlightBytes_ = 0;
      }
      oldBytes_ = 0;
      const int old = std::exchange(fd_, std::exchange(nextFd_, -1));
      cut_ = false;  // a new file
      lock.unlock();
      ::close(old);
      lock.lock();
      if (pendingPrints_ == 0) continue;
    }
    batch.swap(pending_);
    inFlightBytes_ = batch.size();
    inFlightPrints_ = pendingPrints_;
    pendingPrints_ = 0;
    flushWanted_ = false;
    lock.unlock();
    writeOut(fd_, batch);
    batch.clear();
    if (batch.capacity() > kKeptCapacity) std::string().swap(batch);
    std::list<Resume> resume;
    lock.lock();
    done_ += inFlightPrints_;
    inFlightBytes_ = inFlightPrints_ = 0;
    queued_.store(pending_.size(), std::memory_order_relaxed);
    resume.swap(waiting_);  // each checks the queue again when it resumes
    lock.unlock();
    written_.notify_all();
    for (Resume& r : resume) wake(r);
    lock.lock();
    lingering_ = true;
    work_.wait_for(lock, kLinger, [this] {
      return flushWanted_ || pending_.size() >= kWriteAtOnce || nextFd_ >= 0;
    });
    lingering_ = false;
  }
}

void Writer::wake(Resume& resume) {
  boost::asio::post(resume.executor, [handler = std::move(resume.handler)]() mutable {
    // On the waiter's loop, as the slot's other uses: the wait is over, so is its cancellation.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)();
  });
}

boost::asio::awaitable<bool> waitForRoom(Writer& writer, std::size_t highWater) {
  namespace asio = boost::asio;
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  for (;;) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    bool full = true;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&writer, &full, &loop, highWater](auto handler) {
          Writer::Resume resume{loop, std::move(handler), writer.newTicket()};
          // The type-erased handler has a cancellation slot of its own, fed by the coroutine's.
          auto slot = asio::get_associated_cancellation_slot(resume.handler);
          if (slot.is_connected()) {
            slot.assign([&writer, ticket = resume.ticket](asio::cancellation_type) {
              writer.withdraw(ticket);
            });
          }
          full = writer.waitIfFull(highWater, resume);
          if (!full) Writer::wake(resume);
        },
        asio::use_awaitable);
    if (!full) co_return true;
    // Resumed: the writer caught up (others may have filled the queue again), or cancelled.
  }
}

void Writer::writeOut(int fd, std::string_view text) {
  if (!losses_) {
    writeAll(fd, text);
    return;
  }
  if (cut_) {
    if (const Written feed = writeAll(fd, "\n"); feed.error != 0) {
      losses_(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')), feed.error);
      return;
    }
    cut_ = false;
  }
  const Written w = writeAll(fd, text);
  if (w.error == 0) {
    losses_(0, 0);
    return;
  }
  if (w.bytes != 0) cut_ = text[w.bytes - 1] != '\n';
  // The line cut short is one of those whose line feed did not go out.
  const std::string_view rest = text.substr(w.bytes);
  losses_(static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')), w.error);
}

// write(2) until everything is out. A stream that is closed or broken, or refuses more (a full
// disk), is given up on: what is left of `text` is not written, and the prints behind it do not
// wait for ever.
Writer::Written Writer::writeAll(int fd, std::string_view text) {
  Written w;
  while (w.bytes < text.size()) {
    const ssize_t n = ::write(fd, text.data() + w.bytes, text.size() - w.bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor: wait for room
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      w.error = errno;
      return w;
    }
    if (n == 0) {  // nothing taken, and no reason given
      w.error = EIO;
      return w;
    }
    w.bytes += static_cast<std::size_t>(n);
  }
  return w;
}

Writer& standardOutput() {
  static Writer* writer = new Writer(STDOUT_FILENO);
  return *writer;
}

Writer& standardError() {
  static Writer* writer = new Writer(STDERR_FILENO);
  return *writer;
}

}  // namespace console::detail

#include "console/writer.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace console::detail {
namespace {

// A batch buffer that grew past this for one huge print is given back once written.
constexpr std::size_t kKeptCapacity = 4 * 1024 * 1024;

// An event loop's thread hands its wake-ups here; one is pending per writer at most.
struct Deferral {
  std::function<void(std::function<void()>)> post;
  Writer* pending[2] = {nullptr, nullptr};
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

Writer::Writer(int fd) : fd_(fd) {
  thread_ = std::thread([this] { run(); });
  thread_.detach();  // the writer lives as long as the process; it may be writing as it exits
}

void Writer::append(std::string_view text) {
  bool idle;
  {
    std::lock_guard lock(mutex_);
    pending_ += text;
    ++pendingPrints_;
    ++appended_;
    queued_.store(pending_.size() + inFlightBytes_, std::memory_order_relaxed);
    idle = !writing_;
  }
  if (!idle) return;  // the writer looks for more when it is done
  if (!deferWake(this)) wake();
}

void Writer::wake() {
  bool idle;
  {
    std::lock_guard lock(mutex_);
    idle = !writing_ && pendingPrints_ != 0;
  }
  if (idle) work_.notify_one();
}

bool Writer::waitIfFull(std::size_t highWater, Resume& resume) {
  std::lock_guard lock(mutex_);
  if (pending_.size() + inFlightBytes_ <= highWater) return false;
  waiting_.push_back(std::move(resume));
  return true;
}

bool Writer::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = appended_;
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
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return pendingPrints_ != 0; });
      batch.swap(pending_);
      inFlightBytes_ = batch.size();
      inFlightPrints_ = pendingPrints_;
      pendingPrints_ = 0;
      writing_ = true;
    }
    writeAll(fd_, batch);
    batch.clear();
    if (batch.capacity() > kKeptCapacity) std::string().swap(batch);
    std::vector<Resume> resume;
    {
      std::lock_guard lock(mutex_);
      done_ += inFlightPrints_;
      inFlightBytes_ = inFlightPrints_ = 0;
      queued_.store(pending_.size(), std::memory_order_relaxed);
      writing_ = false;
      resume.swap(waiting_);  // each checks the queue again when it resumes
    }
    written_.notify_all();
    for (Resume& r : resume) wake(r);
  }
}

void Writer::wake(Resume& resume) {
  boost::asio::post(resume.executor,
                    [handler = std::move(resume.handler)]() mutable { std::move(handler)(); });
}

// write(2) until everything is out. A stream that is closed or broken is given up on: there
// is nowhere left to report it, and the prints behind it must not wait for ever.
void Writer::writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor: wait for room
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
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

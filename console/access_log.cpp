/*
 * Puts access-log lines on a writer's queue and counts what becomes of them. Lines are lost in two
 * places: `write()` counts those the full queue refuses, while the writer of a file reports failed
 * writes to `Losses`. Only the second kind is told on standard error, through a throttle;
 * `dropped()` adds up both. A log to standard error has no `Losses`, so its failed writes are not
 * counted here.
 */
#include "console/access_log.hpp"

#include <cerrno>
#include <cstring>

#include <mutex>

#include <fcntl.h>

#include "console/dated_line.hpp"
#include "console/throttle.hpp"
#include "console/writer.hpp"

namespace console {

// Told by the file's writer of each write's losses, on its thread; read by the metrics and by
// the last words.
struct AccessLog::Losses {
  explicit Losses(std::string p) : path(std::move(p)) {}

  // The error is stored before `tell()` builds a line from it. The first lock ends with its block,
  // since `tell()` takes the same non-recursive mutex, and printing happens with the mutex
  // released.
  void written(std::uint64_t lost, int error) {
    if (lost != 0) {
      dropped.fetch_add(lost, std::memory_order_relaxed);
      std::lock_guard lock(mutex);
      lastError = error;
    }
    if (std::optional<std::string> line = tell(lost, Throttle::Clock::now())) {
      printDatedError(*line);
    }
  }

  // The line to write now for `lost` more lines, if one is due.
  std::optional<std::string> tell(std::uint64_t lost, Throttle::Clock::time_point now) {
    std::lock_guard lock(mutex);
    // Asked before `note()`, so that it speaks of earlier lines only; it decides whether the count
    // reads "more".
    const bool first = !throttle.told();
    const std::optional<std::uint64_t> count = throttle.note(lost, now);
    if (!count) return std::nullopt;
    return line(*count, first);
  }

  std::optional<std::string> untold() {
    std::lock_guard lock(mutex);
    const bool first = !throttle.told();
    const std::uint64_t count = throttle.takeHeld();
    if (count == 0) return std::nullopt;
    return line(count, first);
  }

  // Call with `mutex` held, as it reads `lastError`. A first count of 3 gives "3 lines dropped", a
  // later count of 1 "1 more line dropped".
  std::string line(std::uint64_t count, bool first) const {
    return "access log: cannot write to " + path + ": " + std::strerror(lastError) + "; " +
           std::to_string(count) + (first ? "" : " more") + (count == 1 ? " line" : " lines") +
           " dropped";
  }

  const std::string path;
  std::atomic<std::uint64_t> dropped{0};
  std::mutex mutex;
  Throttle throttle{kTellEvery};
  int lastError = 0;
};

namespace {

int openForAppending(const std::string& path, std::string& problem) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) problem = std::strerror(errno);
  return fd;
}

}  // namespace

std::unique_ptr<AccessLog> AccessLog::open(const std::string& target, std::string& problem) {
  if (target == "stderr") {
    // The empty path is what makes `toFile()` false and `reopen()` do nothing.
    std::unique_ptr<AccessLog> log(new AccessLog({}));
    log->writer_ = &detail::standardError();
    return log;
  }
  const int fd = openForAppending(target, problem);
  if (fd < 0) return nullptr;
  std::unique_ptr<AccessLog> log(new AccessLog(target));
  log->losses_ = std::make_shared<Losses>(target);
  // The writer's thread may still be writing as the process exits, as standard output's may.
  log->writer_ = new detail::Writer(
      fd, [losses = log->losses_](std::uint64_t lost, int error) { losses->written(lost, error); });
  return log;
}

AccessLog::AccessLog(std::string path) : path_(std::move(path)) {}

AccessLog::~AccessLog() = default;

// The event loops write at once: the counts are shared, each a single atomic add.
void AccessLog::write(std::string_view line) {
  if (writer_->offer(line, kQueueLimit)) {
    lines_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void AccessLog::writeRecord(std::string_view line) {
  writer_->append(line);
  lines_.fetch_add(1, std::memory_order_relaxed);
}

bool AccessLog::reopen(std::string& problem) {
  if (!toFile()) return true;
  // Opened before the writer is touched, so a failure leaves the old descriptor in use.
  const int fd = openForAppending(path_, problem);
  if (fd < 0) return false;
  writer_->replaceStream(fd);
  return true;
}

bool AccessLog::flush(std::chrono::milliseconds limit) {
  return writer_->flush(limit);
}

std::optional<std::string> AccessLog::untoldLosses() {
  if (!losses_) return std::nullopt;
  return losses_->untold();
}

// A line queued and then lost in writing is in `lines()` too. Of 5 lines, with 1 refused by the
// queue and 2 lost in writing, `lines()` gives 4 and this 3.
std::uint64_t AccessLog::dropped() const {
  const std::uint64_t lost = losses_ ? losses_->dropped.load(std::memory_order_relaxed) : 0;
  return dropped_.load(std::memory_order_relaxed) + lost;
}

}  // namespace console

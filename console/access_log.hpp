#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace console {

namespace detail {
class Writer;
}

// Where the access log goes: standard error, or a file appended to. Lines are queued whole and
// written in order by one thread, like standard output's prints, but the queue is bounded:
// while kQueueLimit bytes wait (the reader has stalled, the disk is full), new lines are
// dropped whole and counted, and the caller never waits. With standard error the lines share
// its writer with the dated lines, so the two never split each other.
class AccessLog {
 public:
  static constexpr std::size_t kQueueLimit = 1024 * 1024;

  // `target` is "stderr" or the path of a file, opened for appending (made, mode 0644, when it
  // does not exist). Nothing, and the reason in `problem`, when it cannot be opened.
  static std::unique_ptr<AccessLog> open(const std::string& target, std::string& problem);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues one line (its line feed included), or drops it when the queue is full.
  void write(std::string_view line);
  // A record of the service's own (it listens, it stops): queued however full the queue is.
  void writeRecord(std::string_view line);

  // Whether the log is a file, which reopen() opens again, and its path.
  bool toFile() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Opens the file again by its name (logrotate has renamed it): lines from now on go to the new
  // file, once those already queued have gone to the old one. False, and the reason in
  // `problem`, when it cannot be opened; the old file is then written on.
  bool reopen(std::string& problem);

  // Waits until what is queued has been written, at most `limit`.
  bool flush(std::chrono::milliseconds limit);

  // Lines queued so far (records included), and lines dropped.
  std::uint64_t lines() const { return lines_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  AccessLog(std::string path, detail::Writer* writer);
  std::string path_;        // empty for standard error
  detail::Writer* writer_;  // standard error's, or this log's own (never destroyed)
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace console

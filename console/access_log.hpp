#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace console {

namespace detail {
class Writer;
}

// Where the access log goes: standard error, or a file appended to. Lines are queued whole and
// written in order by one thread, like standard output's prints, but the queue is bounded:
// while kQueueLimit bytes wait (the reader has stalled, the disk is slow), new lines are
// dropped whole and counted, and the caller never waits. With standard error the lines share
// its writer with the dated lines, so the two never split each other.
//
// A file that refuses lines (a full disk, a quota, /dev/full) loses them: they are counted as
// dropped, and standard error is told, at once for the first, then at most once every
// kTellEvery with the count since ("access log: cannot write to <path>: <reason>; 3 lines
// dropped", "...; 41 more lines dropped"). A line cut short by a failed write is ended before
// the next one, which starts on a line of its own once the file takes lines again.
class AccessLog {
 public:
  static constexpr std::size_t kQueueLimit = 1024 * 1024;
  static constexpr std::chrono::minutes kTellEvery{1};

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
  // The standard-error line for the lines lost in writes that no line has told of yet (held
  // back by kTellEvery), and nothing when there are none: for the last words as the process
  // ends, after a flush.
  std::optional<std::string> untoldLosses();

  // Lines queued so far (records included), and lines dropped, for a full queue or a write
  // that failed.
  std::uint64_t lines() const { return lines_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const;

  struct Losses;

 private:
  explicit AccessLog(std::string path);
  std::string path_;  // empty for standard error
  // What the file's writes lost, shared with its writer (which outlives the log).
  std::shared_ptr<Losses> losses_;
  detail::Writer* writer_ = nullptr;  // standard error's, or this log's own (never destroyed)
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace console

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace console::detail {

// One output stream and the thread that writes it. Callers append whole prints to a buffer;
// the thread takes the buffer as it is and writes it, while callers fill the next one.
class Writer {
 public:
  // For a stream of whole lines that may refuse them (a log file on a full disk): told after
  // each write how many lines were lost (cut short or not written at all) and why (the errno;
  // 0 and 0 when all went out). Called on the writer's thread, before a flush() waiting for
  // those lines returns.
  using LineLosses = std::function<void(std::uint64_t lost, int error)>;

  // With `losses`, the writer keeps the stream's lines whole: after a write that cut a line
  // short, the next write begins with a line feed, so that the next line starts on a line of
  // its own. Without, a stream that fails is given up on as it is.
  explicit Writer(int fd, LineLosses losses = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `text`. A writer asleep is woken, or, on a thread that defers its wake-ups (an
  // event loop, see deferWakeUps), has it woken once the loop's current turn is over: the
  // prints of one turn then cost one wake-up and go out in one write. After each write the
  // writer lingers a moment (2 ms) for more before it sleeps, so that under load the prints
  // of that moment go out together without waking it; a caller of flush() does not wait for
  // the moment to pass.
  void append(std::string_view text);
  // Queues `text` as append() does while at most `limit` bytes would then wait; otherwise drops
  // it whole and returns false. For lines that may be lost but must never hold up
  // their caller, nor pile up, behind a reader that has stopped.
  bool offer(std::string_view text, std::size_t limit);
  void wake();
  // Has the thread write what is queued from now on to `fd`, and close the descriptor it had
  // once what was queued before has gone there: a log file opened again under its old name,
  // after it was renamed. No print is split between the two.
  void replaceStream(int fd);
  // Whether more than `highWater` bytes wait; if so, `resume` runs (posted to its executor)
  // once the writer has caught up, and this returns true.
  struct Resume {
    boost::asio::any_io_executor executor;  // the waiting coroutine's loop
    boost::asio::any_completion_handler<void()> handler;
    std::uint64_t ticket = 0;  // names the wait for withdraw (see newTicket)
  };
  std::uint64_t newTicket() { return tickets_.fetch_add(1, std::memory_order_relaxed) + 1; }
  bool waitIfFull(std::size_t highWater, Resume& resume);
  // Runs the wait `ticket` now, if the writer has not resumed it yet (a cancelled wait).
  void withdraw(std::uint64_t ticket);
  // Runs a waiter's handler on its loop, its cancellation slot cleared first.
  static void wake(Resume& resume);
  bool flush(std::chrono::milliseconds limit);
  // Whether more than `highWater` bytes wait (a glance, without the lock).
  bool over(std::size_t highWater) const {
    return queued_.load(std::memory_order_relaxed) > highWater;
  }
  std::size_t printsWaiting();

 private:
  void run();
  // Writes `text` to `fd`, keeping the lines whole and telling of losses when asked to.
  void writeOut(int fd, std::string_view text);
  struct Written {
    std::size_t bytes = 0;
    int error = 0;  // the errno of the write that failed; 0 when all went out
  };
  static Written writeAll(int fd, std::string_view text);

  int fd_;                    // used by the writer thread only
  LineLosses losses_;         // set at construction, called by the writer thread only
  bool cut_ = false;          // the last write to fd_ ended within a line (with losses_)
  int nextFd_ = -1;           // where replaceStream() asks it to go on
  std::size_t oldBytes_ = 0;  // of pending_, queued before and so still for fd_
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable written_;
  std::string pending_;
  std::size_t pendingPrints_ = 0;
  std::size_t inFlightBytes_ = 0;
  std::size_t inFlightPrints_ = 0;
  std::uint64_t appended_ = 0;  // prints appended so far
  std::uint64_t done_ = 0;      // prints written (or given up on) so far
  bool asleep_ = false;         // waiting for a print, to be woken by it
  bool lingering_ = false;      // waiting a moment after a write, for more to gather
  bool flushWanted_ = false;    // someone waits for what is queued: no lingering
  // A list, so that taking one out moves no other: Boost 1.81's any_completion_handler
  // recurses without end when it is move-assigned.
  std::list<Resume> waiting_;
  std::atomic<std::uint64_t> tickets_{0};
  std::atomic<std::size_t> queued_{0};  // pending_ and in-flight bytes, for over()
  std::thread thread_;
};

// Resumes at once while at most `highWater` bytes wait for `writer`; otherwise waits for it to
// catch up, without blocking the event loop. True when there is room; false when the wait was
// cancelled through the coroutine's cancellation slot, or began after such a cancellation.
boost::asio::awaitable<bool> waitForRoom(Writer& writer, std::size_t highWater);

// On a thread that defers its wake-ups: has `writer` woken later in this turn, and returns
// true; elsewhere returns false.
bool deferWake(Writer* writer);
void deferWakeUpsHere(std::function<void(std::function<void()>)> post);

// The writers of standard output and standard error, made on first use and kept for the
// life of the process (they may still be writing while it exits).
Writer& standardOutput();
Writer& standardError();

}  // namespace console::detail

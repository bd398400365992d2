#include "console/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace std::chrono_literals;
using console::detail::Writer;

// A pipe whose read end the test drains; the writer is never destroyed (its thread runs on).
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    writer = new Writer(fds[1]);
  }
  // What arrives within `limit`, until `bytes` have come.
  std::string read(std::size_t bytes, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (got.size() < bytes) {
      // Worked out anew before each poll, so `limit` bounds the whole read and not each chunk.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      // Takes whatever has arrived, up to the buffer's size, so the result can be longer than
      // `bytes`; callers that compare the text or its length notice a surplus.
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::array<int, 2> fds{};
  Writer* writer;
};

TEST(ConsoleWriter, PrintsFromManyThreadsComeOutWholeAndInOrder) {
  Pipe pipe;
  constexpr int kThreads = 4;
  constexpr int kPrints = 3000;
  std::vector<std::string> prints[kThreads];
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPrints; ++i) {
      // Sizes from a few bytes to about 5 KB, so that some batches hold one print only.
      std::string print = "thread " + std::to_string(t) + " print " + std::to_string(i) + " ";
      // Print 3 of thread 1 gets (111 + 11) % 5000 = 122 letters 'b'.
      print.append(static_cast<std::size_t>((i * 37 + t * 11) % 5000), static_cast<char>('a' + t));
      print += '\n';
      total += print.size();
      prints[t].push_back(std::move(print));
    }
  }
  std::string out;
  // Started before the appending threads, because `total` is far more than a pipe holds.
  std::thread reader([&] { out = pipe.read(total, 60s); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const std::string& print : prints[t]) {
        pipe.writer->append(print);
        if (print.size() % 7 == 0) std::this_thread::sleep_for(50us);  // now and then, a pause
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(pipe.writer->flush(60s));
  reader.join();
  ASSERT_EQ(out.size(), total);

  // The index each thread's next line must carry. Threads may interleave freely, but a line lost,
  // repeated or swapped within one thread fails at once.
  int next[kThreads] = {};
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(at, end + 1 - at);
    int thread = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d print %d ", &thread, &index), 2) << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    ASSERT_EQ(index, next[thread]) << "out of order in thread " << thread;
    ASSERT_EQ(line, prints[thread][static_cast<std::size_t>(index)]) << "a print was split";
    ++next[thread];
    at = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPrints);
}

// Every state the writer can be in when a print comes (asleep, writing, waiting a moment for
// more): the print goes out without anybody flushing.
TEST(ConsoleWriter, EveryPrintGoesOutWithoutAFlush) {
  Pipe pipe;
  for (const auto pause : {0us, 100us, 1000us, 1900us, 2500us, 5000us}) {
    for (int round = 0; round < 5; ++round) {
      pipe.writer->append("first\n");
      ASSERT_EQ(pipe.read(6, 2s), "first\n");
      std::this_thread::sleep_for(pause);
      pipe.writer->append("second\n");
      ASSERT_EQ(pipe.read(7, 2s), "second\n") << "after a pause of " << pause.count() << " us";
    }
  }
}

// Standard output may be a descriptor another program made non-blocking: a full pipe is then
// waited out as for a blocking one.
TEST(ConsoleWriter, FlushWaitsForAStalledReaderOnlyAsLongAsItIsAllowed) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    Pipe pipe;
    ASSERT_GT(::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096), 0);
    if (nonBlocking) {
      ASSERT_EQ(::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK), 0);
    }
    const std::string print(1000, 'x');
    for (int i = 0; i < 100; ++i) pipe.writer->append(print + "\n");
    EXPECT_FALSE(pipe.writer->flush(100ms));
    EXPECT_GT(pipe.writer->printsWaiting(), 0U);
    std::string out;
    std::thread reader([&] { out = pipe.read(100 * 1001, 30s); });
    EXPECT_TRUE(pipe.writer->flush(30s));
    // Everything written is in the pipe now: closing it ends the reader at once.
    ::close(pipe.fds[1]);
    reader.join();
    EXPECT_EQ(out.size(), 100U * 1001U);
    EXPECT_EQ(pipe.writer->printsWaiting(), 0U);
  }
}

// The bytes being written count as waiting until they are out: a reader that stalls in the
// middle of a large batch holds back those who wait for room as much as one that stalls before.
TEST(ConsoleWriter, TheHighWaterMarkCountsTheBytesBeingWritten) {
  Pipe pipe;
  ASSERT_GT(::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string half(600 * 1024, 'x');
  pipe.writer->append(half);
  // Once its first bytes are in the pipe, the writer is stuck on the rest of that print.
  pollfd p{pipe.fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  pipe.writer->append(half);
  const std::size_t queued = 2 * half.size();
  EXPECT_TRUE(pipe.writer->over(queued - 1));
  EXPECT_FALSE(pipe.writer->over(queued));

  // Kept for the life of the process: the writer's thread may still be inside its post to
  // the loop when the waiter has already run.
  static auto* const loop = new boost::asio::io_context;
  boost::asio::io_context& io = *loop;
  auto work = boost::asio::make_work_guard(io);
  bool resumed = false;
  Writer::Resume resume{io.get_executor(), [&resumed] { resumed = true; }};
  ASSERT_TRUE(pipe.writer->waitIfFull(queued - 1, resume));
  std::thread reader([&] { pipe.read(queued, 30s); });
  while (!resumed && io.run_one_for(30s) != 0) {
  }
  reader.join();
  EXPECT_TRUE(resumed) << "the writer caught up and woke the waiter";
}

// A coroutine's wait for room in the queue, with a cancellation signal of its own.
struct RoomWait {
  boost::asio::cancellation_signal cancel;
  std::optional<bool> room;  // what the wait said, once it is over
};

void startWait(boost::asio::io_context& io, Writer& writer, std::size_t highWater, RoomWait& wait) {
  namespace asio = boost::asio;
  asio::co_spawn(
      io, console::detail::waitForRoom(writer, highWater),
      asio::bind_cancellation_slot(wait.cancel.slot(), [&wait](std::exception_ptr, bool room) {
        EXPECT_FALSE(wait.room) << "resumed twice";
        wait.room = room;
      }));
}

// Runs `io` until `wait` is over, for at most `limit`.
bool runUntilOver(boost::asio::io_context& io, const RoomWait& wait, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!wait.room && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  return wait.room.has_value();
}

TEST(ConsoleWriter, AWaitForRoomEndsWhenTheReaderCatchesUpOrWhenItIsCancelled) {
  Pipe pipe;
  ASSERT_GT(::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096), 0);
  constexpr std::size_t kHighWater = 16 * 1024;
  // Never destroyed, as the service's loops are not: the writer's thread may still be on its
  // way out of a post to it.
  static auto* const loop = new boost::asio::io_context;
  boost::asio::io_context& io = *loop;
  auto busy = boost::asio::make_work_guard(io);  // the loop runs on between the waits
  RoomWait early;
  startWait(io, *pipe.writer, kHighWater, early);
  ASSERT_TRUE(runUntilOver(io, early, 10s));
  EXPECT_EQ(early.room, true) << "an empty queue has room";

  const std::string print = std::string(1000, 'x') + "\n";
  for (int i = 0; i < 64; ++i) pipe.writer->append(print);  // nobody reads: 64 KB stay queued
  RoomWait cancelled, kept;                                 // the first to wait leaves first
  startWait(io, *pipe.writer, kHighWater, cancelled);
  startWait(io, *pipe.writer, kHighWater, kept);
  io.poll();
  EXPECT_FALSE(kept.room);
  EXPECT_FALSE(cancelled.room);

  // The client of one leaves: its wait ends at once, the reader still away.
  cancelled.cancel.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntilOver(io, cancelled, 10s)) << "a cancelled wait goes on waiting";
  EXPECT_EQ(cancelled.room, false);
  EXPECT_FALSE(kept.room);

  // The reader comes back: the other wait ends with room, and the cancelled one stays over.
  std::string out;
  std::thread reader([&] { out = pipe.read(64 * print.size(), 30s); });
  EXPECT_TRUE(runUntilOver(io, kept, 30s));
  EXPECT_EQ(kept.room, true);
  reader.join();
  EXPECT_EQ(out.size(), 64 * print.size());
  io.poll();  // a second resumption of either would show here
}

}  // namespace

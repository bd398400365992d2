// The access log's queue: bounded, whole lines only, and a file opened again after a rename.
#include "console/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/writer.hpp"
#include "tests/harness/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lines of `size` bytes, numbered, so that a split or a loss shows.
std::string line(int n, std::size_t size) {
  std::string text = "line " + std::to_string(n) + " ";
  text.resize(size - 1, 'x');
  return text + "\n";
}

// Whether `text` is made of whole lines from line(), in rising order; how many.
int wholeLinesInOrder(const std::string& text, std::size_t size, int& last) {
  int count = 0;
  for (std::size_t at = 0; at < text.size(); at += size) {
    int n = -1;
    if (std::sscanf(text.c_str() + at, "line %d ", &n) != 1 || n <= last) return -1;
    if (text.compare(at, size, line(n, size)) != 0) return -1;
    last = n;
    ++count;
  }
  return count;
}

// Nobody reads the pipe: the lines that fit are queued, the rest dropped whole, at once; once
// the reader comes back, what was queued arrives whole and in order.
TEST(AccessLogQueue, LinesPastTheBoundAreDroppedWholeAndNeverWaitedFor) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);  // the test reads what is there
  auto* writer = new console::detail::Writer(fds[1]);  // lives on, as the service's do
  constexpr std::size_t kSize = 300;
  constexpr std::size_t kLimit = 64 * 1024;
  int queued = 0, dropped = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    (writer->offer(line(i, kSize), kLimit) ? queued : dropped) += 1;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "an offer waited for the reader";
  EXPECT_GT(dropped, 0);
  // The pipe's 64 KiB and the bound's: no more than that was taken in.
  EXPECT_LE(static_cast<std::size_t>(queued) * kSize, 2 * kLimit + 64 * 1024);

  std::string out;
  char buffer[65536];
  ASSERT_TRUE(harness::eventually([&] {
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() >= static_cast<std::size_t>(queued) * kSize) break;
    }
    return out.size() >= static_cast<std::size_t>(queued) * kSize;
  }));
  EXPECT_TRUE(writer->flush(10s));
  int last = -1;
  EXPECT_EQ(wholeLinesInOrder(out, kSize, last), queued);
  // Room again: a line offered now goes through.
  EXPECT_TRUE(writer->offer(line(5000, kSize), kLimit));
}

class AccessLogFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  const fs::path dir_ = fs::temp_directory_path() / ("access-log-" + std::to_string(::getpid()));
};

TEST_F(AccessLogFile, OpensForAppendingAndRefusesAPathItCannotOpen) {
  const fs::path path = dir_ / "access.log";
  std::ofstream(path) << "kept\n";
  std::string problem;
  auto log = console::AccessLog::open(path.string(), problem);
  ASSERT_TRUE(log) << problem;
  log->write("new\n");
  ASSERT_TRUE(log->flush(10s));
  EXPECT_EQ(readFile(path), "kept\nnew\n");
  EXPECT_EQ(log->lines(), 1u);

  EXPECT_FALSE(console::AccessLog::open((dir_ / "no" / "such.log").string(), problem));
  EXPECT_EQ(problem, "No such file or directory");
}

// As logrotate does it: the file is renamed, then the service told to open it again. Lines
// written meanwhile go on into the renamed file, those after the reopen into the new one,
// none split between them.
TEST_F(AccessLogFile, AReopenAfterARenameGoesOnInANewFile) {
  const fs::path path = dir_ / "access.log";
  std::string problem;
  auto log = console::AccessLog::open(path.string(), problem);
  ASSERT_TRUE(log) << problem;
  constexpr std::size_t kSize = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::thread writer([&] {
    while (!stop) {
      log->write(line(next++, kSize));
      std::this_thread::sleep_for(20us);
    }
  });
  ASSERT_TRUE(harness::eventually([&] { return next > 100; }));
  fs::rename(path, dir_ / "access.log.1");
  const int renamedAt = next;
  ASSERT_TRUE(harness::eventually([&] { return next > renamedAt + 100; }));
  ASSERT_TRUE(log->reopen(problem)) << problem;
  ASSERT_TRUE(harness::eventually([&] { return fs::file_size(path) > 100 * kSize; }));
  stop = true;
  writer.join();
  ASSERT_TRUE(log->flush(10s));

  int last = -1;
  const int before = wholeLinesInOrder(readFile(dir_ / "access.log.1"), kSize, last);
  const int after = wholeLinesInOrder(readFile(path), kSize, last);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  EXPECT_EQ(before + after, next.load()) << "a line was lost or split";

  // A reopen that fails leaves the log on the file it has.
  fs::remove_all(dir_);
  EXPECT_FALSE(log->reopen(problem));
  EXPECT_EQ(problem, "No such file or directory");
}

}  // namespace

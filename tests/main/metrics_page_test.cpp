// The metrics page's process figures.
#include "main/metrics_page.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The value of an unlabelled sample; -1 when the page has none.
double sample(const std::string& page, const std::string& name) {
  const std::size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + name.size() + 2));
}

// Scraped when every descriptor is taken, which is when they matter most, the figures must need
// no descriptor of their own (and so no listing of the open ones either).
TEST(MetricsPage, ProcessFiguresAreReadWithNoDescriptorLeft) {
  struct stat dir {};
  if (::stat("/proc/self/fd", &dir) != 0 || dir.st_size == 0) {
    GTEST_SKIP() << "this kernel does not give /proc/self/fd its count (Linux 6.2 on)";
  }
  conservation::metricsPage();  // as a service that has been scraped before
  std::size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open += entry.is_symlink() ? 1 : 0;
  }
  --open;  // the listing's own

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(dir.st_size) + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const std::string page = conservation::metricsPage();
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(sample(page, "process_open_fds"), static_cast<double>(open + taken.size()));
  EXPECT_EQ(sample(page, "process_max_fds"), static_cast<double>(low.rlim_cur));
  EXPECT_GT(sample(page, "process_resident_memory_bytes"), 1e6);
}

}  // namespace

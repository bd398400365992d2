// The build's revision, as cmake/BuildInfo.cmake reads it from git at build time.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs a shell command; its standard output, without the last line feed.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class BuildInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v git").empty()) GTEST_SKIP() << "no git on this machine";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The revision the script writes for `source`.
  std::string revisionOf(const fs::path& source) {
    run(std::string(CONSERVATION_CMAKE) + " -DSOURCE_DIR=" + source.string() +
        " -DOUTPUT=" + output().string() + " -DVERSION=1.0 -P " + CONSERVATION_BUILD_INFO_SCRIPT);
    std::ifstream in(output());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"re(return \{"1\.0", "([^"]*)"\};)re"))) {
      return "no revision in: " + text;
    }
    return m[1];
  }
  fs::path output() const { return dir_ / "build_info.cpp"; }

  std::string git(const fs::path& repo, const std::string& args) {
    return run("git -C " + repo.string() + " -c user.name=t -c user.email=t@example.org " + args +
               " 2>/dev/null");
  }

  const fs::path dir_ = fs::temp_directory_path() / ("build-info-" + std::to_string(::getpid()));
};

TEST_F(BuildInfo, TheRevisionIsTheCheckoutsCommitOrUnknown) {
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(revisionOf(plain), "unknown");

  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo / "sub");
  std::ofstream(repo / "file") << "one\n";
  git(repo, "init -q");
  git(repo, "add file");
  git(repo, "commit -q -m one");
  const std::string hash = git(repo, "rev-parse --short=12 HEAD");
  ASSERT_EQ(hash.size(), 12u);
  EXPECT_EQ(revisionOf(repo), hash);
  std::ofstream(repo / "untracked") << "not in git\n";
  EXPECT_EQ(revisionOf(repo), hash) << "an untracked file is no change to the build";
  // A source tree unpacked inside another checkout is not that checkout.
  EXPECT_EQ(revisionOf(repo / "sub"), "unknown");

  std::ofstream(repo / "file") << "two\n";
  EXPECT_EQ(revisionOf(repo), hash + "-dirty");
}

// The file is written at every build; rewritten only when its text changes, it costs no
// recompilation at an unchanged revision.
TEST_F(BuildInfo, AnUnchangedRevisionLeavesTheFileAlone) {
  ASSERT_EQ(revisionOf(dir_), "unknown");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(output(), old);
  ASSERT_EQ(revisionOf(dir_), "unknown");
  EXPECT_EQ(fs::last_write_time(output()), old);
}

}  // namespace

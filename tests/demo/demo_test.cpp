// make demo as a user runs it: in a process group of its own (a terminal's foreground job) with
// PORT set, asked for reports, then stopped with SIGINT to that group (Ctrl-C). Every process of
// a run carries a variable of this test's in its environment, inherited from make down to the
// service and the mock, so the run's processes are told apart from all others, orphans too.
//
// make demo runs a preset's build (build/<preset>); a build anywhere else, or a run that asks for
// it, runs the script that make demo calls, demo/run.sh, on this build's own programs.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"
#include "webapp/record_json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

struct Process {
  pid_t pid;
  std::string name;  // its command name (comm)
};

// The processes whose environment holds `entry` ("NAME=value"), this one aside.
std::vector<Process> processesWith(const std::string& entry) {
  std::vector<Process> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string pid = dir.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(pid) == ::getpid()) continue;
    const std::string environ = readFile(dir.path() / "environ");
    if (environ.find('\0' + entry + '\0') == std::string::npos &&
        !environ.starts_with(entry + '\0')) {
      continue;
    }
    std::string name = readFile(dir.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    found.push_back({std::stoi(pid), name});
  }
  return found;
}

// How a run is started besides its port.
struct DemoOptions {
  bool script = false;     // demo/run.sh on this build, without make
  std::string mockPort{};  // DEMO_MOCK_PORT, when not empty
};

class DemoRun {
 public:
  explicit DemoRun(unsigned short port, DemoOptions options = {})
      : mark_("DEMO_TEST_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(port)),
        outPath_(fs::temp_directory_path() /
                 ("conservation-demo-test-" + std::to_string(::getpid()) + ".out")) {
    const fs::path source = CONSERVATION_SOURCE_DIR;
    const fs::path build = CONSERVATION_BUILD_DIR;
    const bool presetBuild = !options.script && build.parent_path() == source / "build";
    const std::string presetArg = "PRESET=" + build.filename().string();
    const std::string script = (source / "demo" / "run.sh").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // As a terminal starts a job: whatever this process ignores or blocks, Ctrl-C works.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, SIG_DFL);
      int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      if (::chdir(source.c_str()) != 0) ::_exit(126);
      // A make of its own, not a part of the one that may be running the tests.
      for (const char* name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL"}) ::unsetenv(name);
      ::setenv("PORT", std::to_string(port).c_str(), 1);
      if (!options.mockPort.empty()) ::setenv("DEMO_MOCK_PORT", options.mockPort.c_str(), 1);
      ::putenv(const_cast<char*>(mark_.c_str()));
      if (presetBuild) {
        ::execlp("make", "make", "demo", presetArg.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(script.c_str(), script.c_str(), build.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // from this side too, before any signal is sent to the group
  }

  ~DemoRun() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const Process& p : processes()) ::kill(p.pid, SIGKILL);
    fs::remove(outPath_);
  }
  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  // What make, the script and the programs have printed so far.
  std::string output() const { return readFile(outPath_); }
  std::vector<Process> processes() const { return processesWith(mark_); }

  // The run's process named `name` that listens on `port`, once there is one; nothing if the
  // run ends first or the wait runs out.
  std::optional<Process> waitListener(const std::string& name, unsigned short port,
                                      std::chrono::seconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline && !exited();) {
      for (const Process& p : processes()) {
        if (p.name == name && harness::processListensOn(p.pid, port)) return p;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Ctrl-C: SIGINT to the whole foreground group.
  void interrupt() const { ::kill(-pid_, SIGINT); }

  // Waits for make to end; its wait status, or nothing when it is still running.
  std::optional<int> waitExit(std::chrono::seconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         !exited() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  bool exited() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  std::string mark_;  // kept alive: putenv in the child takes the pointer
  fs::path outPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The lines of a report's body.
std::vector<std::string> ask(unsigned short port, const std::string& target) {
  harness::RawClient client(port);
  client.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<harness::RawResponse> response = client.readResponse();
  std::vector<std::string> lines;
  if (!response) return lines;
  std::istringstream body(response->body);
  for (std::string line; std::getline(body, line);) lines.push_back(line);
  return lines;
}

std::string names(const std::vector<Process>& processes) {
  std::string all;
  for (const Process& p : processes) all += " " + p.name + "(" + std::to_string(p.pid) + ")";
  return all;
}

// The build is there already (make test builds it first); the time goes to make's configure
// step and to starting the two programs.
constexpr auto kStartTimeout = 120s;
constexpr auto kStopTimeout = 30s;

TEST(Demo, ServesTheDemoDataUntilCtrlC) {
  const unsigned short port = harness::freePort();
  DemoRun demo(port);
  std::optional<Process> service = demo.waitListener("conservation", port, kStartTimeout);
  ASSERT_TRUE(service) << demo.output();
  std::vector<Process> running = demo.processes();
  EXPECT_TRUE(std::any_of(running.begin(), running.end(), [](const Process& p) {
    return p.name == "mock_upstream";
  })) << names(running);
  // Told before the service started: the three examples, with the port in use.
  const std::string base = "curl -s 'http://localhost:" + std::to_string(port);
  for (const char* example : {"/conservation/v1/country/NO&limit=3'",
                              "/conservation/v1/species/5231190'", "/conservation/v1/diag/'"}) {
    EXPECT_NE(demo.output().find(base + example), std::string::npos) << demo.output();
  }

  std::vector<std::string> country = ask(port, "/conservation/v1/country/NO&limit=3");
  ASSERT_EQ(country.size(), 2u) << demo.output();
  EXPECT_EQ(country[0],
            R"({"flag":"https://flagcdn.com/no.svg","name":"Norway","alpha2Code":"NO"})");
  webapp::CollectionFromReq occurrences;
  ASSERT_EQ(json::readJson(occurrences, country[1]), json::ReadOutcome::ok) << country[1];
  EXPECT_GT(occurrences.Count, 0);
  ASSERT_TRUE(occurrences.Collection);
  ASSERT_EQ(occurrences.Collection->size(), 3u) << country[1];

  // Each species named there has its record; the house sparrow's bracket year is a number.
  for (const webapp::Result& result : *occurrences.Collection) {
    std::vector<std::string> report =
        ask(port, "/conservation/v1/species/" + std::to_string(result.SpeciesKey));
    ASSERT_EQ(report.size(), 2u);
    webapp::SpeciesKeyBody record;
    EXPECT_EQ(json::readJson(record, report[0]), json::ReadOutcome::ok) << report[0];
    EXPECT_EQ(record.Key, result.SpeciesKey);
    EXPECT_EQ(record.CanonicalName, result.Species);
    EXPECT_FALSE(record.Kingdom.empty()) << report[0];
  }
  EXPECT_EQ(ask(port, "/conservation/v1/species/5231190"),
            (std::vector<std::string>{
                R"x({"specieskey":5231190,"kingdom":"Animalia","phylum":"Chordata",)x"
                R"x("order":"Passeriformes","family":"Passeridae","genus":"Passer",)x"
                R"x("scientificName":"Passer domesticus (Linnaeus, 1758)",)x"
                R"x("canonicalName":"Passer domesticus"})x",
                R"({"bracketYear":1758})"}));
  std::vector<std::string> diag = ask(port, "/conservation/v1/diag/");
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_TRUE(diag[0].starts_with(R"({"Gbif":200,"Restcountries":200,)")) << diag[0];

  demo.interrupt();
  std::optional<int> status = demo.waitExit(kStopTimeout);
  ASSERT_TRUE(status) << "make demo still runs after SIGINT\n" << demo.output();
  EXPECT_FALSE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // Stopped on purpose: the script ends with status 0, so make reports no error (make itself
  // then ends by the SIGINT it was sent, as any interrupted make does).
  EXPECT_EQ(demo.output().find("make: ***"), std::string::npos) << demo.output();
  if (WIFEXITED(*status)) {
    EXPECT_EQ(WEXITSTATUS(*status), 0) << demo.output();
  }
  EXPECT_EQ(names(demo.processes()), "") << demo.output();
  EXPECT_FALSE(harness::canConnect(port));
  // One SIGINT reached the service: a second one would have cut its graceful stop short.
  EXPECT_EQ(demo.output().find("shutdown:"), std::string::npos) << demo.output();
}

// On a build that is there already, the script alone; the mock where DEMO_MOCK_PORT puts it.
TEST(Demo, TheScriptRunsAnExistingBuildWithTheMockWhereAsked) {
  const unsigned short port = harness::freePort();
  const unsigned short mockPort = harness::freePort();
  DemoRun demo(port, {.script = true, .mockPort = std::to_string(mockPort)});
  ASSERT_TRUE(demo.waitListener("conservation", port, kStartTimeout)) << demo.output();
  ASSERT_TRUE(demo.waitListener("mock_upstream", mockPort, kStartTimeout)) << demo.output();
  EXPECT_NE(demo.output().find("on http://127.0.0.1:" + std::to_string(mockPort) + "/"),
            std::string::npos)
      << demo.output();
  EXPECT_EQ(ask(port, "/conservation/v1/country/NO&limit=1").size(), 2u) << demo.output();
  demo.interrupt();
  std::optional<int> status = demo.waitExit(kStopTimeout);
  ASSERT_TRUE(status) << demo.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << demo.output();
  EXPECT_EQ(names(demo.processes()), "") << demo.output();

  DemoRun refused(harness::freePort(), {.script = true, .mockPort = "80a"});
  status = refused.waitExit(kStopTimeout);
  ASSERT_TRUE(status) << refused.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << refused.output();
  EXPECT_NE(refused.output().find("demo: DEMO_MOCK_PORT=80a: want a decimal port"),
            std::string::npos)
      << refused.output();
}

TEST(Demo, StopsTheMockAndFailsWhenTheServiceCannotListen) {
  // The port is taken, on every address, before the demo starts.
  const unsigned short port = harness::freePort();
  auto taken = std::make_unique<harness::PortHolder>(port);
  ASSERT_TRUE(taken->bound());
  DemoRun demo(port);
  std::optional<int> status = demo.waitExit(kStartTimeout);
  taken.reset();
  ASSERT_TRUE(status) << demo.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << demo.output();
  EXPECT_NE(demo.output().find("demo: the service exited with status"), std::string::npos)
      << demo.output();
  EXPECT_EQ(names(demo.processes()), "") << demo.output();
}

}  // namespace

// The executable's command line, run as a user would: --help, --version and --check answer and
// exit without serving; any other argument serves as none does. And the warning at start for a
// CONSERVATION_* variable that is no setting.
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/build_info.hpp"
#include "main/settings.hpp"
#include "tests/harness/raw_client.hpp"
#include "tests/harness/service_process.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kCaFile = std::string(CONSERVATION_MAIN_FIXTURES) + "/ca.pem";
const std::string kDate = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The settings the child reads: `extra` over the environment it inherits from the test.
conservation::Settings settingsOf(const std::map<std::string, std::string>& extra) {
  std::string problem;
  auto settings = conservation::readSettings(
      [&extra](const char* name) -> const char* {
        auto found = extra.find(name);
        return found != extra.end() ? found->second.c_str() : std::getenv(name);
      },
      problem);
  EXPECT_TRUE(settings) << problem;
  return settings.value_or(conservation::Settings{});
}

std::vector<std::string> entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// A run that must end by itself: its exit status, its standard output and error.
struct Ended {
  std::optional<int> status;
  std::string out, err;
};
Ended run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  harness::ServiceProcess service(CONSERVATION_BINARY,
                                  {.args = std::move(args), .env = entries(env)});
  Ended ended;
  ended.status = service.waitExit(10s);
  ended.out = service.standardOutput();
  ended.err = service.standardError();
  return ended;
}

TEST(CommandLine, HelpShowsTheSettingsTable) {
  const Ended help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, conservation::helpText());
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: conservation [--help | --version | --check]\n"));
}

TEST(CommandLine, VersionNamesTheVersionAndTheRevision) {
  const Ended version = run({"--version"});
  const conservation::BuildInfo build = conservation::buildInfo();
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "conservation " + std::string(build.version) + " (revision " +
                             std::string(build.revision) + ")\n");
  EXPECT_TRUE(std::regex_match(version.out, std::regex("conservation \\d+\\.\\d+ \\(revision "
                                                       "([0-9a-f]{12}(-dirty)?|unknown)\\)\n")))
      << version.out;
  EXPECT_EQ(version.err, "");
}

// Like nginx -t: the settings and the CA file are read, the settings in effect printed, and
// nothing is served, not even on a free port it was given.
TEST(CommandLine, CheckPrintsTheEffectiveSettingsWithoutServing) {
  const unsigned short port = harness::freePort();
  const std::map<std::string, std::string> env = {
      {"PORT", std::to_string(port)},
      {"CONSERVATION_CA_BUNDLE", kCaFile},
      {"CONSERVATION_CACHE_TTL_SECONDS", "60"},
      {"CONSERVATION_METRICS_ADDR", "127.0.0.1:" + std::to_string(harness::freePort())},
  };
  harness::ServiceProcess check(CONSERVATION_BINARY, {.args = {"--check"}, .env = entries(env)});
  EXPECT_EQ(check.waitExit(10s), 0);
  EXPECT_EQ(check.standardOutput(), conservation::checkText(settingsOf(env)));
  EXPECT_NE(check.standardOutput().find("\nCONSERVATION_CACHE_TTL_SECONDS=60\n"),
            std::string::npos);
  EXPECT_EQ(check.standardError(), "");
  EXPECT_FALSE(harness::canConnect(port));
}

TEST(CommandLine, CheckEndsWithTheFatalLineOfTheStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;  // a regular expression for the text after the date and time
  };
  const Case cases[] = {
      {{{"PORT", "80a"}}, R"(PORT="80a": want a decimal port from 1 to 65535)"},
      // The CA file is read as the client's TLS context is made.
      {{{"CONSERVATION_CA_BUNDLE", "/nowhere.pem"}},
       R"(CONSERVATION_CA_BUNDLE="/nowhere.pem": cannot read the file)"},
      {{{"CONSERVATION_CA_BUNDLE", CONSERVATION_MAIN_FIXTURES}},
       "CONSERVATION_CA_BUNDLE=\".*\": not a regular file"},
      {{{"HTTPS_PROXY", "socks5://alice:S3cret@proxy.internal:1080"}},
       R"(HTTPS_PROXY="socks5://alice:\*\*\*@proxy.internal:1080": want .*)"},
  };
  for (const Case& c : cases) {
    const Ended check = run({"--check"}, c.env);
    EXPECT_EQ(check.status, 1) << c.line;
    EXPECT_EQ(check.out, "");
    EXPECT_TRUE(std::regex_match(check.err, std::regex(kDate + c.line + "\n"))) << check.err;
  }
}

// No argument but those three changes anything: the service starts as it does without one.
TEST(CommandLine, AnyOtherArgumentServes) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verbose"}, {"check", "--help"}, {"-h"}, {""}}) {
    const unsigned short port = harness::freePort();
    harness::ServiceProcess service(CONSERVATION_BINARY, {.args = args, .port = port});
    ASSERT_TRUE(service.waitListening(port)) << args.front() << ": " << service.standardError();
    harness::RawClient client(port);
    client.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    auto answer = client.readResponse();
    ASSERT_TRUE(answer) << args.front();
    EXPECT_EQ(answer->body, "Hello, \"/healthz\"");
    EXPECT_EQ(service.standardError(), "") << args.front();
  }
}

// A CONSERVATION_* variable that no setting reads is told of at start, once, and changes
// nothing; a typo gets the setting it most likely meant. Before a fatal line, it comes first.
TEST(CommandLine, AVariableThatIsNoSettingIsWarnedOfAtStart) {
  const unsigned short port = harness::freePort();
  harness::ServiceProcess service(
      CONSERVATION_BINARY,
      {.env = {"CONSERVATION_CACHE_TTL=60", "CONSERVATION_ACESS_LOG=stderr"}, .port = port});
  ASSERT_TRUE(service.waitListening(port)) << service.standardError();
  harness::RawClient client(port);
  client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(client.readResponse());
  const std::string err = service.standardError();
  for (const char* line :
       {"settings: CONSERVATION_CACHE_TTL is not a setting and is ignored; did you mean "
        "CONSERVATION_CACHE_TTL_SECONDS\\?",
        "settings: CONSERVATION_ACESS_LOG is not a setting and is ignored; did you mean "
        "CONSERVATION_ACCESS_LOG\\?"}) {
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)" + kDate + std::string(line) + "\n")))
        << err;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  // No access log was opened: the typo is not read.
  EXPECT_EQ(err.find("{\""), std::string::npos);

  const Ended fatal = run({}, {{"CONSERVATION_COLOUR", "blue"}, {"PORT", "0"}});
  EXPECT_EQ(fatal.status, 1);
  EXPECT_TRUE(std::regex_match(
      fatal.err,
      std::regex(kDate + "settings: CONSERVATION_COLOUR is not a setting and is ignored\n" + kDate +
                 "PORT=\"0\": want .*\n")))
      << fatal.err;
}

}  // namespace

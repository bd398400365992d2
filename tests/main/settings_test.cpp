// Settings from the environment: defaults when unset, each accepted form, and the fatal
// reason for each malformed value; the CA file as the TLS context loads it; the warnings for
// names that are no setting; the effective settings as --check and the access log show them.
#include "main/settings.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using conservation::Settings;

// A CA certificate, one PEM block.
const std::string kCaFile = std::string(CONSERVATION_MAIN_FIXTURES) + "/ca.pem";

// Files of extra CAs that are not what their name says, made for the test run.
class CaFiles {
 public:
  CaFiles()
      : dir_(std::filesystem::temp_directory_path() /
             ("settings-test-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    std::ifstream ca(kCaFile);
    const std::string certificate((std::istreambuf_iterator<char>(ca)), {});
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    write("bundle.pem", "Our CA, and again:\n" + certificate + certificate);
    write("text.pem", "no certificate here\n");
    write("damaged.pem", damaged);
    write("one-damaged.pem", certificate + damaged);
  }
  ~CaFiles() { std::filesystem::remove_all(dir_); }
  CaFiles(const CaFiles&) = delete;
  CaFiles& operator=(const CaFiles&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name) << text;
  }
  std::filesystem::path dir_;
};

std::optional<Settings> read(const std::map<std::string, std::string>& env,
                             std::string* problem = nullptr) {
  std::string why;
  auto settings = conservation::readSettings(
      [&env](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
      },
      why);
  if (problem) *problem = why;
  return settings;
}

TEST(Settings, UnsetOrEmptyKeepsTheDefaults) {
  for (const auto& env :
       {std::map<std::string, std::string>{}, {{"PORT", ""}, {"CONSERVATION_GBIF_URL", ""}}}) {
    auto s = read(env);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->port, 8080u);
    EXPECT_EQ(s->gbifUrl, "http://api.gbif.org/");
    EXPECT_EQ(s->restCountriesUrl, "https://restcountries.com/");
    EXPECT_EQ(s->caBundle, "");
    EXPECT_FALSE(s->groupsFromOpenSsl);
    EXPECT_EQ(s->upstreamBodyLimit, 16u << 20);
    EXPECT_FALSE(s->metricsAddress);
    EXPECT_EQ(s->shutdownGrace, std::chrono::seconds(20));
    EXPECT_FALSE(s->eventLoops);
    EXPECT_FALSE(s->maxConnections);
    EXPECT_EQ(s->headerTimeout, std::chrono::seconds(60));
    EXPECT_EQ(s->keepAliveTimeout, std::chrono::seconds(75));
    EXPECT_EQ(s->bodyTimeout, std::chrono::seconds(60));
    EXPECT_EQ(s->sendTimeout, std::chrono::seconds(60));
    EXPECT_FALSE(s->accessLog);
    EXPECT_FALSE(s->forwardRequestId);
    EXPECT_EQ(s->cacheTtl, std::chrono::seconds(0));
    EXPECT_EQ(s->cacheBytes, 64u << 20);
    EXPECT_EQ(s->cacheStaleIfError, std::chrono::seconds(0));
    EXPECT_EQ(s->cacheRefreshAhead, std::chrono::seconds(0));
    EXPECT_EQ(s->upstreamTimeout, std::chrono::seconds(0));
  }
}

TEST(Settings, AcceptedValues) {
  auto s = read({{"PORT", "65535"},
                 {"CONSERVATION_GBIF_URL", "http://127.0.0.1:18181/"},
                 {"CONSERVATION_RESTCOUNTRIES_URL", "https://localhost:8443/base/"},
                 {"CONSERVATION_CA_BUNDLE", kCaFile},
                 {"OPENSSL_CONF", "/etc/conservation/openssl.cnf"},
                 {"CONSERVATION_UPSTREAM_BODY_LIMIT", "1"},
                 {"CONSERVATION_METRICS_ADDR", "[::1]:9464"},
                 {"CONSERVATION_SHUTDOWN_GRACE_SECONDS", "0"},
                 {"CONSERVATION_EVENT_LOOPS", "1024"},
                 {"CONSERVATION_MAX_CONNECTIONS", "1"},
                 {"CONSERVATION_HEADER_TIMEOUT_SECONDS", "0"},
                 {"CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS", "86400"},
                 {"CONSERVATION_BODY_TIMEOUT_SECONDS", "1"},
                 {"CONSERVATION_SEND_TIMEOUT_SECONDS", "007"},
                 {"CONSERVATION_ACCESS_LOG", "stderr"},
                 {"CONSERVATION_FORWARD_REQUEST_ID", "1"},
                 {"CONSERVATION_CACHE_TTL_SECONDS", "31536000"},
                 {"CONSERVATION_CACHE_BYTES", "65536"},
                 {"CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS", "31536000"},
                 {"CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS", "10"},
                 {"CONSERVATION_UPSTREAM_TIMEOUT_SECONDS", "3600"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 65535u);
  EXPECT_EQ(s->gbifUrl, "http://127.0.0.1:18181/");
  EXPECT_EQ(s->restCountriesUrl, "https://localhost:8443/base/");
  EXPECT_EQ(s->caBundle, kCaFile);
  EXPECT_TRUE(s->groupsFromOpenSsl);
  EXPECT_EQ(s->upstreamBodyLimit, 1u);
  EXPECT_EQ(s->metricsAddress, "[::1]:9464");
  EXPECT_EQ(s->shutdownGrace, std::chrono::seconds(0));
  EXPECT_EQ(s->eventLoops, 1024u);
  EXPECT_EQ(read({{"PORT", "007"}})->port, 7u);
  EXPECT_EQ(s->maxConnections, 1u);
  EXPECT_EQ(read({{"CONSERVATION_MAX_CONNECTIONS", "1073741824"}})->maxConnections, 1u << 30);
  EXPECT_EQ(s->headerTimeout, std::chrono::seconds(0));
  EXPECT_EQ(s->keepAliveTimeout, std::chrono::seconds(86400));
  EXPECT_EQ(s->bodyTimeout, std::chrono::seconds(1));
  EXPECT_EQ(s->sendTimeout, std::chrono::seconds(7));
  EXPECT_EQ(s->accessLog, "stderr");
  EXPECT_TRUE(s->forwardRequestId);
  EXPECT_FALSE(read({{"CONSERVATION_FORWARD_REQUEST_ID", "0"}})->forwardRequestId);
  EXPECT_EQ(s->cacheTtl, std::chrono::seconds(31'536'000));
  EXPECT_EQ(s->cacheBytes, 65536u);
  EXPECT_EQ(s->cacheStaleIfError, std::chrono::seconds(31'536'000));
  EXPECT_EQ(s->cacheRefreshAhead, std::chrono::seconds(10));
  EXPECT_EQ(s->upstreamTimeout, std::chrono::seconds(3600));
  for (const char* address : {"127.0.0.1:9464", ":9464", "0.0.0.0:1", "[::]:65535"}) {
    auto m = read({{"CONSERVATION_METRICS_ADDR", address}});
    ASSERT_TRUE(m) << address;
    EXPECT_EQ(m->metricsAddress, address);
  }
}

// The check at start is the parse of the proxies the upstream client keeps.
TEST(Settings, AcceptedProxies) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* http;   // the http proxy's host and port; "": none
    const char* https;  // the same of the https proxy
    const char* authorization = "";
  };
  const Case accepted[] = {
      {{{"HTTP_PROXY", "proxy.internal:3128"}}, "proxy.internal:3128", ""},
      {{{"HTTP_PROXY", "HTTP://[::1]:3128/"}}, "[::1]:3128", ""},
      {{{"HTTPS_PROXY", "http://user:secret@127.0.0.1:1080"}},
       "",
       "127.0.0.1:1080",
       "Basic dXNlcjpzZWNyZXQ="},
      {{{"https_proxy", "proxy.internal"}}, "", "proxy.internal:1080"},
      // The client reads the upper-case variable when it is set, and only it.
      {{{"HTTP_PROXY", "proxy.internal:3128"}, {"http_proxy", "::not a url::"}},
       "proxy.internal:3128",
       ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "proxy.internal"}}, "proxy.internal:1080", ""},
      {{{"NO_PROXY", "*"}}, "", ""},
  };
  auto shown = [](const std::optional<upstream::Proxy>& proxy) {
    return proxy ? upstream::hostAndPort(proxy->host, proxy->port) : std::string();
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.env.begin()->second);
    std::string problem;
    std::optional<Settings> s = read(c.env, &problem);
    ASSERT_TRUE(s) << problem;
    EXPECT_EQ(shown(s->proxies.http), c.http);
    EXPECT_EQ(shown(s->proxies.https), c.https);
    const std::optional<upstream::Proxy>& credited =
        *c.http != '\0' ? s->proxies.http : s->proxies.https;
    if (credited) {
      EXPECT_EQ(credited->authorization, c.authorization);
    }
  }
  // NO_PROXY is read with them.
  std::optional<Settings> s = read({{"HTTP_PROXY", "proxy.internal"}, {"no_proxy", ".internal"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxies.forOrigin(false, "api.internal", 80), nullptr);
  EXPECT_NE(s->proxies.forOrigin(false, "api.gbif.org", 80), nullptr);
}

TEST(Settings, MalformedValuesAreRefusedWithTheirName) {
  struct Case {
    std::string name, value;
    std::string shown = {};  // how the line shows the value, when not as it is
  };
  const Case cases[] = {
      {"PORT", "0"},
      {"PORT", "65536"},
      {"PORT", "80a"},
      {"PORT", "+80"},
      {"PORT", " 80"},
      {"PORT", "-1"},
      {"CONSERVATION_GBIF_URL", "http://api.gbif.org"},  // no closing slash
      {"CONSERVATION_GBIF_URL", "ftp://api.gbif.org/"},
      {"CONSERVATION_GBIF_URL", "api.gbif.org/"},
      {"CONSERVATION_GBIF_URL", "http:///"},
      {"CONSERVATION_GBIF_URL", "http://api.gbif.org:0/"},
      {"CONSERVATION_GBIF_URL", "http:/api.gbif.org/"},  // no authority: no "//"
      {"CONSERVATION_GBIF_URL", "http:///api.gbif.org/"},
      {"CONSERVATION_RESTCOUNTRIES_URL", "https://restcountries.com/?x=/"},
      {"CONSERVATION_RESTCOUNTRIES_URL", "https://user@restcountries.com/"},
      {"HTTP_PROXY", "::not a url::"},
      {"HTTP_PROXY", "http://proxy.internal:65536"},
      {"HTTP_PROXY", "http://proxy.internal:0"},
      {"HTTP_PROXY", "http://:3128"},
      {"HTTPS_PROXY", "ftp://proxy.internal:21"},
      // Only http proxies are spoken to.
      {"https_proxy", "https://proxy.internal"},
      // A proxy's password is not shown; its user's name is.
      {"HTTPS_PROXY", "socks5h://user:secret@127.0.0.1:1080", "socks5h://user:***@127.0.0.1:1080"},
      {"HTTPS_PROXY", "socks5://alice:S3cretPw@proxy.internal:1080",
       "socks5://alice:***@proxy.internal:1080"},
      {"http_proxy", "socks4://alice:pa@ss/w:rd@proxy.internal",
       "socks4://alice:***@proxy.internal"},
      {"HTTP_PROXY", "https://alice@proxy.internal"},
      {"HTTP_PROXY", "alice:S3cret@proxy.internal:0", "alice:***@proxy.internal:0"},
      {"HTTP_PROXY", "socks4a://proxy.internal:1080"},
      {"http_proxy", "proxy.internal:31x"},
      {"https_proxy", "unix:/run/proxy.sock"},
      {"CONSERVATION_UPSTREAM_BODY_LIMIT", "0"},
      {"CONSERVATION_UPSTREAM_BODY_LIMIT", "16M"},
      {"CONSERVATION_UPSTREAM_BODY_LIMIT", "1073741825"},
      {"CONSERVATION_METRICS_ADDR", "9464"},
      {"CONSERVATION_METRICS_ADDR", "localhost:9464"},
      {"CONSERVATION_METRICS_ADDR", "::1:9464"},
      {"CONSERVATION_METRICS_ADDR", "[127.0.0.1]:9464"},
      {"CONSERVATION_METRICS_ADDR", ":0"},
      {"CONSERVATION_METRICS_ADDR", ":+80"},
      {"CONSERVATION_METRICS_ADDR", ":65536"},
      {"CONSERVATION_METRICS_ADDR", "127.0.0.1:"},
      {"CONSERVATION_METRICS_ADDR", "[::1:9464"},
      {"CONSERVATION_METRICS_ADDR", "[]:9464"},
      {"CONSERVATION_SHUTDOWN_GRACE_SECONDS", "1.5"},
      {"CONSERVATION_SHUTDOWN_GRACE_SECONDS", "3601"},
      {"CONSERVATION_EVENT_LOOPS", "0"},
      {"CONSERVATION_EVENT_LOOPS", "1025"},
      {"CONSERVATION_EVENT_LOOPS", "2.5"},
      {"CONSERVATION_EVENT_LOOPS", "four"},
      {"CONSERVATION_MAX_CONNECTIONS", "0"},
      {"CONSERVATION_MAX_CONNECTIONS", "-5"},
      {"CONSERVATION_MAX_CONNECTIONS", "1k"},
      {"CONSERVATION_MAX_CONNECTIONS", "1073741825"},
      {"CONSERVATION_HEADER_TIMEOUT_SECONDS", "86401"},
      {"CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS", "-1"},
      {"CONSERVATION_BODY_TIMEOUT_SECONDS", "60s"},
      {"CONSERVATION_SEND_TIMEOUT_SECONDS", "0.5"},
      {"CONSERVATION_FORWARD_REQUEST_ID", "yes"},
      {"CONSERVATION_FORWARD_REQUEST_ID", "2"},
      {"CONSERVATION_CACHE_TTL_SECONDS", "31536001"},
      {"CONSERVATION_CACHE_TTL_SECONDS", "-1"},
      {"CONSERVATION_CACHE_TTL_SECONDS", "60s"},
      {"CONSERVATION_CACHE_BYTES", "65535"},
      {"CONSERVATION_CACHE_BYTES", "68719476737"},
      {"CONSERVATION_CACHE_BYTES", "64MiB"},
      {"CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS", "31536001"},
      {"CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS", "5m"},
      {"CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS", "-10"},
      {"CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS", "1.5"},
      {"CONSERVATION_UPSTREAM_TIMEOUT_SECONDS", "3601"},
      {"CONSERVATION_UPSTREAM_TIMEOUT_SECONDS", "0.5"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(read({{c.name, c.value}}, &problem)) << c.name << "=" << c.value;
    const std::string& shown = c.shown.empty() ? c.value : c.shown;
    EXPECT_TRUE(problem.starts_with(c.name + "=\"" + shown + "\": ")) << problem;
  }
}

// The fatal line's reasons, whole: operators and scripts match them.
TEST(Settings, TheFatalLineSaysWhatTheSettingWants) {
  struct Case {
    std::string name, value, line;
  };
  const Case cases[] = {
      {"PORT", "80a", "want a decimal port from 1 to 65535"},
      {"CONSERVATION_GBIF_URL", "x", "want an absolute http or https address ending in /"},
      {"CONSERVATION_UPSTREAM_BODY_LIMIT", "0", "want a number of bytes from 1 to 1073741824"},
      {"CONSERVATION_METRICS_ADDR", "9464",
       "want host:port, :port or [ipv6]:port with an IP address"},
      {"CONSERVATION_MAX_CONNECTIONS", "0", "want a number of connections from 1 to 1073741824"},
      {"CONSERVATION_SHUTDOWN_GRACE_SECONDS", "3601",
       "want a whole number of seconds from 0 to 3600"},
      {"CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS", "x",
       "want a whole number of seconds from 0 (no limit) to 86400"},
      {"CONSERVATION_EVENT_LOOPS", "0", "want a whole number of event loops from 1 to 1024"},
      {"CONSERVATION_FORWARD_REQUEST_ID", "yes", "want 1 (on) or 0 (off)"},
      {"CONSERVATION_CACHE_TTL_SECONDS", "x",
       "want a whole number of seconds from 0 (no cache) to 31536000"},
      {"CONSERVATION_CACHE_BYTES", "1", "want a number of bytes from 65536 to 68719476736"},
      {"CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS", "x",
       "want a whole number of seconds from 0 (never) to 31536000"},
      {"CONSERVATION_UPSTREAM_TIMEOUT_SECONDS", "x",
       "want a whole number of seconds from 0 (no limit) to 3600"},
      {"HTTP_PROXY", "socks5://proxy:1080",
       "want [http://][user[:password]@]host[:port], the port 1-65535 (only http proxies are "
       "spoken to)"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(read({{c.name, c.value}}, &problem));
    EXPECT_EQ(problem, c.name + "=\"" + c.value + "\": " + c.line);
  }
}

// The file is read once, as the TLS context the client keeps is made, and its faults are told
// in the same line as any other setting's.
TEST(Settings, TheCaFileIsCheckedByMakingTheTlsContext) {
  const CaFiles files;
  for (const std::string& file : {std::string(), kCaFile, files.path("bundle.pem")}) {
    auto s = read({{"CONSERVATION_CA_BUNDLE", file}});
    ASSERT_TRUE(s);
    std::string problem;
    EXPECT_TRUE(conservation::makeTlsContext(*s, problem)) << file << ": " << problem;
  }
  struct Case {
    std::string file, reason;
  };
  const Case refused[] = {
      {"/no/such/file.pem", "cannot read the file"},
      {CONSERVATION_MAIN_FIXTURES, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {files.path("text.pem"), "holds no PEM certificate"},
      {files.path("damaged.pem"), "a PEM block in it does not parse"},
      // OpenSSL loads all or none.
      {files.path("one-damaged.pem"), "a PEM block in it does not parse"},
  };
  for (const Case& c : refused) {
    auto s = read({{"CONSERVATION_CA_BUNDLE", c.file}});
    ASSERT_TRUE(s) << c.file;
    std::string problem;
    EXPECT_FALSE(conservation::makeTlsContext(*s, problem)) << c.file;
    EXPECT_EQ(problem, "CONSERVATION_CA_BUNDLE=\"" + c.file + "\": " + c.reason);
  }
}

TEST(Settings, NamesThatAreNoSettingAreWarnedOf) {
  struct Case {
    std::vector<const char*> environment;
    std::vector<std::string> warnings;
  };
  const std::string ignored = " is not a setting and is ignored";
  const Case cases[] = {
      {{"PORT=1", "CONSERVATION_CACHE_TTL_SECONDS=60", "HOME=/root", "conservation_x=1"}, {}},
      {{"CONSERVATION_ACESS_LOG=stderr"},
       {"settings: CONSERVATION_ACESS_LOG" + ignored + "; did you mean CONSERVATION_ACCESS_LOG?"}},
      // A name cut short of its unit.
      {{"CONSERVATION_CACHE_TTL=60", "CONSERVATION_SHUTDOWN_GRACE=5"},
       {"settings: CONSERVATION_CACHE_TTL" + ignored +
            "; did you mean CONSERVATION_CACHE_TTL_SECONDS?",
        "settings: CONSERVATION_SHUTDOWN_GRACE" + ignored +
            "; did you mean CONSERVATION_SHUTDOWN_GRACE_SECONDS?"}},
      // Set, even empty, and however far from every setting.
      {{"CONSERVATION_COLOUR=", "CONSERVATION_="},
       {"settings: CONSERVATION_COLOUR" + ignored, "settings: CONSERVATION_" + ignored}},
      // A name is printed as one line of plain text.
      {{"CONSERVATION_\x1b[2J=1"}, {"settings: CONSERVATION_\\u001b[2J" + ignored}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> environment = c.environment;
    environment.push_back(nullptr);
    EXPECT_EQ(conservation::unknownSettings(environment.data()), c.warnings)
        << c.environment.front();
  }
}

// --check's listing names every setting in the table's order, and read back as an environment
// it gives the same settings: nothing is lost or shown in another form.
TEST(Settings, TheCheckListingReadsBackAsTheSameSettings) {
  const std::map<std::string, std::string> environments[] = {
      {},
      {{"PORT", "9090"},
       {"CONSERVATION_CA_BUNDLE", kCaFile},
       {"CONSERVATION_METRICS_ADDR", "[::1]:9464"},
       {"CONSERVATION_EVENT_LOOPS", "3"},
       {"CONSERVATION_MAX_CONNECTIONS", "500"},
       {"CONSERVATION_ACCESS_LOG", "/var/log/conservation/access.log"},
       {"CONSERVATION_FORWARD_REQUEST_ID", "1"},
       {"CONSERVATION_CACHE_TTL_SECONDS", "0060"},
       {"CONSERVATION_UPSTREAM_TIMEOUT_SECONDS", "30"}},
  };
  for (const auto& env : environments) {
    auto s = read(env);
    ASSERT_TRUE(s);
    const std::string listing = conservation::checkText(*s);
    std::map<std::string, std::string> again;
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t equals = line.find('=');
      ASSERT_NE(equals, std::string::npos) << line;
      names.push_back(line.substr(0, equals));
      again[names.back()] = line.substr(equals + 1);
    }
    std::vector<std::string> table;
    for (const conservation::Setting& setting : conservation::settingsTable()) {
      table.push_back(setting.name);
    }
    EXPECT_EQ(names, table);
    auto t = read(again);
    ASSERT_TRUE(t) << listing;
    EXPECT_EQ(conservation::checkText(*t), listing);
  }
  auto s = read({{"CONSERVATION_CACHE_TTL_SECONDS", "0060"}});
  const std::string listing = conservation::checkText(*s);
  for (const char* line :
       {"\nCONSERVATION_CACHE_TTL_SECONDS=60\n", "\nCONSERVATION_METRICS_ADDR=\n",
        "\nCONSERVATION_FORWARD_REQUEST_ID=0\n", "\nCONSERVATION_CA_BUNDLE=\n"}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
  }
}

TEST(Settings, TheHelpShowsEverySettingWithItsDefault) {
  const std::string help = conservation::helpText();
  for (const conservation::Setting& setting : conservation::settingsTable()) {
    const std::string shown = setting.byDefault.empty() ? "unset: " + std::string(setting.unset)
                                                        : std::string(setting.byDefault);
    EXPECT_TRUE(std::regex_search(
        help, std::regex("\n  " + std::string(setting.name) + " +" +
                         std::regex_replace(shown, std::regex("[.()/]"), "\\$&"))))
        << setting.name;
    EXPECT_FALSE(setting.help.empty()) << setting.name;
  }
}

// Whatever the limit, the cap leaves the process's own descriptors and a quarter of the rest
// for upstream connections, and is never 0.
TEST(Settings, TheDefaultCapKeepsDescriptorsBack) {
  struct Case {
    std::uint64_t limit;
    std::size_t loops;
    bool metrics;
    std::size_t cap;
  };
  const Case cases[] = {
      {160, 2, false, 99},  // 160 - 28 = 132, less 33
      {160, 2, true, 84},   // 20 more for the metrics listener
      {20, 2, false, 1},    // less than the process's own: one connection still
      {0, 4, false, 0},     // no limit, no cap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conservation::defaultMaxConnections(c.limit, c.loops, c.metrics), c.cap)
        << c.limit << " descriptors, " << c.loops << " loops";
  }
}

}  // namespace

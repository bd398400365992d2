// Settings from the environment: defaults when unset, each accepted form, and the fatal
// reason for each malformed value.
#include "main/settings.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

const conservation::SettingDefaults kDefaults{
    .gbifUrl = "http://api.gbif.org/",
    .restCountriesUrl = "https://restcountries.com/",
    .caBundle = "",
    .upstreamBodyLimit = 16 * 1024 * 1024,
};

std::optional<Settings> read(const std::map<std::string, std::string>& env,
                             std::string* problem = nullptr) {
  std::string why;
  auto settings = conservation::readSettings(
      [&env](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
      },
      kDefaults, why);
  if (problem) *problem = why;
  return settings;
}

TEST(Settings, UnsetOrEmptyKeepsTheDefaults) {
  for (const auto& env :
       {std::map<std::string, std::string>{}, {{"PORT", ""}, {"CONSERVATION_GBIF_URL", ""}}}) {
    auto s = read(env);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->port, "8080");
    EXPECT_EQ(s->gbifUrl, kDefaults.gbifUrl);
    EXPECT_EQ(s->restCountriesUrl, kDefaults.restCountriesUrl);
    EXPECT_EQ(s->caBundle, "");
    EXPECT_EQ(s->upstreamBodyLimit, kDefaults.upstreamBodyLimit);
    EXPECT_FALSE(s->metricsAddress);
    EXPECT_EQ(s->shutdownGrace, std::chrono::seconds(20));
    EXPECT_EQ(s->eventLoops, 0u);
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
  EXPECT_EQ(s->port, "65535");
  EXPECT_EQ(s->gbifUrl, "http://127.0.0.1:18181/");
  EXPECT_EQ(s->restCountriesUrl, "https://localhost:8443/base/");
  EXPECT_EQ(s->caBundle, kCaFile);
  EXPECT_EQ(s->upstreamBodyLimit, 1u);
  EXPECT_EQ(s->metricsAddress, "[::1]:9464");
  EXPECT_EQ(s->shutdownGrace, std::chrono::seconds(0));
  EXPECT_EQ(s->eventLoops, 1024u);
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
  for (const char* address : {"127.0.0.1:9464", ":9464", "0.0.0.0:1"}) {
    auto m = read({{"CONSERVATION_METRICS_ADDR", address}});
    ASSERT_TRUE(m) << address;
    EXPECT_EQ(m->metricsAddress, address);
  }
}

TEST(Settings, AcceptedCaFilesAndProxies) {
  const CaFiles files;
  const std::map<std::string, std::string> accepted[] = {
      {{"CONSERVATION_CA_BUNDLE", files.path("bundle.pem")}},
      {{"HTTP_PROXY", "proxy.internal:3128"}},
      {{"HTTP_PROXY", "HTTP://[::1]:3128/"}},
      {{"HTTPS_PROXY", "http://user:secret@127.0.0.1:1080"}},
      // The client reads the upper-case variable when it is set, and only it.
      {{"HTTP_PROXY", "proxy.internal:3128"}, {"http_proxy", "::not a url::"}},
  };
  for (const auto& env : accepted) {
    std::string problem;
    EXPECT_TRUE(read(env, &problem)) << env.begin()->second << ": " << problem;
  }
}

TEST(Settings, MalformedValuesAreRefusedWithTheirName) {
  const CaFiles files;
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
      {"CONSERVATION_CA_BUNDLE", "/no/such/file.pem"},
      {"CONSERVATION_CA_BUNDLE", CONSERVATION_MAIN_FIXTURES},  // a directory
      {"CONSERVATION_CA_BUNDLE", "/dev/null"},
      {"CONSERVATION_CA_BUNDLE", files.path("text.pem")},
      {"CONSERVATION_CA_BUNDLE", files.path("damaged.pem")},
      {"CONSERVATION_CA_BUNDLE", files.path("one-damaged.pem")},  // OpenSSL loads all or none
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

// Settings from the environment: defaults when unset, each accepted form, and the fatal
// reason for each malformed value.
#include "main/settings.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using conservation::Settings;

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
    EXPECT_FALSE(s->maxConnections);
  }
}

TEST(Settings, AcceptedValues) {
  auto s = read({{"PORT", "65535"},
                 {"CONSERVATION_GBIF_URL", "http://127.0.0.1:18181/"},
                 {"CONSERVATION_RESTCOUNTRIES_URL", "https://localhost:8443/base/"},
                 {"CONSERVATION_CA_BUNDLE", "/etc/hostname"},
                 {"CONSERVATION_UPSTREAM_BODY_LIMIT", "1"},
                 {"CONSERVATION_METRICS_ADDR", "[::1]:9464"},
                 {"CONSERVATION_SHUTDOWN_GRACE_SECONDS", "0"},
                 {"CONSERVATION_MAX_CONNECTIONS", "1"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, "65535");
  EXPECT_EQ(s->gbifUrl, "http://127.0.0.1:18181/");
  EXPECT_EQ(s->restCountriesUrl, "https://localhost:8443/base/");
  EXPECT_EQ(s->caBundle, "/etc/hostname");
  EXPECT_EQ(s->upstreamBodyLimit, 1u);
  EXPECT_EQ(s->metricsAddress, "[::1]:9464");
  EXPECT_EQ(s->shutdownGrace, std::chrono::seconds(0));
  EXPECT_EQ(s->maxConnections, 1u);
  EXPECT_EQ(read({{"CONSERVATION_MAX_CONNECTIONS", "1073741824"}})->maxConnections, 1u << 30);
  for (const char* address : {"127.0.0.1:9464", ":9464", "0.0.0.0:1"}) {
    auto m = read({{"CONSERVATION_METRICS_ADDR", address}});
    ASSERT_TRUE(m) << address;
    EXPECT_EQ(m->metricsAddress, address);
  }
}

TEST(Settings, MalformedValuesAreRefusedWithTheirName) {
  struct Case {
    std::string name, value;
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
      {"CONSERVATION_RESTCOUNTRIES_URL", "https://restcountries.com/?x=/"},
      {"CONSERVATION_RESTCOUNTRIES_URL", "https://user@restcountries.com/"},
      {"CONSERVATION_CA_BUNDLE", "/no/such/file.pem"},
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
      {"CONSERVATION_MAX_CONNECTIONS", "0"},
      {"CONSERVATION_MAX_CONNECTIONS", "-5"},
      {"CONSERVATION_MAX_CONNECTIONS", "1k"},
      {"CONSERVATION_MAX_CONNECTIONS", "1073741825"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(read({{c.name, c.value}}, &problem)) << c.name << "=" << c.value;
    EXPECT_TRUE(problem.starts_with(c.name + "=\"" + c.value + "\": ")) << problem;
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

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
    EXPECT_EQ(s->headerTimeout, std::chrono::seconds(60));
    EXPECT_EQ(s->keepAliveTimeout, std::chrono::seconds(75));
    EXPECT_EQ(s->bodyTimeout, std::chrono::seconds(60));
    EXPECT_EQ(s->sendTimeout, std::chrono::seconds(60));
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
                 {"CONSERVATION_HEADER_TIMEOUT_SECONDS", "0"},
                 {"CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS", "86400"},
                 {"CONSERVATION_BODY_TIMEOUT_SECONDS", "1"},
                 {"CONSERVATION_SEND_TIMEOUT_SECONDS", "007"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, "65535");
  EXPECT_EQ(s->gbifUrl, "http://127.0.0.1:18181/");
  EXPECT_EQ(s->restCountriesUrl, "https://localhost:8443/base/");
  EXPECT_EQ(s->caBundle, "/etc/hostname");
  EXPECT_EQ(s->upstreamBodyLimit, 1u);
  EXPECT_EQ(s->metricsAddress, "[::1]:9464");
  EXPECT_EQ(s->shutdownGrace, std::chrono::seconds(0));
  EXPECT_EQ(s->headerTimeout, std::chrono::seconds(0));
  EXPECT_EQ(s->keepAliveTimeout, std::chrono::seconds(86400));
  EXPECT_EQ(s->bodyTimeout, std::chrono::seconds(1));
  EXPECT_EQ(s->sendTimeout, std::chrono::seconds(7));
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
      {"CONSERVATION_HEADER_TIMEOUT_SECONDS", "86401"},
      {"CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS", "-1"},
      {"CONSERVATION_BODY_TIMEOUT_SECONDS", "60s"},
      {"CONSERVATION_SEND_TIMEOUT_SECONDS", "0.5"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(read({{c.name, c.value}}, &problem)) << c.name << "=" << c.value;
    EXPECT_TRUE(problem.starts_with(c.name + "=\"" + c.value + "\": ")) << problem;
  }
}

}  // namespace

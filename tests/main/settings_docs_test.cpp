// The places that list the settings for people, held to the settings table: the README's and
// the operations guide's tables, and the systemd unit, name every setting and no other.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "main/settings.hpp"

namespace {

std::string readSource(const std::string& path) {
  std::ifstream file(std::string(CONSERVATION_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The rows of the settings table under `heading` in a Markdown file: each variable named in a
// row's first cell, with the row's second cell (its default).
std::map<std::string, std::string> settingRows(const std::string& markdown,
                                               const std::string& heading) {
  std::map<std::string, std::string> rows;
  const std::size_t start = markdown.find("\n" + heading + "\n");
  if (start == std::string::npos) return rows;
  std::istringstream lines(markdown.substr(start + heading.size() + 2));
  static const std::regex row(R"(\| ([^|]+) \| ([^|]*) \|.*)");
  static const std::regex name("`([A-Za-z_]+)`");
  bool inTable = false;
  for (std::string line; std::getline(lines, line) && !line.starts_with("## ");) {
    if (!line.starts_with("|")) {
      if (inTable) break;  // the first table only
      continue;
    }
    inTable = true;
    std::smatch cells;
    if (!std::regex_match(line, cells, row)) continue;
    const std::string first = cells[1];
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) {
      rows[(*it)[1]] = cells[2];
    }
  }
  return rows;
}

std::set<std::string> tableNames() {
  std::set<std::string> names;
  for (const conservation::Setting& s : conservation::settingsTable()) names.insert(s.name);
  return names;
}

// The proxy variables are the upstream client's, listed beside the settings.
bool isProxyVariable(const std::string& name) {
  static const std::set<std::string> proxies = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};
  return proxies.contains(name);
}

TEST(SettingsDocs, TheTablesOfTheReadmeAndTheGuideNameEverySettingWithItsDefault) {
  struct Place {
    std::string file, heading;
  };
  for (const Place& place :
       {Place{"README.md", "## Settings"}, Place{"docs/operations.md", "## Settings"}}) {
    SCOPED_TRACE(place.file);
    const std::map<std::string, std::string> rows =
        settingRows(readSource(place.file), place.heading);
    ASSERT_FALSE(rows.empty()) << "no settings table under " << place.heading;
    for (const conservation::Setting& s : conservation::settingsTable()) {
      auto row = rows.find(s.name);
      ASSERT_NE(row, rows.end()) << s.name << " has no row";
      // The build may set another default; the documents give the project's.
      if (!s.byDefault.empty() && !s.built) {
        const std::string quoted = std::string(1, '`').append(s.byDefault).append("`");
        EXPECT_TRUE(row->second.starts_with(quoted))
            << s.name << ": the default is " << s.byDefault << ", the row says " << row->second;
      }
    }
    for (const auto& [name, cell] : rows) {
      EXPECT_TRUE(tableNames().contains(name) || isProxyVariable(name))
          << name << " has a row but is no setting";
    }
  }
}

// Every setting has a line in the unit: the ones it sets, and the others commented out with
// their defaults, ready to be set. What it sets is read as the service reads it.
TEST(SettingsDocs, TheSystemdUnitNamesEverySetting) {
  const std::string unit = readSource("deploy/systemd/conservation.service");
  ASSERT_FALSE(unit.empty());
  std::map<std::string, std::string> set;
  std::map<std::string, std::string> commented;
  static const std::regex line(R"((#?)Environment=([A-Za-z_]+)=(.*))");
  std::istringstream lines(unit);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    auto& into = m[1].length() == 0 ? set : commented;
    EXPECT_FALSE(set.contains(m[2]) || commented.contains(m[2])) << m[2] << " twice";
    into[m[2]] = m[3];
  }
  for (const conservation::Setting& s : conservation::settingsTable()) {
    if (auto c = commented.find(s.name); c != commented.end()) {
      if (!s.built) {
        EXPECT_EQ(c->second, s.byDefault) << s.name << "'s default";
      }
    } else {
      EXPECT_TRUE(set.contains(s.name)) << s.name << " is not in the unit";
    }
  }
  for (const auto& [name, value] : set) {
    EXPECT_TRUE(tableNames().contains(name) || isProxyVariable(name)) << name;
  }
  for (const auto& [name, value] : commented) {
    EXPECT_TRUE(tableNames().contains(name) || isProxyVariable(name)) << name;
  }
  std::string problem;
  EXPECT_TRUE(conservation::readSettings(
      [&set](const char* name) -> const char* {
        auto found = set.find(name);
        return found == set.end() ? nullptr : found->second.c_str();
      },
      problem))
      << problem;
}

}  // namespace

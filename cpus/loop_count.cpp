#include "cpus/loop_count.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace cpus {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whole CPUs for a quota of `quota` in every `period`, rounded up; none unless both are positive.
std::optional<unsigned> wholeCpus(std::optional<std::int64_t> quota,
                                  std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

// mountinfo writes a space, tab, line feed and backslash in a path as \ and three octal digits.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Where one cgroup hierarchy is mounted, and which of its cgroups is the mount's root.
struct Mount {
  std::string root;
  std::string point;
};

// The first mount of a cgroup hierarchy: v2 (`controller` empty), or the v1 hierarchy that holds
// `controller`.
std::optional<Mount> findMount(std::string_view mountinfo, std::string_view controller) {
  for (std::string_view line : split(mountinfo, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    bool wanted = controller.empty() && type == "cgroup2";
    if (!controller.empty() && type == "cgroup") {
      std::vector<std::string_view> options = split(dash[3], ',');
      wanted = std::find(options.begin(), options.end(), controller) != options.end();
    }
    if (wanted) return Mount{unescaped(fields[3]), unescaped(fields[4])};
  }
  return std::nullopt;
}

// The process's cgroup in the v2 hierarchy (`controller` empty) or in the v1 hierarchy that holds
// `controller`.
std::optional<std::string> findCgroup(std::string_view cgroups, std::string_view controller) {
  for (std::string_view line : split(cgroups, '\n')) {
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    std::vector<std::string_view> names = split(controllers, ',');
    const bool wanted = controller.empty()
                            ? hierarchy == "0" && controllers.empty()
                            : std::find(names.begin(), names.end(), controller) != names.end();
    if (wanted) return std::string(path);
  }
  return std::nullopt;
}

// The directories of the process's cgroup and of each one above it, up to the mount point. A
// cgroup outside the mount's root (seen from another cgroup namespace) is taken to be the root.
std::vector<std::string> cgroupDirectories(const Mount& mount, const std::string& cgroup) {
  std::string relative;
  if (mount.root == "/") {
    relative = cgroup;
  } else if (cgroup.starts_with(mount.root) &&
             (cgroup.size() == mount.root.size() || cgroup[mount.root.size()] == '/')) {
    relative = cgroup.substr(mount.root.size());
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  std::vector<std::string> directories;
  for (;;) {
    directories.push_back(mount.point + relative);
    if (relative.empty()) return directories;
    relative.erase(relative.rfind('/'));
  }
}

// cpu.max holds "<quota> <period>", the quota "max" when there is none.
std::optional<unsigned> quotaV2(const ReadFile& read, const std::string& directory) {
  std::optional<std::string> text = read(directory + "/cpu.max");
  if (!text) return std::nullopt;
  std::vector<std::string_view> fields = split(trimmed(*text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return wholeCpus(parseInteger(fields[0]), parseInteger(fields[1]));
}

// cpu.cfs_quota_us is -1 when there is no quota.
std::optional<unsigned> quotaV1(const ReadFile& read, const std::string& directory) {
  std::optional<std::string> quota = read(directory + "/cpu.cfs_quota_us");
  std::optional<std::string> period = read(directory + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return wholeCpus(parseInteger(trimmed(*quota)), parseInteger(trimmed(*period)));
}

}  // namespace

std::optional<std::string> readSystemFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::optional<unsigned> cgroupCpuQuota(const ReadFile& read) {
  std::optional<std::string> cgroups = read("/proc/self/cgroup");
  std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<unsigned> smallest;
  const auto take = [&smallest](std::optional<unsigned> cpus) {
    if (cpus && (!smallest || *cpus < *smallest)) smallest = cpus;
  };
  // On a hybrid layout both exist; the quota is on whichever holds the cpu controller.
  for (auto [controller, quota] :
       {std::pair{std::string_view(), &quotaV2}, std::pair{std::string_view("cpu"), &quotaV1}}) {
    std::optional<Mount> mount = findMount(*mountinfo, controller);
    std::optional<std::string> cgroup = findCgroup(*cgroups, controller);
    if (!mount || !cgroup) continue;
    for (const std::string& directory : cgroupDirectories(*mount, *cgroup)) {
      take(quota(read, directory));
    }
  }
  return smallest;
}

LoopPlan planLoops(unsigned asked, unsigned cpus, std::optional<unsigned> quota) {
  cpus = std::max(cpus, 1u);
  const unsigned usable = quota ? std::min(cpus, std::max(*quota, 1u)) : cpus;
  const unsigned loops = asked != 0 ? asked : usable;
  return {.loops = loops, .pin = loops == cpus && usable == cpus};
}

}  // namespace cpus

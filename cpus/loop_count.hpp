#pragma once

#include <functional>
#include <optional>
#include <string>

namespace cpus {

// A whole file's contents, or nullopt when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// Reads from the real file system.
std::optional<std::string> readSystemFile(const std::string& path);

// The CPUs that the cgroup CPU quota lets this process use, rounded up to whole CPUs: the
// smallest quota over period of the process's cgroup and every cgroup above it up to the
// mounted root, from cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us, cpu.cfs_period_us).
// nullopt when no quota applies or none can be read. Paths come from /proc/self/cgroup and
// /proc/self/mountinfo, read through `read`.
std::optional<unsigned> cgroupCpuQuota(const ReadFile& read);

// How many event loops to run, and whether each keeps to a CPU of its own.
struct LoopPlan {
  unsigned loops = 1;
  bool pin = false;
};

// `asked`: the loops set by hand, 0 for none; `cpus`: the CPUs of the affinity mask; `quota`:
// the CPUs the quota allows. Without a count by hand, one loop per CPU the process may use, the
// smaller of the mask and the quota. Loops keep to a CPU each only when the mask has exactly
// one CPU for each loop and no quota below it: under a quota, or with fewer loops than CPUs,
// the kernel places them better than a fixed choice of CPUs would.
LoopPlan planLoops(unsigned asked, unsigned cpus, std::optional<unsigned> quota);

}  // namespace cpus

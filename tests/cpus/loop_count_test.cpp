// The number of event loops: the cgroup CPU quota read from the files a kernel shows (v2,
// v1, a hybrid of both, from inside a container and from the host), and the plan made of it.
#include "cpus/loop_count.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using Files = std::map<std::string, std::string>;

// Runs the quota lookup on a map in place of the file system. The lambda is the lookup's only
// reader here, so a case also checks the exact paths asked for: a path built with a doubled slash
// would miss its key and read as absent.
std::optional<unsigned> quotaOf(const Files& files) {
  return cpus::cgroupCpuQuota([&files](const std::string& path) -> std::optional<std::string> {
    auto found = files.find(path);
    // Absent is nullopt and not an empty string, so a missing file stays distinct from an empty
    // one.
    if (found == files.end()) return std::nullopt;
    return found->second;
  });
}

// mountinfo lines as the kernel writes them.
const std::string kV2Mount = "35 24 0:30 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Unlike the v2 line, this one has an optional field, "shared:9", before the lone dash, so the
// file system type has no fixed position counted from the front. The mount point itself holds a
// comma.
const std::string kV1CpuMount =
    "33 32 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n";

// The expected value is quota over period, rounded up: 150001/100000 gives 2, 250000/100000 gives
// 3 and 5000/100000 gives 1, so a quota never comes out as 0 CPUs.
TEST(CgroupCpuQuota, ReadsTheQuotaRoundedUpFromEachLayout) {
  struct Case {
    std::string name;
    // All the files the case has; a path not listed reads as missing.
    Files files;
    // Nullopt stands for every way of having no usable quota: "max", -1, a missing file or numbers
    // that don't parse.
    std::optional<unsigned> cpus;
  };
  // Quotas are looked for from the process's cgroup upwards and the smallest counts: the service's
  // 400000 gives 4, its slice's 300000 gives 3, so 3. A level without files, or with -1, doesn't
  // hide a quota set at another level. Where the mount's root is the cgroup's own path, as with
  // /user/libpod-abc, nothing of that path is left to append and the files lie directly under the
  // mount point.
  const Case cases[] = {
      {"v2 in a container: its own cgroup is the namespace's root",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2 without a quota",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, a fraction of a CPU rounds up",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "150001 100000\n"}},
       2},
      {"v2, less than one CPU is one",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "5000 100000\n"}},
       1},
      {"v2 on a host: a slice above the service's cgroup sets the smaller quota",
       {{"/proc/self/cgroup", "0::/system.slice/conservation.service\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/system.slice/conservation.service/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n"}},
       3},
      {"v1 on a host, the controllers mounted together",
       {{"/proc/self/cgroup", "5:memory:/kubepods/pod1/c1\n4:cpu,cpuacct:/kubepods/pod1/c1\n"},
        {"/proc/self/mountinfo", kV1CpuMount},
        {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/kubepods/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/kubepods/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without a quota",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {"/proc/self/mountinfo", kV1CpuMount},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 in a container sharing the host's cgroup namespace: its cgroup is the mount's root, "
       "beside a v2 hierarchy without controllers",
       {{"/proc/self/cgroup", "1:cpu:/user/libpod-abc\n0::/user/libpod-abc\n"},
        {"/proc/self/mountinfo",
         "40 39 0:31 /user/libpod-abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"
         "41 39 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"a mount point with an escaped space",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", "35 24 0:30 / /cg\\040two rw - cgroup2 cgroup2 rw\n"},
        {"/cg two/a/cpu.max", "100000 100000\n"}},
       1},
      {"no /proc/self/cgroup", {{"/proc/self/mountinfo", kV2Mount}}, std::nullopt},
      {"no cgroup file system mounted",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"}},
       std::nullopt},
      {"no quota files (the root cgroup has none)",
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kV2Mount}},
       std::nullopt},
      {"a v1 quota without its period",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {"/proc/self/mountinfo", kV1CpuMount},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"}},
       std::nullopt},
      {"unreadable numbers",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "2e5 0\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quotaOf(c.files), c.cpus) << c.name;
}

// With 0 asked, the loops are the smaller of mask and quota; any other number is taken as it is,
// even above the CPUs. Pinning needs as many loops as CPUs in the mask and no quota below that
// number.
TEST(PlanLoops, OneLoopPerUsableCpuPinnedOnlyWhenEachHasItsOwn) {
  struct Case {
    // `asked` is 0 when the number is left to the plan; `cpus` is the size of the affinity mask.
    unsigned asked, cpus;
    std::optional<unsigned> quota;
    unsigned loops;
    bool pin;
  };
  // Rows 2 and 8 show both halves of the pin rule: 2 loops on 15 CPUs fail on the count, while 15
  // loops on 15 CPUs match it but share a quota of 2.
  const Case cases[] = {
      {0, 15, std::nullopt, 15, true},  // the whole mask
      {0, 15, 2, 2, false},             // a quota of 2 CPUs on a 15-CPU host
      {0, 2, 2, 2, true},               // whole CPUs of their own (a static CPU manager)
      {0, 2, 8, 2, true},               // a quota above the mask
      {4, 15, std::nullopt, 4, false},  // fewer loops by hand than CPUs
      {2, 2, std::nullopt, 2, true},
      {30, 15, std::nullopt, 30, false},  // more loops than CPUs
      {15, 15, 2, 15, false},             // the mask shared under a quota
  };
  for (const Case& c : cases) {
    const cpus::LoopPlan plan = cpus::planLoops(c.asked, c.cpus, c.quota);
    EXPECT_EQ(plan.loops, c.loops) << c.asked << " asked, " << c.cpus << " CPUs";
    EXPECT_EQ(plan.pin, c.pin) << c.asked << " asked, " << c.cpus << " CPUs";
  }
}

}  // namespace

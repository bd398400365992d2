/*
 * Copies the process's CPU mask once, during static initialization, and bases on that copy both
 * the list of CPUs and the temporary widening of a thread's mask.
 */
#include "cpus/affinity.hpp"

#include <optional>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace cpus {
namespace {

// Read before main, which may keep its thread to one CPU later.
const std::optional<cpu_set_t> processMask = [] {
  cpu_set_t mask;
  return sched_getaffinity(0, sizeof mask, &mask) == 0 ? std::optional(mask) : std::nullopt;
}();

}  // namespace

const std::vector<int>& processCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> all;
    if (processMask) {
      // Keeps the CPU numbers, gaps included: a mask of CPUs 0 and 2 gives {0, 2}.
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &*processMask)) all.push_back(cpu);
      }
      return all;
    }
    // hardware_concurrency() may return 0, which leaves the list empty.
    for (unsigned cpu = 0; cpu < std::thread::hardware_concurrency(); ++cpu) {
      all.push_back(static_cast<int>(cpu));
    }
    return all;
  }();
  return cpus;
}

int keepThreadTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

void startOnProcessCpus(const std::function<void()>& start) {
  cpu_set_t own;
  // `own` is read before the mask is changed, and the change is the last test: whenever this
  // branch is taken, there is nothing to put back.
  if (!processMask || pthread_getaffinity_np(pthread_self(), sizeof own, &own) != 0 ||
      CPU_EQUAL(&own, &*processMask) ||
      pthread_setaffinity_np(pthread_self(), sizeof *processMask, &*processMask) != 0) {
    start();
    return;
  }
  start();
  pthread_setaffinity_np(pthread_self(), sizeof own, &own);
}

}  // namespace cpus

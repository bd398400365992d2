// Threads kept to one CPU, and threads started from one on all of the process's CPUs (an event
// loop's resolver thread, which must not compete with its loop).
#include "cpus/affinity.hpp"

#include <thread>

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

namespace {

std::vector<int> threadCpus() {
  cpu_set_t mask;
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof mask, &mask), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// Gives the test's thread its CPUs back, whatever the test left.
struct Restore {
  std::vector<int> cpus = threadCpus();
  ~Restore() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : cpus) CPU_SET(cpu, &mask);
    pthread_setaffinity_np(pthread_self(), sizeof mask, &mask);
  }
};

TEST(Affinity, AThreadStartedFromOneKeptToACpuHasAllOfTheProcesss) {
  const std::vector<int>& all = cpus::processCpus();
  ASSERT_EQ(all, threadCpus()) << "the test's thread starts with the process's CPUs";
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const Restore restore;
  ASSERT_EQ(cpus::keepThreadTo(all.back()), 0);
  EXPECT_EQ(threadCpus(), std::vector<int>{all.back()});
  // What the process's CPUs were is not read again from a thread kept to one.
  EXPECT_EQ(cpus::processCpus(), all);

  std::vector<int> started;
  bool ranHere = false;
  std::thread helper;
  cpus::startOnProcessCpus([&] {
    ranHere = true;
    helper = std::thread([&started] { started = threadCpus(); });
  });
  helper.join();
  EXPECT_TRUE(ranHere);
  EXPECT_EQ(started, all);
  EXPECT_EQ(threadCpus(), std::vector<int>{all.back()}) << "the caller is back on its own CPU";
}

}  // namespace

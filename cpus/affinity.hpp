#pragma once

#include <functional>
#include <vector>

namespace cpus {

// The CPUs of the process's affinity mask as it started (so a process started under `taskset
// -c 0-1` has two), read before main, ahead of any thread kept to one of them; as many as the
// hardware has when the mask cannot be read.
const std::vector<int>& processCpus();

// Keeps the calling thread to one CPU: 0, or the error number when the system refuses (a
// seccomp filter denying sched_setaffinity).
int keepThreadTo(int cpu);

// Runs `start` with the calling thread on all of the process's CPUs, then puts the thread back
// on its own: a thread that `start` starts inherits the process's CPUs, not those of a thread
// kept to one (an event loop's helper thread kept to the loop's CPU would compete with the loop).
// Runs it as it is when the thread has them already, or its mask cannot be read or changed.
void startOnProcessCpus(const std::function<void()>& start);

}  // namespace cpus

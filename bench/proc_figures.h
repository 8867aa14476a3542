// proc_figures.h: what /proc tells of a process, for the benchmarks that run the real program.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vantoric::bench {

// CPU time a process has used so far, ended threads included, in seconds to the nanosecond:
// the scheduler's own count, read through the process's CPU-time clock; -1 when unreadable.
inline double processCPUSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A "Name: N kB" line of /proc/<pid>/status (VmHWM, RssAnon, ...) in KiB, or -1.
inline int64_t statusKiB(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = name + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  return -1;
}

}  // namespace vantoric::bench

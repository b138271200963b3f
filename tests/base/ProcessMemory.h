#ifndef SKYRELAY_TESTS_BASE_PROCESSMEMORY_H
#define SKYRELAY_TESTS_BASE_PROCESSMEMORY_H

// Resident memory of this process, for tests and benchmarks that measure how much an operation adds.
// Read from /proc/self/status: its peak (VmHWM) can be started again, unlike getrusage's ru_maxrss,
// which keeps the highest peak seen when any thread of the process ended.

#include <fstream>
#include <string>

namespace test_support {

// A field of /proc/self/status in KiB, e.g. "VmRSS:" (now) or "VmHWM:" (peak); -1 when missing.
inline long ProcessStatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string name = field;
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size(), name) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Makes the peak (VmHWM) start again from the current resident size.
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace test_support

#endif  // SKYRELAY_TESTS_BASE_PROCESSMEMORY_H

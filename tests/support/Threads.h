#ifndef SKYRELAY_TESTS_SUPPORT_THREADS_H
#define SKYRELAY_TESTS_SUPPORT_THREADS_H

#include <filesystem>

namespace testsupport {

// The threads this process runs now. A test that forks a child which goes on to run our code (not
// just exec) forks only when this is 1: a lock another thread held at the fork (the allocator's, a
// logger's) would stay locked in the child for ever.
inline int ThreadsOfThisProcess() {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace testsupport

#endif  // SKYRELAY_TESTS_SUPPORT_THREADS_H

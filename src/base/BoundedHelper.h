#ifndef SKYRELAY_BASE_BOUNDEDHELPER_H
#define SKYRELAY_BASE_BOUNDEDHELPER_H

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace base {

// What a helper program may spend on one run: past the time limit (or a stop) it is killed; past
// its CPU time it ends itself (SIGXCPU); past its address space its allocations fail.
struct HelperBounds {
  std::chrono::milliseconds time_limit{std::chrono::seconds(5)};
  long cpu_seconds = 2;
  long memory_mib = 256;
};

// How one run of a helper program ended, and what it said.
struct HelperRun {
  enum class End {
    kAnswered,    // exit status 0 with an "A" line: answer holds it
    kFailed,      // ended without an answer: errors says why
    kPastBound,   // killed past the time limit, or ended past its CPU time
    kStopped,     // killed on the stop flag
    kTooLong,     // wrote more than a helper ever does; killed
    kNotStarted,  // errors says why
  };
  End end = End::kNotStarted;
  std::string answer;
  std::string errors;  // its "E" lines, "; "-joined (or why it did not start or answer)
};

// Runs untrusted work (a proxy script, a look into a document) in a helper program: a process of
// its own, started as "program CPU_SECONDS MEMORY_MIB arguments..." with input as its standard input
// (-1: none) and no environment. The helper limits itself and gives up its privileges before it
// reads the input (HelperChild.h), then writes "E text" lines and at most one "A answer" line. The
// program runs only from a file no other user could have changed, from the very descriptor checked.
// Whatever the input holds, the run ends within the time limit, and within about 0.1 s of the stop
// flag turning true (cancel may be null).
HelperRun RunBoundedHelper(const std::string& program, const std::vector<std::string>& arguments, int input,
                           const HelperBounds& bounds, const std::atomic<bool>* cancel);

// The helper program of that name beside this executable; empty when the folder is unknown.
std::string HelperBesideExecutable(const std::string& name);

}  // namespace base

#endif  // SKYRELAY_BASE_BOUNDEDHELPER_H

/*
 * Runs a helper program under a deadline and an output cap, passing it the CPU and memory limits
 * to set on itself, and reads back its answer. RunBoundedHelper checks and opens the program file,
 * then spawns it from that descriptor with a pipe as standard output. It reads the pipe in short
 * polls until end of file, a cancel, the deadline or the cap, then reaps the child. The first "A "
 * line is taken as the answer, every "E " line is kept as an error, and the exit status decides
 * the End.
 */
#include "base/BoundedHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/FileSystemTool.h"

namespace base {

namespace {

// The descriptor the helper's own program file has while it starts (it closes it then).
const int kProgramFd = 3;

// The most a helper may write: its answer and a few error lines.
const std::size_t kMaxHelperOutput = 64 * 1024;

// Reaps the helper: waits for it until the deadline, then kills it. The exit status, or -1.
int Reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool kill_now) {
  // Polls waitpid every 5 ms instead of blocking, so the deadline can end the wait. Once the
  // deadline passes, or when kill_now is set, the child gets SIGKILL and is waited for without a
  // limit.
  int status = 0;
  if (!kill_now) {
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return status;
      if (done < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= deadline) break;
      ::poll(nullptr, 0, 5);
    }
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

void Append(std::string& list, const std::string& text) {
  // Joins error texts with "; " and skips empty ones: "a" then "b" gives "a; b".
  if (!text.empty()) list += (list.empty() ? "" : "; ") + text;
}

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

}  // namespace

HelperRun RunBoundedHelper(const std::string& program, const std::vector<std::string>& arguments, int input,
                           const HelperBounds& bounds, const std::atomic<bool>* cancel) {
  HelperRun run;
  // It runs with this process's rights until it gives them up: only a program no other user could
  // have changed, run from the very file checked.
  std::string distrust;
  const int program_fd = FileSystemTool::OpenProgramFile(program, distrust);
  if (program_fd < 0) {
    run.errors = distrust;
    return run;
  }
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.errors = std::string("no pipe: ") + std::strerror(errno);
    ::close(program_fd);
    return run;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The program is run from its descriptor (kProgramFd in the child), not looked up again.
  posix_spawn_file_actions_adddup2(&actions, program_fd, kProgramFd);
  // In the child every descriptor above kProgramFd is closed, so it keeps only its standard
  // streams and the program file.
  posix_spawn_file_actions_addclosefrom_np(&actions, kProgramFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // The set is still empty here, so the child starts with no signal blocked; the six signals added
  // below go back to their default action.
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (int signal_number : {SIGPIPE, SIGXCPU, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&signals, signal_number);
  }
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The limits come first among the arguments, each at least 1: a cpu_seconds of 0 is passed as
  // "1".
  std::vector<std::string> words = {program, std::to_string(std::max<long>(1, bounds.cpu_seconds)),
                                    std::to_string(std::max<long>(1, bounds.memory_mib))};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  char* no_environment[] = {nullptr};
  pid_t pid = -1;
  const std::string from_descriptor = "/proc/self/fd/" + std::to_string(kProgramFd);
  const int spawned =
      ::posix_spawn(&pid, from_descriptor.c_str(), &actions, &attributes, argv.data(), no_environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(program_fd);
  ::close(out[1]);
  // The parent's write end is already closed, so the reads below see end of file once the child is
  // gone.
  if (spawned != 0) {
    ::close(out[0]);
    run.errors = std::strerror(spawned);
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + bounds.time_limit;
  std::string output;
  bool ended = false;
  run.end = HelperRun::End::kFailed;
  // run.end starts as kFailed and is overwritten by whatever ends the loop early; a clean end of
  // file only sets ended.
  while (!ended) {
    if (cancel != nullptr && cancel->load()) {
      run.end = HelperRun::End::kStopped;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.end = HelperRun::End::kPastBound;
      break;
    }
    // Short slices, so that a stop is seen at once.
    pollfd ready{out[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else if (output.size() + static_cast<std::size_t>(n) > kMaxHelperOutput) {
      // Output past 64 KiB stops the reading.
      run.end = HelperRun::End::kTooLong;
      break;
    } else {
      output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  // Without end of file the child is killed at once; otherwise it has until the deadline to exit.
  const int status = Reap(pid, deadline, !ended);
  // For a stop, the deadline or output that is too long, partial output is dropped and run holds
  // no answer.
  if (!ended) return run;

  bool answered = false;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.rfind("A ", 0) == 0 && !answered) {
      run.answer = line.substr(2);
      answered = true;
    } else if (line.rfind("E ", 0) == 0) {
      Append(run.errors, Trim(line.substr(2)));
    }
  }
  // Death by SIGXCPU or SIGKILL counts as past the bound, even when an answer was read.
  if (status != -1 && WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    run.end = HelperRun::End::kPastBound;
  } else if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && answered) {
    run.end = HelperRun::End::kAnswered;
  } else {
    if (run.errors.empty() && status != -1 && WIFSIGNALED(status)) {
      run.errors = "the helper ended with signal " + std::to_string(WTERMSIG(status));
    }
    if (run.errors.empty()) run.errors = "no answer";
    // Any other outcome drops an answer that was read, so callers see an answer only with
    // kAnswered.
    run.answer.clear();
  }
  return run;
}

std::string HelperBesideExecutable(const std::string& name) {
  std::filesystem::path folder;
  // An empty path means the executable's folder could not be found.
  if (FileSystemTool::GetExecutableFolder(folder) != 0) return std::string();
  return (folder / name).string();
}

}  // namespace base

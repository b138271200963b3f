#ifndef SKYRELAY_TESTS_PRINTING_SUPPORT_PRIVATECUPS_H
#define SKYRELAY_TESTS_PRINTING_SUPPORT_PRIVATECUPS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/TempFolder.h"

namespace testsupport {

// Runs a program with arguments (no shell) and returns its exit status; -1 when it could not run, or
// when it was still running after limit and was killed (said on stderr). Spawned, never forked: a child
// forked from a process with other threads can wait for ever on a lock one of them held at the fork
// (the allocator's, say) before it reaches exec.
inline int RunProgram(const std::vector<std::string>& argv, bool quiet = true,
                      std::chrono::seconds limit = std::chrono::seconds(180)) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::fflush(nullptr);  // what this process wrote comes before what the program writes
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  // Its end is waited for on a pidfd: no polling delay on top of the program's own time (benchmarks
  // time lp with this). A kernel without pidfds waits without the limit.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd end{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int ready = 0;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ready = poll(&end, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready >= 0 || errno != EINTR) break;
    }
    close(pidfd);
    if (ready == 0) {
      std::fprintf(stderr, "%s still ran after %llds and was killed\n", args[0], static_cast<long long>(limit.count()));
      kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string TestbedFolder() {
  const char* source = getenv("SKYRELAY_SOURCE_DIR");
#ifdef SKYRELAY_SOURCE_DIR_FALLBACK
  if (source == nullptr) source = SKYRELAY_SOURCE_DIR_FALLBACK;
#endif
  if (source == nullptr) throw std::runtime_error("SKYRELAY_SOURCE_DIR is not set");
  return std::string(source) + "/testbed/cups";
}

// A private CUPS server (testbed/cups/start) for one test program, with the test queues:
//   Tavex_AiO_500 (default, location "Office", info "Tavex AiO 500 in the office"), Tavex_AiO_700,
//   Tavex_Stopped (stopped), Tavex_AiO_Fax, Acme_Laser (another maker), Raw_Queue (raw).
// The constructor points this process's libcups at it (CUPS_SERVER); the destructor stops it. The
// folder lies under $TMPDIR (default /tmp): the user lp must be able to reach it, and its socket path
// must stay short.
class PrivateCups {
 public:
  explicit PrivateCups(bool bare = false) : m_dir("skycups") {
    std::vector<std::string> argv = {TestbedFolder() + "/start", dir(), "--owner", std::to_string(getpid())};
    if (bare) argv.push_back("--bare");
    if (RunProgram(argv) != 0) {
      Stop();  // a server that started before the failure must not outlive the fixture
      throw std::runtime_error("the private cupsd did not start in " + dir());
    }
    m_server = (m_dir / "cups.sock").string();
    // Client-side files (lpoptions) of this process and its tools stay in the private folder too.
    std::string client_root = (m_dir / "client").string();
    mkdir(client_root.c_str(), 0755);
    setenv("CUPS_SERVERROOT", client_root.c_str(), 1);
    setenv("CUPS_SERVER", m_server.c_str(), 1);
    cupsSetServer(m_server.c_str());
  }
  ~PrivateCups() { Stop(); }
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  void Stop() { RunProgram({TestbedFolder() + "/stop", dir()}); }
  // Starts the server again on the same folder, queues and jobs kept; without job history, a server
  // that drops every job as soon as it ends.
  // deny: an IPP operation the server then refuses to everyone. operation_timeout_s: how long it keeps
  // a job that waits for its document before it aborts it (0: its default).
  void Restart(bool job_history = true, const std::string& deny = "", int operation_timeout_s = 0) {
    std::vector<std::string> argv = {TestbedFolder() + "/start", dir(), "--bare", "--owner", std::to_string(getpid())};
    if (!job_history) argv.push_back("--no-history");
    if (!deny.empty()) argv.insert(argv.end(), {"--deny", deny});
    if (operation_timeout_s > 0) argv.insert(argv.end(), {"--operation-timeout", std::to_string(operation_timeout_s)});
    if (RunProgram(argv) != 0) {
      Stop();
      throw std::runtime_error("the private cupsd did not start again");
    }
  }

  // Stops the server and starts it again with its spool emptied (a container without a kept spool, an
  // administrator's reset): every job is gone, and job ids start at 1 again. Queues are kept.
  void RestartOnEmptySpool(bool job_history = true) {
    Stop();
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(m_dir / "spool", ec)) {
      if (item.is_regular_file()) std::filesystem::remove(item.path(), ec);
    }
    std::filesystem::remove(m_dir / "cache/job.cache", ec);
    Restart(job_history);
  }

  // testbed/cups/add-queue with these arguments after DIR and NAME.
  void AddQueue(const std::string& name, std::initializer_list<std::string> args) {
    std::vector<std::string> argv = {TestbedFolder() + "/add-queue", dir(), name};
    argv.insert(argv.end(), args.begin(), args.end());
    if (RunProgram(argv) != 0) throw std::runtime_error("add-queue failed for " + name);
  }
  // Runs a CUPS command-line tool (lpadmin, cupsdisable, lp, ...) against this server.
  int Tool(std::initializer_list<std::string> argv) { return RunProgram(argv); }

  const std::string& server() const { return m_server; }
  // The server's process id (0 when it can't be read): a test freezes it with SIGSTOP.
  pid_t Pid() const {
    std::ifstream file(m_dir / "cupsd.pid");
    long pid = 0;
    file >> pid;
    return static_cast<pid_t>(pid);
  }
  std::string dir() const { return m_dir.path().string(); }
  // How many requests of this IPP operation (say "Get-Notifications") the server has answered; with
  // granted, only those it did not refuse.
  size_t Requests(const std::string& operation, bool granted = false) const {
    std::ifstream log(m_dir / "log/access_log");
    size_t count = 0;
    for (std::string line; std::getline(log, line);) {
      count += line.find(" " + operation + " ") != std::string::npos &&
               (!granted || line.find("\" 200 ") != std::string::npos);
    }
    return count;
  }
  // The folder where the test backend leaves the jobs of a queue.
  std::string OutputDir(const std::string& queue) const { return (m_dir / ("out/" + queue)).string(); }
  // The options a job reached the backend with ("" until the backend has written them).
  std::string JobOptions(const std::string& queue, int job_id) const {
    return test_support::ReadFile(OutputDir(queue) + "/" + std::to_string(job_id) + ".options");
  }

 private:
  test_support::TempFolder m_dir;
  std::string m_server;
};

}  // namespace testsupport

#endif  // SKYRELAY_TESTS_PRINTING_SUPPORT_PRIVATECUPS_H

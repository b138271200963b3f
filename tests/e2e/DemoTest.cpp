// The demo as a person runs it: bash scripts/run in a process group of its own, as a terminal
// starts it, stopped with Ctrl-C (SIGINT to the whole group), with the connector of this build.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/TempFolder.h"
#include "e2e/Connector.h"

namespace {

using std::chrono::seconds;

class Demo {
 public:
  explicit Demo(const std::map<std::string, std::string>& env) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(std::getenv("SKYRELAY_SOURCE_DIR")) + "/scripts/run";
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string item = *e;
      if (env.count(item.substr(0, item.find('='))) == 0) env_text.push_back(item);
    }
    for (const auto& item : env) env_text.push_back(item.first + "=" + item.second);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string bash = "bash", run = script, demo = "demo";
    char* argv[] = {&bash[0], &run[0], &demo[0], nullptr};
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork");
    if (m_pid == 0) {
      ::setpgid(0, 0);
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      ::execve("/bin/bash", argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(m_pid, m_pid);
    ::close(pipe_fds[1]);
    m_out = pipe_fds[0];
  }

  ~Demo() {
    if (!m_exited) {
      ::kill(-m_pid, SIGINT);
      WaitForExit(seconds(60));
    }
    ::close(m_out);
  }

  // Reads until the output holds text; false when the demo ended or the time passed first.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (m_output.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(left)) return false;
    }
    return true;
  }

  // Ctrl-C: SIGINT to every process of the demo's group.
  void CtrlC() { ::kill(-m_pid, SIGINT); }

  // The demo script's exit status once it ended within the time; -1 when it has not.
  int WaitForExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!m_exited) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      ReadSome(std::chrono::milliseconds(50));
    }
    return m_status;
  }

  const std::string& output() const { return m_output; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout) {
    pollfd item{m_out, POLLIN, 0};
    if (::poll(&item, 1, static_cast<int>(timeout.count())) != 1) return true;
    char buffer[4096];
    const ssize_t n = ::read(m_out, buffer, sizeof(buffer));
    if (n <= 0) {
      // Everything that could write has ended: no more output will come (a pause keeps a caller's
      // loop from spinning).
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(50)));
      return false;
    }
    m_output.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_out = -1;
  bool m_exited = false;
  int m_status = -1;
  std::string m_output;
};

// The demo's folder ("/tmp/skydemo.XXXXXX") that its banner names; "" when it names none.
std::string DemoFolder(const std::string& output) {
  const std::string prefix = "/tmp/skydemo.";
  const std::size_t at = output.find(prefix);
  if (at == std::string::npos) return "";
  std::size_t end = at + prefix.size();
  while (end < output.size() && std::isalnum(static_cast<unsigned char>(output[end]))) ++end;
  return end > at + prefix.size() ? output.substr(at, end - at) : "";
}

// Stopped with Ctrl-C after its page was asked for (the server's side of that connection lingers in
// TIME-WAIT for a minute), the demo starts again at once on the same port; a double Ctrl-C 20 ms
// apart still removes the demo's folder; each run logs into a folder of its own.
TEST(DemoTest, StartsAgainAtOnceAfterAStopAndLeavesNothingBehind) {
  const std::string problem = e2e::MachineProblem(false);
  if (!problem.empty()) GTEST_SKIP() << problem;
  // Without one the demo keeps its sign-in in the host's /var/lib, which no test may touch.
  if (std::system("unshare --mount --propagation private -- true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private mount namespace here (unshare --mount)";
  }
  const std::string binary_dir = std::getenv("SKYRELAY_BINARY_DIR");
  test_support::TempFolder home("skydemo-home");
  const unsigned short port = e2e::FreePort();
  const std::map<std::string, std::string> env = {
      {"SKYRELAY_DEMO_PORT", std::to_string(port)},
      {"SKYRELAY_BINARY", binary_dir + "/bin/skyrelay"},
      {"HOME", home.path().string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
  };
  const std::string serving = "web user interface: http://localhost:" + std::to_string(port) + "/";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Demo demo(env);
    ASSERT_TRUE(demo.WaitFor(serving, seconds(120))) << demo.output();
    EXPECT_EQ(e2e::Http(port, "GET", "/").status, 200);
    const std::string folder = DemoFolder(demo.output());
    ASSERT_FALSE(folder.empty()) << demo.output();
    ASSERT_TRUE(std::filesystem::exists(folder));
    if (run == 1) {
      // The demo's queues get their service numbers from the test device plug-in of this build.
      std::ifstream config(folder + "/config.xml");
      const std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
      const std::string plist = folder + "/plugin/configuration.plist";
      EXPECT_NE(text.find("<plugin_config_path>" + plist + "</plugin_config_path>"), std::string::npos) << text;
      EXPECT_TRUE(std::filesystem::is_regular_file(plist));
      EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/plugin/aio_test_plugin.so"));
    }
    demo.CtrlC();
    if (run == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      demo.CtrlC();
    }
    EXPECT_EQ(demo.WaitForExit(seconds(60)), 130) << demo.output();
    EXPECT_FALSE(std::filesystem::exists(folder)) << demo.output();
    EXPECT_EQ(demo.output().find("is taken"), std::string::npos) << demo.output();
  }
  // Two runs, two log folders, each with its own file.
  int logs = 0;
  for (const auto& run : std::filesystem::directory_iterator(home / "state/skyrelay-demo")) {
    EXPECT_FALSE(std::filesystem::is_empty(run.path() / "tavex-cloud-print/log")) << run.path();
    ++logs;
  }
  EXPECT_EQ(logs, 2);
}

}  // namespace

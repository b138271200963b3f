#ifndef SKYRELAY_TESTS_E2E_CONNECTOR_H
#define SKYRELAY_TESTS_E2E_CONNECTOR_H

// The whole connector as a process: a config.xml pointing at devcloud, the skyrelay binary started
// in a private home (as the user "nobody" when the test runs as root, so that its preferences stay
// in that home), and a client of its web user interface over a real socket. Tests that cannot run on
// this machine skip with one line that says why (MachineProblem).

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <json/json.h>

#include "base/TempFolder.h"
#include "settings/IConfig.h"
#include "support/DevCloud.h"

namespace e2e {

const uid_t kNobody = 65534;

// Drops root for the user nobody, supplementary groups included; false when that failed.
inline bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// Whether the user nobody may reach every one of these paths (mode: access's R_OK, X_OK...).
inline bool NobodyCanReach(const std::vector<std::string>& paths, int mode) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!BecomeNobody()) ::_exit(2);
    for (const std::string& path : paths) {
      if (::access(path.c_str(), mode) != 0) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The skyrelay binary this test program starts, or why it cannot start one.
struct ConnectorBinary {
  std::string path;
  std::string problem;  // one line; empty when path is usable
};

// As root the connector runs as nobody, who cannot reach a build folder under a private (0700)
// parent such as root's home: the binary and its webroot are then linked (or copied) once into a
// folder of this test program under $TMPDIR that nobody can reach.
inline ConnectorBinary FindConnectorBinary() {
  const char* binary_dir = std::getenv("SKYRELAY_BINARY_DIR");
  if (binary_dir == nullptr) return {"", "SKYRELAY_BINARY_DIR is not set: run the test through ctest"};
  const std::filesystem::path bin = std::filesystem::path(binary_dir) / "bin";
  if (!std::filesystem::exists(bin / "skyrelay")) {
    return {"", "no connector at " + (bin / "skyrelay").string() + ": build the target skyrelay"};
  }
  if (::geteuid() != 0) return {(bin / "skyrelay").string(), ""};
  if (::getpwuid(kNobody) == nullptr) return {"", "the user nobody (65534) does not exist on this machine"};
  if (NobodyCanReach({(bin / "skyrelay").string(), (bin / "webroot").string()}, X_OK)) {
    return {(bin / "skyrelay").string(), ""};
  }
  static test_support::TempFolder copy("skybin");
  std::error_code ec;
  std::filesystem::permissions(copy.path(), std::filesystem::perms(0755), ec);
  // The proxy auto-configuration evaluator and the document reader live beside the binary.
  for (const char* program : {"skyrelay", "skyrelay-pac", "skyrelay-pdfbox"}) {
    if (ec) break;
    std::filesystem::create_hard_link(bin / program, copy / program, ec);
    if (ec) std::filesystem::copy_file(bin / program, copy / program, ec);
  }
  if (!ec) std::filesystem::copy(bin / "webroot", copy / "webroot", std::filesystem::copy_options::recursive, ec);
  if (ec) return {"", "cannot copy the connector into " + copy.path().string() + ": " + ec.message()};
  if (!NobodyCanReach({(copy / "skyrelay").string(), (copy / "webroot").string()}, X_OK)) {
    return {"", "the user nobody cannot reach " + copy.path().string() +
                    ": point TMPDIR at a folder every user can enter"};
  }
  return {(copy / "skyrelay").string(), ""};
}

inline const ConnectorBinary& Binary() {
  static const ConnectorBinary binary = FindConnectorBinary();
  return binary;
}

// Why the whole-connector tests cannot run on this machine, in one line; empty when they can. They
// need root for the private CUPS server (and then run the connector as nobody); runs_binary: the test
// also starts the skyrelay binary.
inline std::string MachineProblem(bool runs_binary) {
  if (::geteuid() != 0) return "needs root: the private CUPS server runs as root";
  if (::access("/usr/sbin/cupsd", X_OK) != 0) return "cupsd is not installed (scripts/install-deps installs it)";
  if (runs_binary) return Binary().problem;
  return "";
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port that is free right now on 127.0.0.1 and, where the host has it, on [::1] (the
// connector holds both).
inline unsigned short FreePort() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      throw std::runtime_error("no free port");
    }
    const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 other{};
    other.sin6_family = AF_INET6;
    other.sin6_addr = in6addr_loopback;
    other.sin6_port = address.sin_port;
    const bool free_there = v6 < 0 || ::bind(v6, reinterpret_cast<sockaddr*>(&other), sizeof(other)) == 0 ||
                            errno == EADDRNOTAVAIL;
    if (v6 >= 0) ::close(v6);
    ::close(fd);
    if (free_there) return ntohs(address.sin_port);
  }
  throw std::runtime_error("no port free on both loopback addresses");
}

struct HttpAnswer {
  int status = 0;  // 0: no connection
  std::string body;
  Json::Value Json() const {
    Json::Value value;
    Json::Reader().parse(body, value);
    return value;
  }
};

// One request on its own connection, as the user interface's pages make it.
inline HttpAnswer Http(unsigned short port, const std::string& method, const std::string& path,
                       const std::string& body = "", bool same_origin = true) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return answer;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  if (same_origin) request += "Origin: " + origin + "\r\n";
  if (method == "POST") {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, n);
  ::close(fd);
  const std::size_t space = reply.find(' ');
  const std::size_t end = reply.find("\r\n\r\n");
  if (space == std::string::npos || end == std::string::npos) return answer;
  answer.status = std::atoi(reply.c_str() + space + 1);
  answer.body = reply.substr(end + 4);
  return answer;
}

// A datagram socket that receives what a process sends it (the service manager's notifications,
// the test's xdg-open), writable by every user.
class DatagramInbox {
 public:
  explicit DatagramInbox(const std::string& path) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
    ::chmod(path.c_str(), 0777);
  }
  ~DatagramInbox() {
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }
  // The next message, or "" when none came within the time.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd item{m_fd, POLLIN, 0};
    if (::poll(&item, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[1024];
    const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, n) : "";
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  int m_fd = -1;
};

// The connector's home: config.xml (devcloud's addresses), CA bundle, preferences and logs.
class ConnectorHome {
 public:
  ConnectorHome(const testsupport::DevCloud& cloud, unsigned short web_port)
      : m_dir("skye2e"), m_web_port(web_port) {
    ::chmod(m_dir.path().c_str(), 0755);
    std::filesystem::copy_file(cloud.ca_file(), m_dir / "ca.pem");
    boost::property_tree::ptree config;
    config.put(KEY_CLOUD_PRINT_SERVICE_URL, cloud.cloudprint_url());
    config.put(KEY_TAVEX_EPRINT_SERVICE_URL, cloud.eprint_url());
    config.put(KEY_PROXY_LOG_LEVEL, "debug");
    config.put(KEY_SIGNIN_URL, cloud.signin_url());
    config.put(KEY_XMPP_HOST, cloud.xmpp_host());
    config.put(KEY_XMPP_PORT, cloud.xmpp_port());
    config.put(KEY_XMPP_AUTH_NAMESPACE, cloud.xmpp_auth_namespace());
    config.put(KEY_PUSH_CHANNEL, cloud.push_channel());
    config.put(KEY_WEBUI_PORT, web_port);
    config.put(KEY_CA_FILE, (m_dir / "ca.pem").string());
    config.put(KEY_PLUGIN_CONFIG_PATH, (m_dir / "no-plugins.plist").string());
    boost::property_tree::write_xml(config_file(), config);
    GiveAway(m_dir.path().string());
  }

  std::string config_file() const { return (m_dir / "config.xml").string(); }
  // Sets one key of config.xml (the file keeps its owner).
  void SetConfig(const std::string& key, const std::string& value) const {
    boost::property_tree::ptree config;
    boost::property_tree::read_xml(config_file(), config);
    config.put(key, value);
    boost::property_tree::write_xml(config_file(), config);
  }
  std::string path(const std::string& name) const { return (m_dir / name).string(); }
  unsigned short web_port() const { return m_web_port; }
  // The connector reads these lines as its /etc/hosts (bound there in a mount namespace of its own).
  void SetHosts(const std::string& lines) {
    std::ofstream(path("hosts"), std::ios::binary | std::ios::trunc) << lines;
    ::chmod(path("hosts").c_str(), 0644);
    m_hosts = path("hosts");
  }
  const std::string& hosts_file() const { return m_hosts; }
  // The connector reads these lines as its /etc/resolv.conf (bound there like the hosts file, which
  // must be set too).
  void SetResolvConf(const std::string& lines) {
    std::ofstream(path("resolv.conf"), std::ios::binary | std::ios::trunc) << lines;
    ::chmod(path("resolv.conf").c_str(), 0644);
    m_resolv_conf = path("resolv.conf");
  }
  const std::string& resolv_conf_file() const { return m_resolv_conf; }
  // Everything the connector wrote into its log files so far.
  std::string Log() const {
    std::string text;
    const std::filesystem::path folder = m_dir / "state/tavex-cloud-print/log";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      text += ReadText(entry.path().string());
    }
    return text;
  }
  bool LogFolderExists() const {
    return std::filesystem::exists(m_dir / "state/tavex-cloud-print");
  }

  // Hands the home to the user the connector runs as.
  static void GiveAway(const std::string& path) {
    if (::geteuid() != 0) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (::chown(entry.path().c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown");
    }
    if (::chown(path.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown");
  }

 private:
  test_support::TempFolder m_dir;
  unsigned short m_web_port;
  std::string m_hosts;
  std::string m_resolv_conf;
};

// A value of extra_env that leaves the variable out of the connector's environment.
inline const std::string kUnset = std::string("\0unset", 6);

// The skyrelay binary running with a home; the destructor kills what is still running.
class ConnectorProcess {
 public:
  // binary: another copy of the connector (with its own webroot beside it); the built one when empty.
  ConnectorProcess(const ConnectorHome& home, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& extra_env = {},
                   const std::string& other_binary = "")
      : m_home(home), m_notify(home.path("notify." + std::to_string(++Count()))) {
    if (!Binary().problem.empty()) throw std::runtime_error(Binary().problem);
    const std::string binary = other_binary.empty() ? Binary().path : other_binary;
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> env = {
        {"HOME", home.path("")},
        {"XDG_CONFIG_HOME", home.path("config")},
        {"XDG_STATE_HOME", home.path("state")},
        {"SKYRELAY_CONFIG_FILE", home.config_file()},
        {"USER", ::geteuid() == 0 ? "nobody" : "tester"},
        {"NOTIFY_SOCKET", m_notify.path()},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
    };
    for (const char* name : {"CUPS_SERVER", "CUPS_SERVERROOT", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                             "TSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    for (const auto& item : extra_env) {
      if (item.second == kUnset) {
        env.erase(item.first);
      } else {
        env[item.first] = item.second;
      }
    }
    std::vector<std::string> env_text;
    for (const auto& item : env) env_text.push_back(item.first + "=" + item.second);

    m_stdout = home.path("stdout." + std::to_string(Count()));
    m_stderr = home.path("stderr." + std::to_string(Count()));
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    const std::string hosts = home.hosts_file();
    const std::string resolv_conf = home.resolv_conf_file();
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      // A start that fails says why (on the test's stderr, then in the connector's stderr file), not
      // only by its exit code.
      if (!hosts.empty() && (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
        ::dprintf(2, "the connector cannot get %s as its /etc/hosts: %s\n", hosts.c_str(), std::strerror(errno));
        ::_exit(126);
      }
      if (!resolv_conf.empty() &&
          (hosts.empty() || ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
        ::dprintf(2, "the connector cannot get %s as its /etc/resolv.conf: %s\n", resolv_conf.c_str(),
                  std::strerror(errno));
        ::_exit(126);
      }
      if (::geteuid() == 0 && !BecomeNobody()) {
        ::dprintf(2, "the connector cannot run as nobody: %s\n", std::strerror(errno));
        ::_exit(126);
      }
      // Plain system calls: a thread of the test may have held a lock (the allocator's) at the fork.
      const auto redirect = [](const std::string& path, int to) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return fd >= 0 && ::dup2(fd, to) == to && ::close(fd) == 0;
      };
      if (!redirect(m_stdout, STDOUT_FILENO)) {
        ::dprintf(2, "the connector cannot write %s: %s\n", m_stdout.c_str(), std::strerror(errno));
        ::_exit(126);
      }
      if (!redirect(m_stderr, STDERR_FILENO)) {
        ::dprintf(1, "the connector cannot write %s: %s\n", m_stderr.c_str(), std::strerror(errno));
        ::_exit(126);
      }
      ::execve(args[0], args.data(), envp.data());
      ::dprintf(2, "the connector cannot start %s: %s\n", args[0], std::strerror(errno));
      ::_exit(127);
    }
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (m_pidfd < 0) throw std::runtime_error("pidfd_open failed");
  }

  ~ConnectorProcess() {
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_pidfd >= 0) ::close(m_pidfd);
  }

  // Waits until the connector tells the service manager that it serves its web user interface.
  bool WaitUntilServing(std::chrono::milliseconds timeout) {
    return m_notify.Receive(timeout) == "READY=1";
  }
  // The next notification after READY=1 ("STOPPING=1" when a stop begins).
  std::string NextNotification(std::chrono::milliseconds timeout) { return m_notify.Receive(timeout); }

  bool Exited() {
    if (m_exited) return true;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_exited = true;
      m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return m_exited;
  }

  // The exit code once the process has ended within the time; -1 when it has not.
  int WaitForExit(std::chrono::milliseconds timeout) {
    pollfd item{m_pidfd, POLLIN, 0};
    if (!m_exited) ::poll(&item, 1, static_cast<int>(timeout.count()));
    Exited();
    return m_exited ? m_exit_code : -1;
  }

  void Signal(int number) { ::kill(m_pid, number); }
  pid_t pid() const { return m_pid; }
  std::string Stdout() const { return ReadText(m_stdout); }
  std::string Stderr() const { return ReadText(m_stderr); }

 private:
  static int& Count() {
    static int count = 0;
    return count;
  }

  const ConnectorHome& m_home;
  DatagramInbox m_notify;
  pid_t m_pid = -1;
  int m_pidfd = -1;
  bool m_exited = false;
  int m_exit_code = -1;
  std::string m_stdout;
  std::string m_stderr;
};

}  // namespace e2e

#endif  // SKYRELAY_TESTS_E2E_CONNECTOR_H

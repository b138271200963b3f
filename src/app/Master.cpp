#include "app/Master.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "app/ProcessWiring.h"
#include "app/ProxyMaster.h"
#include "base/CurlSetup.h"
#include "base/FileSystemTool.h"
#include "base/FolderLock.h"
#include "base/LogText.h"
#include "proxy/JobJournal.h"
#include "settings/IConfig.h"
#include "settings/IPreferences.h"
#include "settings/XmlConfig.h"
#include "web/WebServer.h"

extern char** environ;

namespace {

// How long the user mode waits to learn whether the browser could be opened.
const int kOpenerWaitMs = 5000;

// The stop signals' handler's only way out: one byte (the signal number) per signal, read on the
// main thread by the web server's loop.
int g_signal_pipe[2] = {-1, -1};

// SIGTERM from the service manager, SIGINT from Ctrl-C in test mode: both stop cleanly.
bool InstallStopSignals() {
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = &Signal_Handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Tells the service manager (systemd's NOTIFY_SOCKET, when set) how the connector is doing:
// "READY=1" once the web user interface is served, "STOPPING=1" when the stop begins.
void NotifyServiceManager(const char* state) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || (socket_path[0] != '/' && socket_path[0] != '@')) return;
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_path);
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socket_path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract name
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               size) < 0) {
    SKY_LOG(warning) << "the service manager could not be notified";
  }
  ::close(fd);
}

// Runs on the main thread between two web requests.
void StopOnSignal(int signal_number) {
  SKY_LOG(debug) << "received the " << (signal_number == SIGINT ? "SIGINT" : "SIGTERM") << " signal.";
  NotifyServiceManager("STOPPING=1");
  ProxyMaster::Instance()->Stop();
  std::cout << "receive signal: " << signal_number << std::endl;
}

// announce: say on standard output where the web user interface is, once it answers (test mode,
// where a person or a script waits for it).
int RunProxyMaster(bool announce) {
  if (!InstallStopSignals()) throw std::runtime_error("the stop signals' handler cannot be installed");
  ProxyMaster* master = ProxyMaster::Instance();
  master->SetStopRequestSource(g_signal_pipe[0], &StopOnSignal);
  master->SetOnServing([announce](unsigned short port) {
    NotifyServiceManager("READY=1");
    if (announce) std::cout << "web user interface: http://localhost:" << port << "/" << std::endl;
  });
  const int result = master->Run(false);
  if (result != 0) {
    std::cerr << "skyrelay: " << http::server::WebServer::Instance()->GetLastError() << std::endl;
  }
  return result;
}

const char* GetEnv(const char* name) { return std::getenv(name); }

std::string QuotedFolder(base::FileSystemTool::Folder folder) {
  const std::filesystem::path path = base::FileSystemTool::FolderPath(folder, &GetEnv);
  return path.empty() ? std::string("(neither its XDG variable nor HOME is set)")
                      : "\"" + path.string() + "\"";
}

// What moves a folder of the connector elsewhere, as the end of a start-up error about it: the
// system's folders are fixed and need root; a user's follow an XDG variable.
std::string FolderHint(base::FileSystemTool::Folder folder) {
  using Folder = base::FileSystemTool::Folder;
  switch (folder) {
    case Folder::kLog:
    case Folder::kData:
      return ::geteuid() == 0 ? "" : "; the daemon (-d) runs as root";
    case Folder::kLogPerUser:
      return "; set XDG_STATE_HOME to a folder of this user's";
    case Folder::kDataPerUser:
      return "; set XDG_CONFIG_HOME to a folder of this user's";
  }
  return "";
}

// Why a folder cannot be made, with the hint ("; set ...") at its end: a file where it or a folder
// above it goes is named, since the variable that chose the place may well be right.
std::string WhyNotMade(const std::filesystem::path& path, int error, const std::string& hint) {
  std::error_code ec;
  for (std::filesystem::path at = path; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    const std::filesystem::file_status status = std::filesystem::status(at, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return "\"" + at.string() + "\" is a file, not a folder; move that file away" +
             (hint.size() > 2 ? ", or " + hint.substr(2) : std::string());
    }
  }
  return std::strerror(error) + hint;
}

// Only this user may change what is in it; else the start ends with why.
void RequireOwnFolder(const std::string& what, const std::filesystem::path& path, const std::string& hint) {
  const std::string distrust = base::FileSystemTool::FolderDistrust(path);
  if (!distrust.empty()) throw std::runtime_error(what + " \"" + path.string() + "\" " + distrust + hint);
}

// Made when missing, and writable by this process; else the start ends with why and hint (what
// fixes it).
void RequireWritableFolder(const std::string& what, const std::filesystem::path& path, const std::string& hint) {
  if (path.empty()) {
    throw std::runtime_error(what + " is unknown: neither its XDG variable nor HOME is set" + hint);
  }
  if (base::FileSystemTool::EnsureFolder(path, 0700) != 0) {
    const int error = errno;
    throw std::runtime_error(what + " \"" + path.string() + "\" cannot be made: " + WhyNotMade(path, error, hint));
  }
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error(what + " \"" + path.string() + "\" cannot be written: " +
                             std::strerror(errno) + hint);
  }
  RequireOwnFolder(what, path, hint);
}

void RequireWritableFolder(const std::string& what, base::FileSystemTool::Folder folder) {
  RequireWritableFolder(what, base::FileSystemTool::FolderPath(folder, &GetEnv), FolderHint(folder));
}

// config.xml, as every mode reads it; a file that cannot be read or made ends the start.
IConfig* Configuration() {
  try {
    return IConfig::Instance();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the configuration cannot be read: ") + e.what());
  }
}

// Held for the process's life: a second connector on the same preferences or job journal would
// print every job twice.
std::vector<std::unique_ptr<base::FolderLock>> g_folder_locks;

void LockFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& held : g_folder_locks) {
    if (std::filesystem::equivalent(held->folder(), folder, ec)) return;
  }
  std::string error;
  std::unique_ptr<base::FolderLock> lock = base::FolderLock::Take(folder, error);
  if (!lock) throw std::runtime_error(error);
  g_folder_locks.push_back(std::move(lock));
}

// USER as it is set; nothing when it is not.
std::string UserName() {
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

// What config.xml gives the user mode: only looked at, never made or written (the daemon's may be
// root's alone); null when it cannot be read.
std::unique_ptr<XmlConfig> UserModeConfiguration(std::string& why) {
  try {
    return std::make_unique<XmlConfig>(XmlConfig::DefaultFilePath(), XmlConfig::kReadOnly);
  } catch (const std::exception& e) {
    why = e.what();
    return nullptr;
  }
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "-help" || argument == "--help") {
      line.action = CommandLine::SHOW_USAGE;
      return line;
    }
  }
  if (arguments.empty()) return line;
  const std::string& first = arguments[0];
  if (first == "-d" || first == "-daemon") {
    line.mode = RUN_AS_DAEMON;
  } else if (first == "-t" || first == "-test") {
    line.mode = RUN_AS_TEST;
  } else {
    line.action = CommandLine::BAD_USAGE;
    line.bad_argument = first;
    return line;
  }
  // A second argument was never read: starting anyway would hide a mistyped command.
  if (arguments.size() > 1) {
    line.action = CommandLine::BAD_USAGE;
    line.mode = RUN_AS_USER;
    line.bad_argument = arguments[1];
  }
  return line;
}

const char* UsageText() {
  return "Usage: skyrelay [-d | -daemon | -t | -test | -h | --help]\n"
         "  (none)        open the web user interface in the default browser\n"
         "  -d, -daemon   run the connector as the system-wide daemon (as root)\n"
         "  -t, -test     run the connector under the current user\n"
         "  -h, --help    show this text\n"
         "A running connector stops cleanly on SIGTERM or SIGINT (Ctrl-C).\n";
}

base::severity_level LogLevelFromName(const std::string& name) {
  for (int level = base::trace; level <= base::critical; ++level) {
    if (name == base::log_level_str[level]) return static_cast<base::severity_level>(level);
  }
  return base::error;
}

void InitializeEnvironment(AiOProxyRunMode mode) {
  if (mode != RUN_AS_DAEMON && mode != RUN_AS_TEST) return;
  IConfig* config = Configuration();
  using base::FileSystemTool;
  const FileSystemTool::Folder log_folder =
      mode == RUN_AS_DAEMON ? FileSystemTool::Folder::kLog : FileSystemTool::Folder::kLogPerUser;
  const std::string log_hint = FolderHint(log_folder);
  std::filesystem::path folder;
  const int rc = mode == RUN_AS_DAEMON ? FileSystemTool::GetAppLogFolder(folder)
                                       : FileSystemTool::GetAppLogFolderPerUser(folder);
  const int error = errno;
  if (rc != 0 || folder.empty()) {
    const std::filesystem::path wanted = FileSystemTool::FolderPath(log_folder, &GetEnv);
    const std::string why = folder.empty() && wanted.empty() ? log_hint : ": " + WhyNotMade(wanted, error, log_hint);
    throw std::runtime_error("the log folder " + QuotedFolder(log_folder) + " cannot be made" + why);
  }
  RequireOwnFolder("the log folder", folder, log_hint);
  // The log files go into its "log" folder: a file there is named as one further up would be.
  const std::filesystem::path files = folder / "log";
  std::error_code ec;
  if (std::filesystem::exists(files, ec) && !std::filesystem::is_directory(files, ec)) {
    throw std::runtime_error("the log folder \"" + files.string() + "\" cannot be made: " +
                             WhyNotMade(files, ENOTDIR, log_hint));
  }
  const std::string level_name = config->GetLogLevel();
  const base::severity_level level = LogLevelFromName(level_name);
  std::string why;
  if (!base::Logger::Initialize(folder.string(), level, &why)) throw std::runtime_error(why + log_hint);
  if (level_name != base::log_level_str[level]) {
    // A mistyped level would otherwise hide every line below "error" without a word.
    const std::string text = std::string(KEY_PROXY_LOG_LEVEL) + " \"" + base::LogText(level_name, 64) + "\" in \"" +
                             config->GetFilePath() +
                             "\" is not a log level (trace, debug, info, warning, error or critical); the log "
                             "takes error and critical lines only";
    std::cerr << "skyrelay: " << text << std::endl;
    SKY_LOG(error) << text;
  }
  for (const std::string& warning : config->GetReadWarnings()) {
    std::cerr << "skyrelay: " << warning << std::endl;
    // The daemon's user reads only the log, at its default level.
    SKY_LOG(error) << warning;
  }
  // Without them the sign-in would not survive a restart and a job could be printed twice.
  const FileSystemTool::Folder data =
      IPreferences::CheckUserAsRoot() ? FileSystemTool::Folder::kData : FileSystemTool::Folder::kDataPerUser;
  RequireWritableFolder("the data folder", data);
  // The journal's folder is the system's data folder as root, the user's state folder otherwise.
  const FileSystemTool::Folder journal_folder =
      ::geteuid() == 0 ? FileSystemTool::Folder::kData : FileSystemTool::Folder::kLogPerUser;
  RequireWritableFolder("the job journal's folder", aio::JobJournal::DefaultFolder(), FolderHint(journal_folder));
  LockFolder(FileSystemTool::FolderPath(data, &GetEnv));
  LockFolder(aio::JobJournal::DefaultFolder());
  // A run that was killed left its temporary folder, with the document it was downloading.
  if (const int removed = FileSystemTool::RemoveLeftTempFolders()) {
    SKY_LOG(info) << "removed " << removed << " temporary folder(s) that an earlier run left";
  }
  SKY_LOG(info) << "==============================================";
  SKY_LOG(info) << "============  Tavex Proxy Startup  ===========";
  SKY_LOG(info) << "";
  static std::once_flag tls_once;
  std::call_once(tls_once, []() {
    OPENSSL_init_ssl(0, nullptr);
    base::CurlGlobalInit();
  });
}

void CleanupEnvironment() {
  SKY_LOG(info) << "===========  Tavex Proxy Terminate  ==========";
  SKY_LOG(info) << "==============================================";
  SKY_LOG(info) << "";
}

int RunAsDaemon() {
  SKY_LOG(info) << "Run as daemon. current user should be root. user=" << UserName();
  return RunProxyMaster(false);
}

int RunAsTest() {
  SKY_LOG(info) << "Run as test under user profile. user=" << UserName();
  return RunProxyMaster(true);
}

int RunAsUser() {
  // The port of the page that config.xml describes, read as -t and -d read it; a file this user may
  // not read (the daemon's is root's) leaves the default.
  std::string unread;
  const std::unique_ptr<XmlConfig> config = UserModeConfiguration(unread);
  std::string port = DEFAULT_WEBUI_PORT;
  if (config) {
    port = WebUiPort(*config);
  } else {
    // The daemon's config.xml is often root's alone, and may move its page. grep -z takes the file as
    // one line: the element is shown whether it is written on one line (as the connector writes it)
    // or over several (as an editor or devcloud config-xml does).
    const std::string file = XmlConfig::DefaultFilePath().string();
    std::cerr << "skyrelay: the configuration cannot be read (" << unread << "); opening the default port " << port
              << ", where the connector serves unless " << KEY_WEBUI_PORT << " in \"" << file
              << "\" names another (an administrator can show it: sudo grep -zo '<webui>.*</webui>' \"" << file
              << "\" | tr '\\0' '\\n')" << std::endl;
  }
  if (port == "0") {
    std::cerr << "skyrelay: " << KEY_WEBUI_PORT << " in \"" << config->GetFilePath() << "\" is \"0\": the connector "
              << "serves on a port it picks at each start, which this command cannot know; open the address "
              << "that the connector prints (\"web user interface: ...\"), or set a port there" << std::endl;
    return 1;
  }
  const std::string address = "http://localhost:" + port;
  char program[] = "xdg-open";
  std::string argument = address;
  char* argv[] = {program, &argument[0], nullptr};
  // What the opener says (the browsers it tried and did not find) is shown only when it fails. A
  // memory file, not a pipe: a browser that keeps it after this process has gone writes on unharmed.
  const int output = ::memfd_create("xdg-open output", MFD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string why;
  if (spawned != 0) {
    why = std::string("xdg-open cannot be run: ") + std::strerror(spawned);
  } else {
    // A missing browser or desktop makes xdg-open fail at once; one that opened a browser may stay
    // with it until the browser closes, so a run past the wait counts as opened.
    int status = 0;
    pid_t done = 0;
    for (int waited_ms = 0; waited_ms < kOpenerWaitMs; waited_ms += 50) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done != 0) break;
      ::usleep(50 * 1000);
    }
    if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      why = "xdg-open exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (done == pid && WIFSIGNALED(status)) {
      why = "xdg-open was ended by signal " + std::to_string(WTERMSIG(status));
    }
  }
  if (why.empty()) {
    if (output >= 0) ::close(output);
    return 0;
  }
  if (output >= 0) {
    // At most the last 64 KiB: enough to say why.
    const off_t size = ::lseek(output, 0, SEEK_END);
    const off_t from = size > 65536 ? size - 65536 : 0;
    std::string said(static_cast<size_t>(size > from ? size - from : 0), '\0');
    const ssize_t n = said.empty() ? 0 : ::pread(output, &said[0], said.size(), from);
    said.resize(n > 0 ? static_cast<size_t>(n) : 0);
    ::close(output);
    std::cerr << said << std::flush;
  }
  std::cerr << "skyrelay: the web user interface " << address << " could not be opened in a browser (" << why
            << "); open it in a web browser on this computer" << std::endl;
  return 1;
}

void Signal_Handler(int signal_number) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  if (g_signal_pipe[1] >= 0) {
    const ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

int RunMain(int argc, const char* const* argv) {
  const CommandLine line = ParseCommandLine(argc, argv);
  if (line.action == CommandLine::SHOW_USAGE) {
    std::cout << UsageText() << std::flush;
    return 0;
  }
  if (line.action == CommandLine::BAD_USAGE) {
    std::cerr << "skyrelay: unexpected argument " << line.bad_argument << "\n" << UsageText() << std::flush;
    return 2;
  }
  const AiOProxyRunMode mode = line.mode;
  try {
    InitializeEnvironment(mode);
    int result = 0;
    switch (mode) {
      case RUN_AS_USER:
        result = RunAsUser();
        break;
      case RUN_AS_TEST:
        result = RunAsTest();
        break;
      case RUN_AS_DAEMON:
        result = RunAsDaemon();
        break;
    }
    CleanupEnvironment();
    return result;
  } catch (const std::exception& e) {
    SKY_LOG(critical) << "The connector cannot start: " << e.what();
    std::cerr << "skyrelay: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "skyrelay: unexpected error" << std::endl;
    return 1;
  }
}

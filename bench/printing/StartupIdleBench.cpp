// The whole connector (the skyrelay binary) against devcloud and a private cupsd with many of the
// maker's queues:
//   1. start-up: 1, 50 and 500 queues, from the sign-in until the cloud stores every printer: time,
//      CPU per printer, and the requests (and new connections, when devcloud records them) per
//      endpoint, counted at devcloud;
//   2. idle on push with 10 and 100 printers over a window (60 s): CPU, wake-ups (context switches of
//      every thread), TCP bytes sent, log bytes at the default log level, and USS at the end.
// Each figure is printed beside its goal; RATIO lines are goal / measured (above 1: goal met).
// Bounded: every wait has a time-out. Needs root (the private cupsd). Knobs:
//   SKYRELAY_BENCH_STARTUP_QUEUES=1,50,500  SKYRELAY_BENCH_IDLE_QUEUES=10,100
//   SKYRELAY_BENCH_IDLE_SECONDS=60
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Connector.h"
#include "printing/support/PrivateCups.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<int> Counts(const char* variable, const std::vector<int>& fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  std::vector<int> counts;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) counts.push_back(std::atoi(item.c_str()));
  return counts;
}

// Adds count maker queues, a few lpadmin runs at a time.
void AddQueues(testsupport::PrivateCups& cups, int count) {
  const std::string tool = testsupport::TestbedFolder() + "/add-queue";
  std::vector<pid_t> running;
  auto reap = [&running] {
    int status = 0;
    pid_t done = ::wait(&status);
    running.erase(std::remove(running.begin(), running.end(), done), running.end());
  };
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "Tavex_Q%03d", i);
    while (running.size() >= 6) reap();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      execl(tool.c_str(), tool.c_str(), cups.dir().c_str(), name, "Tavex", "AiO 500", static_cast<char*>(nullptr));
      _exit(127);
    }
    running.push_back(pid);
  }
  while (!running.empty()) reap();
}

// Figures of the connector process from /proc.
struct ProcessFigures {
  double cpu_seconds = 0;   // utime + stime of the process (dead threads included)
  double task_cpu_ns = 0;   // run time of the live threads, nanoseconds (schedstat)
  long switches = 0;        // voluntary + involuntary context switches of the live threads
  long uss_kb = 0;          // private clean + private dirty
  long rss_kb = 0;
};

ProcessFigures Read(pid_t pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::string stat = e2e::ReadText(base + "/stat");
    std::stringstream in(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields;
    std::string field;
    while (in >> field) fields.push_back(field);
    // After the name: state is field 3, utime 14, stime 15 (1-based in proc(5)).
    if (fields.size() > 12) {
      figures.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
    }
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    std::stringstream schedstat(e2e::ReadText(task.path().string() + "/schedstat"));
    double run_ns = 0;
    schedstat >> run_ns;
    figures.task_cpu_ns += run_ns;
    std::stringstream status(e2e::ReadText(task.path().string() + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) figures.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    }
  }
  std::stringstream rollup(e2e::ReadText(base + "/smaps_rollup"));
  std::string line;
  while (std::getline(rollup, line)) {
    const long kb = std::atol(line.substr(line.find(':') + 1).c_str());
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) figures.uss_kb += kb;
    if (line.rfind("Rss:", 0) == 0) figures.rss_kb = kb;
  }
  return figures;
}

// Bytes the process has sent on its TCP sockets that are open now (ss's bytes_sent).
long TcpBytesSent(pid_t pid) {
  const std::string command = "ss -tinpH 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  long total = 0;
  const std::string mark = "pid=" + std::to_string(pid) + ",";
  std::stringstream in(text);
  std::string line;
  bool ours = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      ours = line.find(mark) != std::string::npos;
      continue;
    }
    const size_t at = line.find("bytes_sent:");
    if (ours && at != std::string::npos) total += std::atol(line.c_str() + at + 11);
  }
  return total;
}

long FolderBytes(const std::string& folder) {
  long total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) total += static_cast<long>(entry.file_size(ec));
  }
  return total;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The connector at the default log level, signed in, with its printers registered.
struct Bed {
  explicit Bed(int queues) : cups(true) {
    AddQueues(cups, queues);
    home = std::make_unique<e2e::ConnectorHome>(cloud, e2e::FreePort());
    // The default log level: the key left out.
    boost::property_tree::ptree config;
    boost::property_tree::read_xml(home->config_file(), config);
    config.get_child("config.log").erase("level");
    boost::property_tree::write_xml(home->config_file(), config);
    e2e::ConnectorHome::GiveAway(home->path(""));
    connector = std::make_unique<e2e::ConnectorProcess>(*home, std::vector<std::string>{"-t"});
  }
  pid_t pid() const { return connector->pid(); }

  testsupport::PrivateCups cups;
  testsupport::DevCloud cloud;
  std::unique_ptr<e2e::ConnectorHome> home;
  std::unique_ptr<e2e::ConnectorProcess> connector;
};

bool SignIn(Bed& bed) {
  const std::string form = "username=" + UrlEncode(bed.cloud.user()) + "&password=" + UrlEncode(bed.cloud.password());
  return e2e::Http(bed.home->web_port(), "POST", "/enableGCP", form).body == "{\"GCPEnabled\":true}\n";
}

void Startup(int queues) {
  Bed bed(queues);
  if (!bed.connector->WaitUntilServing(30s)) {
    std::printf("startup %d: the connector did not start\n", queues);
    return;
  }
  bed.cloud.ClearRequests();
  const ProcessFigures before = Read(bed.pid());
  const auto start = Clock::now();
  if (!SignIn(bed)) {
    std::printf("startup %d: sign-in failed\n", queues);
    return;
  }
  const bool all = bed.cloud.WaitForPrinters(static_cast<size_t>(queues), 120s);
  const double seconds = Seconds(start);
  const ProcessFigures after = Read(bed.pid());
  // Whole-process ticks count threads that ended too; the live threads' run time is finer.
  const double cpu = std::max(after.cpu_seconds - before.cpu_seconds, (after.task_cpu_ns - before.task_cpu_ns) / 1e9);
  std::printf("startup %3d queues: %s in %.2f s (goal at 500: < 10 s); CPU %.2f s, %.1f ms per printer "
              "(goal: flat from 1 to 500)\n",
              queues, all ? "all registered" : "NOT all registered", seconds, cpu, 1000.0 * cpu / queues);
  std::map<std::string, int> requests;
  std::map<std::string, std::set<std::string>> connections;
  bool counted_connections = false;
  for (const Json::Value& request : bed.cloud.Requests()) {
    const std::string endpoint = request["service"].asString() + " " + request["path"].asString();
    ++requests[endpoint];
    for (const char* key : {"connection", "connection_id"}) {
      if (request.isMember(key)) {
        counted_connections = true;
        connections[endpoint].insert(request[key].asString());
      }
    }
  }
  for (const auto& entry : requests) {
    std::printf("  %-32s %5d requests", entry.first.c_str(), entry.second);
    if (counted_connections) std::printf(", %5zu new connections", connections[entry.first].size());
    std::printf("\n");
  }
  if (!counted_connections) std::printf("  (devcloud's request log does not name connections here)\n");
  std::printf("RATIO startup_%d_cpu_ms_per_printer %.1f\n", queues, 1000.0 * cpu / queues);
  if (queues >= 500) std::printf("RATIO startup_%d_time_vs_10s_goal %.2f\n", queues, 10.0 / seconds);
}

void Idle(int queues, int window_seconds) {
  Bed bed(queues);
  if (!bed.connector->WaitUntilServing(30s) || !SignIn(bed) ||
      !bed.cloud.WaitForPrinters(static_cast<size_t>(queues), 120s)) {
    std::printf("idle %d: the connector did not register its printers\n", queues);
    return;
  }
  const std::string proxy_id = e2e::Http(bed.home->web_port(), "GET", "/queryConfig").Json()["ProxyId"].asString();
  if (!bed.cloud.WaitForXmppSubscription(proxy_id, 60s)) {
    std::printf("idle %d: no push subscription\n", queues);
    return;
  }
  // Let the start-up settle: the printers' first checks and e-mail print registrations.
  std::this_thread::sleep_for(5s);
  const std::string logs = bed.home->path("state");
  const ProcessFigures before = Read(bed.pid());
  const long sent_before = TcpBytesSent(bed.pid());
  const long log_before = FolderBytes(logs);
  bed.cloud.ClearRequests();
  std::this_thread::sleep_for(std::chrono::seconds(window_seconds));
  const ProcessFigures after = Read(bed.pid());
  const long sent = TcpBytesSent(bed.pid()) - sent_before;
  const long log_bytes = FolderBytes(logs) - log_before;
  const double minutes = window_seconds / 60.0;
  const double cpu_percent = 100.0 * (after.task_cpu_ns - before.task_cpu_ns) / 1e9 / window_seconds;
  const double wakeups = static_cast<double>(after.switches - before.switches) / window_seconds;
  std::printf("idle %3d printers over %d s: CPU %.4f %% (goal < 0.02 %%, flat from 10 to 100); "
              "wake-ups %.2f/s (goal < 1/s); TCP bytes sent %.0f/min; log %.0f bytes/min (goal < 1024); "
              "USS %.1f MB (goal at 10: < 8 MB), RSS %.1f MB; cloud requests %u\n",
              queues, window_seconds, cpu_percent, wakeups, sent / minutes, log_bytes / minutes,
              after.uss_kb / 1024.0, after.rss_kb / 1024.0, bed.cloud.Requests().size());
  std::printf("RATIO idle_%d_cpu_vs_goal %.2f\n", queues, cpu_percent > 0 ? 0.02 / cpu_percent : 999.0);
  std::printf("RATIO idle_%d_wakeups_vs_goal %.2f\n", queues, wakeups > 0 ? 1.0 / wakeups : 999.0);
  std::printf("RATIO idle_%d_log_vs_goal %.2f\n", queues, log_bytes > 0 ? 1024.0 / (log_bytes / minutes) : 999.0);
  if (queues <= 10) std::printf("RATIO idle_%d_uss_vs_goal %.2f\n", queues, 8192.0 / after.uss_kb);
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("bench_printing_startup: needs root (the private cupsd); skipped\n");
    return 0;
  }
  setenv("SKYRELAY_BINARY_DIR", SKYRELAY_BINARY_DIR_DEFAULT, 0);
  for (int queues : Counts("SKYRELAY_BENCH_STARTUP_QUEUES", {1, 50, 500})) Startup(queues);
  const char* window = std::getenv("SKYRELAY_BENCH_IDLE_SECONDS");
  const int seconds = window != nullptr ? std::max(1, std::atoi(window)) : 60;
  for (int queues : Counts("SKYRELAY_BENCH_IDLE_QUEUES", {10, 100})) Idle(queues, seconds);
  return 0;
}

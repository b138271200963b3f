// The whole connector (the skyrelay binary) against devcloud and a private cupsd with many of the
// maker's queues:
//   1. start-up: 1, 50 and 500 queues, from the sign-in until the cloud stores every printer and
//      the e-mail print service has them all: both times, CPU per printer, the requests per endpoint
//      and the new connections per service, counted at devcloud; then 200 queues again, one of them
//      served already (its cloud printer listed) with a job queued: the same figures, and how soon
//      the job is handed to CUPS while the others register, and how soon a job queued to the
//      first printer the run registers is handed to CUPS after that printer reaches the cloud;
//   2. idle on push with 10 and 100 printers over a window (60 s, starting 65 s after the
//      registration, when the start-up has settled): CPU, wake-ups (context switches of every
//      thread), TCP bytes sent, log bytes at the default log level, and USS at the end.
// Each figure is printed beside its goal; RATIO lines are goal / measured (above 1: goal met).
// Bounded: every wait has a time-out. Needs root (the private cupsd). Knobs:
//   SKYRELAY_BENCH_STARTUP_QUEUES=1,50,500  SKYRELAY_BENCH_STARTUP_JOB_QUEUES=200
//   SKYRELAY_BENCH_IDLE_QUEUES=10,100
//   SKYRELAY_BENCH_IDLE_SECONDS=60
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Connector.h"
#include "printing/support/PdfFixtures.h"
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
  std::map<std::string, long> switches_by_thread;  // "tid name" -> context switches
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
    std::string comm = e2e::ReadText(task.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string thread = task.path().filename().string() + " " + comm;
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        const long count = std::atol(line.substr(line.find(':') + 1).c_str());
        figures.switches += count;
        figures.switches_by_thread[thread] += count;
      }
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

// Bytes the process has sent on each of its open TCP sockets (ss's bytes_sent), by address pair.
std::map<std::string, long> TcpBytesSent(pid_t pid) {
  std::map<std::string, long> sent;
  FILE* pipe = ::popen("ss -tinpH 2>/dev/null", "r");
  if (pipe == nullptr) return sent;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  const std::string mark = "pid=" + std::to_string(pid) + ",";
  std::stringstream in(text);
  std::string line, socket;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      // State, queues, local and peer address: the pair names the socket.
      std::stringstream fields(line);
      std::string state, recv_q, send_q, local, peer;
      fields >> state >> recv_q >> send_q >> local >> peer;
      socket = line.find(mark) != std::string::npos ? local + " " + peer : "";
      continue;
    }
    const size_t at = line.find("bytes_sent:");
    if (!socket.empty() && at != std::string::npos) sent[socket] = std::atol(line.c_str() + at + 11);
  }
  return sent;
}

// What was sent between two looks: growth of the sockets open at both, all of those opened since.
// (A socket opened and closed in between is missed; the request count at devcloud shows those.)
long SentBetween(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  long total = 0;
  for (const auto& entry : after) {
    auto it = before.find(entry.first);
    total += entry.second - (it == before.end() ? 0 : it->second);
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
  pid_t cloud_pid() const { return static_cast<pid_t>(cloud.endpoints()["pid"].asInt()); }
  pid_t cupsd_pid() const { return static_cast<pid_t>(std::atoi(e2e::ReadText(cups.dir() + "/cupsd.pid").c_str())); }

  testsupport::PrivateCups cups;
  testsupport::DevCloud cloud;
  std::unique_ptr<e2e::ConnectorHome> home;
  std::unique_ptr<e2e::ConnectorProcess> connector;
};

bool SignIn(Bed& bed) {
  const std::string form = "username=" + UrlEncode(bed.cloud.user()) + "&password=" + UrlEncode(bed.cloud.password());
  return e2e::Http(bed.home->web_port(), "POST", "/enableGCP", form).body == "{\"GCPEnabled\":true}\n";
}

// CPU of the smallest run, whose fixed costs (sign-in, push connection) the larger runs share.
double g_smallest_cpu = -1;
int g_smallest_queues = 0;

// Registration time of the runs with nothing queued, by queue count.
std::map<int, double> g_registration_seconds;

// with_job: the first queue's cloud printer is listed already (served from the start) and has a job
// queued, which must be done while the other queues register.
void Startup(int queues, bool with_job = false) {
  Bed bed(queues);
  if (!bed.connector->WaitUntilServing(30s)) {
    std::printf("startup %d: the connector did not start\n", queues);
    return;
  }
  std::string job_id;
  if (with_job) {
    const std::string proxy_id = e2e::Http(bed.home->web_port(), "GET", "/queryConfig").Json()["ProxyId"].asString();
    Json::Value printer;
    printer["name"] = "Tavex_Q000";
    printer["proxy"] = proxy_id;
    const std::string printer_id = bed.cloud.AddPrinter(printer)["id"].asString();
    const std::string pdf = bed.home->path("bench.pdf");
    testsupport::WritePdf(pdf, "[0 0 595 842]");
    Json::Value job;
    job["printer"] = printer_id;
    job["title"] = "served during the run";
    job["content_type"] = "application/pdf";
    job["document_path"] = pdf;
    job_id = bed.cloud.QueueJob(job)["id"].asString();
  }
  bed.cloud.ClearRequests();
  const Json::Value connections_before = bed.cloud.Admin("GET", "/connections")["connections"];
  const ProcessFigures before = Read(bed.pid());
  const double cloud_before = Read(bed.cloud_pid()).cpu_seconds, cupsd_before = Read(bed.cupsd_pid()).cpu_seconds;
  const auto start = Clock::now();
  if (!SignIn(bed)) {
    std::printf("startup %d: sign-in failed\n", queues);
    return;
  }
  double job_seconds = -1;
  // A job to the first printer the run registers: from its arrival at the cloud to CUPS.
  double new_job_seconds = -1;
  double new_printer_at = -1;
  std::thread job_watch, new_job_watch;
  if (with_job) {
    job_watch = std::thread([&] {
      if (bed.cloud.WaitForJobStatus(job_id, "in_progress", 120s)) job_seconds = Seconds(start);
    });
    new_job_watch = std::thread([&] {
      std::string printer_id;
      while (printer_id.empty() && Seconds(start) < 120) {
        for (const Json::Value& printer : bed.cloud.ListPrinters()) {
          if (printer["name"].asString() != "Tavex_Q000") printer_id = printer["id"].asString();
        }
        if (printer_id.empty()) std::this_thread::sleep_for(20ms);
      }
      if (printer_id.empty()) return;
      const auto queued = Clock::now();
      new_printer_at = Seconds(start);
      Json::Value job;
      job["printer"] = printer_id;
      job["title"] = "to a printer the run registered";
      job["content_type"] = "application/pdf";
      job["document_path"] = bed.home->path("bench.pdf");
      if (bed.cloud.WaitForJobStatus(bed.cloud.QueueJob(job)["id"].asString(), "in_progress", 600s)) {
        new_job_seconds = Seconds(queued);
      }
    });
  }
  const bool all = bed.cloud.WaitForPrinters(static_cast<size_t>(queues), 120s);
  const double seconds = Seconds(start);
  const bool eprint_all = bed.cloud.WaitForRequests("eprint", "/eprint/register", static_cast<size_t>(queues), 120s);
  const double eprint_seconds = Seconds(start);
  if (job_watch.joinable()) job_watch.join();
  if (new_job_watch.joinable()) new_job_watch.join();
  const ProcessFigures after = Read(bed.pid());
  // Whole-process ticks count threads that ended too; the live threads' run time is finer.
  const double cpu = std::max(after.cpu_seconds - before.cpu_seconds, (after.task_cpu_ns - before.task_cpu_ns) / 1e9);
  const char* kind = with_job ? " (one served, a job queued)" : "";
  std::printf("startup %3d queues%s: %s in %.2f s (goal at 500: < 10 s), %s with the e-mail print service in "
              "%.2f s; CPU %.2f s, %.1f ms per printer (goal: flat from 1 to 500)\n",
              queues, kind, all ? "all registered" : "NOT all registered", seconds,
              eprint_all ? "all" : "NOT all", eprint_seconds, cpu, 1000.0 * cpu / queues);
  if (with_job) {
    std::printf("  the served printer's job in CUPS %.2f s after the sign-in, %s\n", job_seconds,
                job_seconds >= 0 && job_seconds < seconds ? "while the others registered" : "NOT during the run");
    std::printf("RATIO startup_%d_served_job_s %.2f (figure only: in CUPS before the run ends)\n", queues, job_seconds);
    std::printf("  a job to the first printer registered (at the cloud %.2f s after the sign-in) in CUPS %.2f s "
                "after it was queued\n", new_printer_at, new_job_seconds);
    std::printf("RATIO startup_%d_new_printer_job_s %.2f (figure only: in CUPS while the run goes on)\n", queues,
                new_job_seconds);
    auto plain = g_registration_seconds.find(queues);
    if (plain != g_registration_seconds.end()) {
      // The same queues with nothing queued: a run that lets jobs through costs the run little.
      std::printf("RATIO startup_%d_registration_with_job_vs_without %.2f (goal 0.8)\n", queues,
                  plain->second / seconds);
    }
  } else {
    g_registration_seconds[queues] = seconds;
  }
  if (g_smallest_cpu < 0) {
    g_smallest_cpu = cpu;
    g_smallest_queues = queues;
  } else if (queues > g_smallest_queues) {
    std::printf("  %.1f ms CPU per printer beyond the %d-queue run\n",
                1000.0 * (cpu - g_smallest_cpu) / (queues - g_smallest_queues), g_smallest_queues);
  }
  std::printf("  meanwhile CPU of devcloud %.2f s, of cupsd %.2f s\n", Read(bed.cloud_pid()).cpu_seconds - cloud_before,
              Read(bed.cupsd_pid()).cpu_seconds - cupsd_before);
  std::map<std::string, int> requests;
  for (const Json::Value& request : bed.cloud.Requests()) {
    ++requests[request["service"].asString() + " " + request["path"].asString()];
  }
  for (const auto& entry : requests) std::printf("  %-32s %5d requests\n", entry.first.c_str(), entry.second);
  // devcloud counts the connections it accepted per service.
  const Json::Value connections = bed.cloud.Admin("GET", "/connections")["connections"];
  for (const std::string& service : connections.getMemberNames()) {
    std::printf("  %-32s %5d new connections\n", service.c_str(),
                connections[service].asInt() - connections_before.get(service, 0).asInt());
  }
  // Not a ratio: its goal (flat from 1 to 500 queues) is read across the runs.
  if (with_job) return;
  std::printf("RATIO startup_%d_cpu_ms_per_printer %.1f (figure only: goal flat from 1 to 500 queues)\n", queues,
              1000.0 * cpu / queues);
  std::printf("RATIO startup_%d_cloud_s %.2f (figure only)\n", queues, seconds);
  std::printf("RATIO startup_%d_eprint_s %.2f (figure only)\n", queues, eprint_seconds);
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
  // Idle means after the start-up has settled: the printers' first checks, their e-mail print
  // registrations, and the first printer-cache refresh after the registration (its listing of the
  // queues just made may not be settled yet, so that refresh enumerates once more).
  std::this_thread::sleep_for(65s);
  const std::string logs = bed.home->path("state");
  const ProcessFigures before = Read(bed.pid());
  const std::map<std::string, long> sent_before = TcpBytesSent(bed.pid());
  const long log_before = FolderBytes(logs);
  bed.cloud.ClearRequests();
  std::this_thread::sleep_for(std::chrono::seconds(window_seconds));
  const ProcessFigures after = Read(bed.pid());
  const long sent = SentBetween(sent_before, TcpBytesSent(bed.pid()));
  const long log_bytes = FolderBytes(logs) - log_before;
  const double minutes = window_seconds / 60.0;
  const double cpu_percent = 100.0 * (after.task_cpu_ns - before.task_cpu_ns) / 1e9 / window_seconds;
  const double wakeups = static_cast<double>(after.switches - before.switches) / window_seconds;
  std::printf("idle %3d printers over %d s: CPU %.4f %% (goal < 0.02 %%, flat from 10 to 100); "
              "wake-ups %.2f/s (goal < 1/s); TCP bytes sent %.0f/min; log %.0f bytes/min (goal < 1024); "
              "USS %.1f MB (goal at 10: < 8 MB), RSS %.1f MB; cloud requests %u\n",
              queues, window_seconds, cpu_percent, wakeups, sent / minutes, log_bytes / minutes,
              after.uss_kb / 1024.0, after.rss_kb / 1024.0, bed.cloud.Requests().size());
  for (const auto& thread : after.switches_by_thread) {
    auto it = before.switches_by_thread.find(thread.first);
    const long delta = thread.second - (it == before.switches_by_thread.end() ? 0 : it->second);
    if (delta > 0) std::printf("  thread %-24s %6.2f wake-ups/s\n", thread.first.c_str(), double(delta) / window_seconds);
  }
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
  for (int queues : Counts("SKYRELAY_BENCH_STARTUP_QUEUES", {1, 50, 500})) {
    if (queues > 0) Startup(queues);
  }
  for (int queues : Counts("SKYRELAY_BENCH_STARTUP_JOB_QUEUES", {200})) {
    if (queues > 1) {
      if (g_registration_seconds.count(queues) == 0) Startup(queues);
      Startup(queues, true);
    }
  }
  const char* window = std::getenv("SKYRELAY_BENCH_IDLE_SECONDS");
  const int seconds = window != nullptr ? std::max(1, std::atoi(window)) : 60;
  for (int queues : Counts("SKYRELAY_BENCH_IDLE_QUEUES", {10, 100})) {
    if (queues > 0) Idle(queues, seconds);
  }
  return 0;
}

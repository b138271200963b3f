// The report lag: from CUPS finishing a job to the cloud accepting its "done", under a steady load of
// 10 jobs a second. The proxy core runs in process with the connector's own periods (not the tests'
// fast ones), signed in to devcloud (push on), printing to a private cupsd whose test backend writes
// each job. A job's completion is the moment the backend finished writing its document (the file's
// time); its report is devcloud's update time of the job when "done" was accepted. Both are wall
// clock times of this machine.
//   SKYRELAY_REPORT_LAG_SECONDS  length of the load (default 300: 5 minutes, 3000 jobs)
// Ends with RATIO report_lag_p99 (goal 10 s / measured p99) and the raw figures; also counts the
// new connections to the cloud print service per job.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/TempFolder.h"
#include "proxy/ProxyTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace proxytest;

const char kQueue[] = "Tavex_AiO_700";
const double kGoalMs = 10000;
const int kJobsPerSecond = 10;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// title -> when the backend finished writing the job's document (ms since the epoch).
std::map<std::string, double> Completions(const std::string& folder) {
  std::map<std::string, double> done;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return done;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".options") != 0) continue;
    const std::string base = folder + "/" + name.substr(0, name.size() - 8);
    struct stat st;
    if (stat((base + ".data").c_str(), &st) != 0) continue;
    done[test_support::ReadFile(base + ".title")] = st.st_mtim.tv_sec * 1000.0 + st.st_mtim.tv_nsec / 1e6;
  }
  closedir(dir);
  return done;
}

}  // namespace

int main() {
  const char* seconds_text = std::getenv("SKYRELAY_REPORT_LAG_SECONDS");
  const int seconds = std::max(1, seconds_text ? std::atoi(seconds_text) : 300);
  const int jobs = seconds * kJobsPerSecond;
  TestBed bed;
  testsupport::DevCloud& cloud = bed.cloud;
  const std::string out = bed.cups.OutputDir(kQueue);
  const std::string proxy_id = "lag-proxy";

  // The connector's own periods and retry delays; only the addresses are devcloud's.
  const aio::ProxyOptions fast = FastOptions(cloud);
  aio::ProxyOptions options;
  options.eprint_service_url = fast.eprint_service_url;
  options.journal_folder = fast.journal_folder;
  options.talk = fast.talk;
  options.push_channel = fast.push_channel;
  options.create_print_system = [] {
    return new aio::PrintSystemCUPS(aio::PrintBackend::CreateInstance(), aio::CupsPeriods());
  };
  TestProxy proxy(options);
  proxy.RunloopWithinThread();
  if (!proxy.WaitFor([&] { return proxy.loops_made == 1; })) return 1;
  if (!proxy.EnableWithFreshTokens(cloud, proxy_id) || !cloud.WaitForXmppSubscription(proxy_id, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the connector did not sign in and subscribe\n");
    return 1;
  }
  std::string printer_id;
  const Clock::time_point registered_by = Clock::now() + std::chrono::seconds(60);
  size_t seen = 0;
  while (printer_id.empty() && Clock::now() < registered_by) {
    Json::Value printers;
    cloud.WaitForPrinters(seen + 1, std::chrono::seconds(5), &printers);
    seen = printers.size();
    for (const Json::Value& printer : printers) {
      if (printer["proxy"].asString() == proxy_id && printer["name"].asString() == kQueue) {
        printer_id = printer["id"].asString();
      }
    }
  }
  if (printer_id.empty()) {
    std::fprintf(stderr, "%s was not registered\n", kQueue);
    return 1;
  }

  const int connections_before = cloud.Admin("GET", "/connections")["connections"]["cloudprint"].asInt();
  Json::Value job;
  job["printer"] = printer_id;
  job["content_type"] = "application/pdf";
  job["document_path"] = bed.pdf();
  std::vector<std::string> ids;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    // The load's pace, not a wait for an event.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * i / kJobsPerSecond));
    job["title"] = "lag-" + std::to_string(i);
    ids.push_back(cloud.QueueJob(job)["id"].asString());
  }
  const double feed_s = std::chrono::duration<double>(Clock::now() - start).count();
  int not_done = 0;
  for (const std::string& id : ids) {
    if (!cloud.WaitForJobStatus(id, "done", std::chrono::seconds(not_done ? 1 : 300))) ++not_done;
  }
  const int connections = cloud.Admin("GET", "/connections")["connections"]["cloudprint"].asInt() - connections_before;
  proxy.DisableProxyService();

  const std::map<std::string, double> completed = Completions(out);
  std::vector<double> lags;
  int unmatched = 0;
  const Json::Value records = cloud.Admin("GET", "/jobs")["jobs"];
  for (const Json::Value& record : records) {
    const auto it = completed.find(record["title"].asString());
    if (record["cloud_status"].asString() != "DONE" || it == completed.end()) {
      ++unmatched;
      continue;
    }
    lags.push_back(std::stod(record["update_time"].asString()) - it->second);
  }
  if (lags.empty()) {
    std::fprintf(stderr, "no job was printed and reported done\n");
    return 1;
  }
  const double p50 = Percentile(lags, 0.5), p99 = Percentile(lags, 0.99);
  const double worst = *std::max_element(lags.begin(), lags.end());
  std::printf("report lag over %d jobs at %d a second (fed in %.0f s): p50 %.0f ms, p99 %.0f ms, max %.0f ms; "
              "%d not done, %d not matched; %d new connections to the cloud print service (%.3f per job)\n",
              jobs, kJobsPerSecond, feed_s, p50, p99, worst, not_done, unmatched, connections,
              static_cast<double>(connections) / jobs);
  std::printf("RATIO report_lag_p99 %.3f p99_ms=%.0f goal_ms=%.0f p50_ms=%.0f jobs=%d\n", kGoalMs / p99, p99, kGoalMs,
              p50, jobs);
  return not_done == 0 ? 0 : 1;
}

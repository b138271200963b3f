// The road of a cloud job into CUPS, in process: the proxy core signed in to devcloud (push on), a
// private cupsd whose test backend writes each job into a folder. Beside it, `lp` of the same PDF to
// the same queue. Two figures:
//   1. latency over 50 jobs one at a time: from queueing the job at devcloud (which pushes) until the
//      backend has written it, p50 and p99; the reference from starting `lp` until the same;
//   2. a burst of 200 jobs on one printer: from the first queueing until all 200 are written (and
//      until the cloud has every "done", which follows the 5 s job watch); the reference: 200 `lp`
//      one after another until written.
// Also counted at devcloud: fetches, control requests and new connections during the burst.
//   3. jobs queued 5 s apart (an office's pace): the new connections to the cloud print service per
//      job; the reference: the same with kept connections reused only within 2 s of idling (the
//      last release); the goal is under 0.1 per job, so kept connections must outlive the gaps.
// Ends with RATIO lines (reference cost / our cost).
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ProxyTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace proxytest;

const char kQueue[] = "Tavex_AiO_700";
int kLatencyJobs = 50;
int kBurstJobs = 200;
int kSpacedJobs = 12;
const std::chrono::seconds kSpacing(5);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Jobs the test backend has finished writing (each ends with its .options file).
int Written(const std::string& folder) {
  int n = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      n += name.size() > 8 && name.compare(name.size() - 8, 8, ".options") == 0;
    }
    closedir(dir);
  }
  return n;
}

// Waits (looking every 0.5 ms) until count jobs are written; false after the given minutes.
bool WaitWritten(const std::string& folder, int count, int minutes = 1) {
  const Clock::time_point end = Clock::now() + std::chrono::minutes(minutes);
  while (Written(folder) < count) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

int Count(const testsupport::DevCloud& cloud, const std::string& path) {
  return static_cast<int>(cloud.Admin("GET", "/requests?service=cloudprint&path=" + path)["requests"].size());
}

int Connections(const testsupport::DevCloud& cloud) {
  return cloud.Admin("GET", "/connections")["connections"]["cloudprint"].asInt();
}

}  // namespace

// Arguments (for a quick look): the number of jobs one at a time, the size of the burst, then the
// number of jobs 5 s apart.
int main(int argc, char** argv) {
  if (argc > 2) {
    kLatencyJobs = std::max(1, std::atoi(argv[1]));
    kBurstJobs = std::max(1, std::atoi(argv[2]));
  }
  if (argc > 3) kSpacedJobs = std::max(1, std::atoi(argv[3]));
  TestBed bed;
  testsupport::DevCloud& cloud = bed.cloud;
  const std::string out = bed.cups.OutputDir(kQueue);
  const std::string proxy_id = "bench-proxy";

  aio::ProxyOptions options = FastOptions(cloud);
  // CUPS is watched as the connector watches it (a job check every 5 s), not at the tests' pace,
  // which would load cupsd while it prints.
  options.create_print_system = [] {
    return new aio::PrintSystemCUPS(aio::PrintBackend::CreateInstance(), aio::CupsPeriods());
  };
  TestProxy proxy(options);
  proxy.RunloopWithinThread();
  if (!proxy.WaitFor([&] { return proxy.loops_made == 1; })) return 1;
  const Json::Value tokens = cloud.IssueTokens();
  if (!proxy.EnableProxyService(cloud.cloudprint_url(), tokens["user"].asString(), tokens["print_token"].asString(),
                                tokens["xmpp_token"].asString(), proxy_id)) {
    return 1;
  }
  if (!proxy.WaitFor([&] { return proxy.registration_status >= 0; }) ||
      !cloud.WaitForXmppSubscription(proxy_id, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the connector did not register and subscribe\n");
    return 1;
  }
  std::string printer_id;
  for (int i = 0; i < 600 && printer_id.empty(); ++i) {
    const auto printers = CloudPrinters(cloud, proxy_id);
    if (printers.count(kQueue) != 0) {
      printer_id = printers.at(kQueue)["id"].asString();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (printer_id.empty()) return 1;
  Json::Value job;
  job["printer"] = printer_id;
  job["title"] = "page";
  job["content_type"] = "application/pdf";
  job["document_path"] = bed.pdf();

  // 1. One job at a time, ours and lp alternating.
  std::vector<double> ours, lp;
  int written = Written(out);
  for (int i = 0; i < kLatencyJobs; ++i) {
    Clock::time_point start = Clock::now();
    cloud.QueueJob(job);
    if (!WaitWritten(out, ++written)) return 1;
    ours.push_back(Ms(Clock::now() - start));

    start = Clock::now();
    bed.cups.Tool({"lp", "-d", kQueue, bed.pdf()});
    if (!WaitWritten(out, ++written)) return 1;
    lp.push_back(Ms(Clock::now() - start));
  }

  // 2. The burst.
  cloud.ClearRequests();
  const int connections_before = Connections(cloud);
  Clock::time_point start = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < kBurstJobs; ++i) ids.push_back(cloud.QueueJob(job)["id"].asString());
  const double queued_ms = Ms(Clock::now() - start);
  if (!WaitWritten(out, written + kBurstJobs, 5)) return 1;
  const double burst_ms = Ms(Clock::now() - start);
  written += kBurstJobs;
  for (const std::string& id : ids) {
    if (!cloud.WaitForJobStatus(id, "done", std::chrono::minutes(2))) return 1;
  }
  const double done_ms = Ms(Clock::now() - start);
  const int fetches = Count(cloud, "/cloudprint/fetch");
  const int controls = Count(cloud, "/cloudprint/control");
  const int connections = Connections(cloud) - connections_before;

  start = Clock::now();
  for (int i = 0; i < kBurstJobs; ++i) bed.cups.Tool({"lp", "-d", kQueue, bed.pdf()});
  const double lp_submitted_ms = Ms(Clock::now() - start);
  if (!WaitWritten(out, written + kBurstJobs, 5)) return 1;
  const double lp_burst_ms = Ms(Clock::now() - start);

  // 3. Jobs 5 s apart; the gaps are the load being measured. New connections, or -1 on failure.
  auto spaced_jobs = [&](std::chrono::seconds keep_alive_idle) {
    ServiceProxy::Options service = ServiceProxy::GetInstance().GetOptions();
    service.curl.keep_alive_idle = keep_alive_idle;
    ServiceProxy::GetInstance().SetOptions(service);
    const int before = Connections(cloud);
    const Clock::time_point first = Clock::now();
    std::vector<std::string> spaced;
    for (int i = 0; i < kSpacedJobs; ++i) {
      std::this_thread::sleep_until(first + i * kSpacing);
      spaced.push_back(cloud.QueueJob(job)["id"].asString());
      if (!WaitWritten(out, ++written)) return -1;
    }
    for (const std::string& id : spaced) {
      if (!cloud.WaitForJobStatus(id, "done", std::chrono::minutes(2))) return -1;
    }
    return Connections(cloud) - before;
  };
  const std::chrono::seconds keep_alive = ServiceProxy::GetInstance().GetOptions().curl.keep_alive_idle;
  const int spaced_connections = spaced_jobs(keep_alive);
  const int reference_connections = spaced_jobs(std::chrono::seconds(2));
  if (spaced_connections < 0 || reference_connections < 0) return 1;
  const double per_job = static_cast<double>(spaced_connections) / kSpacedJobs;
  const double reference_per_job = static_cast<double>(reference_connections) / kSpacedJobs;

  const double p50 = Percentile(ours, 0.5), p99 = Percentile(ours, 0.99);
  const double lp50 = Percentile(lp, 0.5), lp99 = Percentile(lp, 0.99);
  std::printf("push to CUPS over %d jobs: ours p50 %.1f ms p99 %.1f ms; lp p50 %.1f ms p99 %.1f ms\n",
              kLatencyJobs, p50, p99, lp50, lp99);
  std::printf("burst of %d jobs: queued at devcloud in %.0f ms, all printed after %.0f ms, all \"done\" after "
              "%.0f ms; %d fetches, %d control requests, %d new connections to the cloud print service\n",
              kBurstJobs, queued_ms, burst_ms, done_ms, fetches, controls, connections);
  std::printf("burst with lp: submitted in %.0f ms, all printed after %.0f ms\n", lp_submitted_ms, lp_burst_ms);
  std::printf("RATIO push_to_cups_latency_p50 %.3f ours_ms=%.1f lp_ms=%.1f jobs=%d\n", lp50 / p50, p50, lp50,
              kLatencyJobs);
  std::printf("RATIO push_to_cups_latency_p99 %.3f ours_ms=%.1f lp_ms=%.1f jobs=%d\n", lp99 / p99, p99, lp99,
              kLatencyJobs);
  std::printf("RATIO burst_printed %.3f ours_ms=%.0f lp_ms=%.0f jobs=%d (goal 0.8)\n", lp_burst_ms / burst_ms,
              burst_ms, lp_burst_ms, kBurstJobs);
  // No new connection at all reads as a hundredth of one per job.
  std::printf("RATIO spaced_connections_per_job %.3f ours=%.3f reference=%.3f connections=%d/%d jobs=%d "
              "spacing_s=%d keep_alive_s=%d/2 (goal: ours under 0.1 per job)\n",
              reference_per_job / std::max(per_job, 0.01), per_job, reference_per_job, spaced_connections,
              reference_connections, kSpacedJobs, static_cast<int>(kSpacing.count()),
              static_cast<int>(keep_alive.count()));
  return 0;
}

// Downloads a 100 MB job document from devcloud with ServiceProxy::UrlFetch and with `curl -o` of the
// same URL, in the same run: throughput and peak memory above idle.
//
// RATIO download_throughput  = curl's time / our time
// RATIO download_memory      = curl's peak RSS growth / our peak RSS growth (above idle)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>

#include "base/ProcessMemory.h"
#include "base/TempFolder.h"
#include "service/ServiceProxy.h"
#include "support/DevCloud.h"

namespace {

// The document's size in bytes (100 MiB); a download counts only if its file has exactly this many
// bytes, and the printed MiB figure is derived from it.
const size_t kSize = 100u * 1024 * 1024;

// One child program's outcome: wall time from just before fork until wait4 returns, its peak RSS
// as the kernel reports it in ru_maxrss, and whether it exited normally with status 0.
struct Run {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs a program (no shell) and reports its time and its peak RSS.
Run RunProgram(const std::vector<std::string>& args) {
  // The pointers refer to the strings held in args, so args must stay alive until execvp; the
  // trailing null ends the list execvp expects.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);  // plain calls only between fork and exec
    // Only stdout is sent to /dev/null, so curl's errors still reach the console; if open fails,
    // the child keeps the parent's stdout.
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails: _exit skips stdio buffers and exit handlers copied by fork,
    // and status 127 makes run.ok false.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 on this pid returns the child's own resource usage, so the peak belongs to the child,
  // not to this process.
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kb = usage.ru_maxrss;
  // A signal or a nonzero exit code marks the run as failed.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace

int main() {
  boost::log::core::get()->set_logging_enabled(false);  // trace lines would go to the console
  testsupport::DevCloud cloud;
  const std::string token = cloud.IssueTokens()["print_token"].asString();
  ServiceProxy::Options options;
  options.curl.ca_file = cloud.ca_file();
  ServiceProxy service(options);

  CloudPrinterInfo printer;
  printer.proxy_id = "bench-proxy";
  printer.name = "Bench";
  printer.status = "online";
  printer.SetCapabilities("*PPD-Adobe: \"4.3\"\n", "application/vnd.cups-ppd");
  if (service.RegisterPrinter(cloud.cloudprint_url(), token, printer) != SERVICE_OK) {
    std::cerr << "cannot register the printer\n";
    return 1;
  }
  const test_support::TempFolder folder("bench-service");
  const boost::filesystem::path dir = folder.path().string();
  const std::string source = (dir / "source.pdf").string();
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1024 * 1024, '\0');
    // Each 1 MiB block holds byte i*31 mod 253 (byte 9 is 279 mod 253 = 26), so the data is not
    // all zeros; the block is written 100 times to reach kSize.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 253);
    for (size_t written = 0; written < kSize; written += block.size()) out.write(block.data(), block.size());
  }
  Json::Value job;
  job["printer"] = printer.id;
  job["document_path"] = source;
  cloud.QueueJob(job);
  boost::shared_ptr<CloudPrintJobList> jobs;
  if (service.GetAvailableJobs(cloud.cloudprint_url(), token, printer.id, "poll", jobs) != SERVICE_OK ||
      jobs->empty()) {
    std::cerr << "cannot fetch the job\n";
    return 1;
  }
  // Both downloaders fetch this one URL, so they read the same document from the same server.
  const std::string url = jobs->front()->file_url;
  const boost::filesystem::path ours = dir / "ours.pdf";
  const std::string theirs = (dir / "curl.pdf").string();

  const int rounds = 5;
  std::vector<double> our_times, curl_times;
  long our_growth_kb = 0, curl_peak_kb = 0;
  auto ours_once = [&]() {
    std::string type;
    // Resetting the peak and reading the resident size just before the fetch makes VmHWM minus
    // idle the growth caused by this download alone; the largest growth over all rounds is kept.
    test_support::ResetPeakRss();
    const long idle_kb = test_support::ProcessStatusKb("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    int result = service.UrlFetch(cloud.cloudprint_url(), url, token, type, ours);
    our_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    our_growth_kb = std::max(our_growth_kb, test_support::ProcessStatusKb("VmHWM:") - idle_kb);
    return result == SERVICE_OK && boost::filesystem::file_size(ours) == kSize;
  };
  auto curl_once = [&]() {
    // curl gets the same authorization and proxy headers as the service; -s hides the progress
    // meter, and the document goes to its own file.
    Run run = RunProgram({"curl", "-s", "-o", theirs, "--cacert", cloud.ca_file(), "-H",
                          "Authorization: GoogleLogin auth=" + token, "-H", "X-CloudPrint-Proxy: Chrome", url});
    curl_times.push_back(run.seconds);
    // This is curl's absolute peak, the highest over all rounds; its idle size is subtracted
    // later.
    curl_peak_kb = std::max(curl_peak_kb, run.peak_kb);
    return run.ok && boost::filesystem::file_size(theirs) == kSize;
  };
  for (int round = 0; round < rounds; ++round) {
    // Alternate which one goes first, so neither always meets a warm or a cold server.
    bool ok = round % 2 == 0 ? ours_once() && curl_once() : curl_once() && ours_once();
    if (!ok) {
      std::cerr << "a download failed\n";
      return 1;
    }
  }
  // curl's own idle: the same program doing nothing.
  const long curl_idle_kb = RunProgram({"curl", "--version"}).peak_kb;
  // Growth is clamped to at least 1 KiB, as ours is in the memory ratio, so neither ratio divides
  // by zero or turns negative.
  const long curl_growth_kb = std::max(1L, curl_peak_kb - curl_idle_kb);

  std::sort(our_times.begin(), our_times.end());
  std::sort(curl_times.begin(), curl_times.end());
  // With 5 rounds, index 2 of the sorted times is the median.
  const double our_time = our_times[rounds / 2];
  const double curl_time = curl_times[rounds / 2];
  const double mib = static_cast<double>(kSize) / (1024 * 1024);
  // A value above 1 means our download finished faster than curl's.
  std::printf("RATIO download_throughput %.3f\n", curl_time / our_time);
  std::printf("RATIO download_memory %.3f\n", static_cast<double>(curl_growth_kb) / std::max(1L, our_growth_kb));
  std::printf("  document %.0f MiB, median of %d rounds\n", mib, rounds);
  std::printf("  ours:    %.3f s (%.1f MiB/s), peak RSS %ld KiB above idle\n", our_time, mib / our_time,
              our_growth_kb);
  std::printf("  curl -o: %.3f s (%.1f MiB/s), peak RSS %ld KiB (%ld KiB idle, %ld KiB above)\n", curl_time,
              mib / curl_time, curl_peak_kb, curl_idle_kb, curl_growth_kb);
  return 0;
}

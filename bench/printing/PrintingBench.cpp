// Spooling and job-state costs against a private cupsd.
//   1. 200 small PDFs through PrintSystemCUPS::SpoolPrintJob and through `lp` (one process per job)
//      into the same stopped queue (jobs are accepted, not printed): time until all are accepted.
//   2. One GetJobDetails with 10 and with 5,000 jobs in the server, beside the reference that lists the
//      printer's jobs (cupsGetJobs2) and searches the list.
//   3. One pass of the job watch over the newest 100 of those 5,000 jobs: one ListJobs from the oldest
//      watched id on, beside the reference of one GetJobDetails per watched job.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <cups/cups.h>

#include "base/TempFolder.h"
#include "printing/CupsConnection.h"
#include "printing/PDFInfoHelper.h"
#include "printing/PrintSystemCUPS.h"
#include "printing/support/PdfFixtures.h"
#include "printing/support/PrivateCups.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char kQueue[] = "Tavex_Bench";

std::vector<std::string> MakePdfs(const std::string& folder, int count) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    std::string path = folder + "/doc" + std::to_string(i) + ".pdf";
    testsupport::WritePdf(path, "[0 0 595 842]");
    paths.push_back(path);
  }
  return paths;
}

int SpoolAll(aio::PrintSystemCUPS& system, const std::vector<std::string>& files, int& last_job) {
  int accepted = 0;
  for (const std::string& file : files) {
    aio::JobItem item;
    item.file_path = file;
    item.content_type = "application/pdf";
    item.ticket = R"({"PageSize":"A4"})";
    item.title = "bench";
    last_job = system.SpoolPrintJob(kQueue, item);
    if (last_job > 0) ++accepted;
  }
  return accepted;
}

// The reference way to learn one job's state: list the printer's jobs and search.
bool ListAndFind(int job_id, int& state, bool tell) {
  aio::CupsConnection http;
  cups_job_t* jobs = nullptr;
  int count = cupsGetJobs2(http.get(), &jobs, kQueue, 1, CUPS_WHICHJOBS_ALL);
  if (tell) std::printf("  (the listing holds %d jobs)\n", count);
  bool found = false;
  for (int i = 0; i < count; ++i) {
    if (jobs[i].id == job_id) {
      state = jobs[i].state;
      found = true;
    }
  }
  cupsFreeJobs(count, jobs);
  return found;
}

void CompareJobDetails(aio::PrintSystemCUPS& system, int job_id, int jobs_in_server, int rounds) {
  aio::PrintJobDetails details;
  auto start = Clock::now();
  int ok = 0;
  for (int i = 0; i < rounds; ++i) ok += system.GetJobDetails(kQueue, job_id, details) ? 1 : 0;
  double ours = Seconds(start) / rounds;
  start = Clock::now();
  int ref_ok = 0, state = 0;
  for (int i = 0; i < rounds; ++i) ref_ok += ListAndFind(job_id, state, i == 0) ? 1 : 0;
  double reference = Seconds(start) / rounds;
  if (ok != rounds) std::printf("  warning: GetJobDetails found the job in %d of %d rounds\n", ok, rounds);
  if (ref_ok != rounds) {
    std::printf("  note: the listing lacked the job in %d of %d rounds (CUPS cuts a job listing short)\n",
                rounds - ref_ok, rounds);
  }
  std::printf("RATIO get_job_details_%d_jobs %.2f\n", jobs_in_server, reference / ours);
  std::printf("  one GetJobDetails: %.3f ms; listing %d jobs and searching: %.3f ms (%d rounds)\n", ours * 1e3,
              jobs_in_server, reference * 1e3, rounds);
}

void CompareWatchPass(aio::PrintSystemCUPS& system, int last_job, int watched, int rounds) {
  const int first = last_job - watched + 1;
  std::map<int, aio::PrintJobDetails> listing;
  auto start = Clock::now();
  size_t listed = 0;
  for (int i = 0; i < rounds; ++i) listed += system.ListJobs(kQueue, first, listing) ? listing.size() : 0;
  double ours = Seconds(start) / rounds;
  start = Clock::now();
  int found = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int id = first; id <= last_job; ++id) {
      aio::PrintJobDetails details;
      found += system.GetJobDetails(kQueue, id, details) ? 1 : 0;
    }
  }
  double reference = Seconds(start) / rounds;
  std::printf("RATIO watch_pass_%d_jobs %.2f\n", watched, reference / ours);
  std::printf("  one listing from the oldest watched id: %.3f ms (%zu jobs a pass); one look per job: %.3f ms "
              "(%d found a pass)\n",
              ours * 1e3, listed / rounds, reference * 1e3, found / rounds);
}

}  // namespace

int main() {
  test_support::TempFolder work("skybench");
  testsupport::PrivateCups cups(/*bare=*/true);
  cups.AddQueue(kQueue, {"Tavex", "AiO Bench", "--stopped"});
  // Each PDF's page box is looked at as in the connector, by the document reader.
  aio::PDFInfoHelper::Reader reader;
  reader.program = SKYRELAY_PDF_BOX_READER;
  aio::PDFInfoHelper::SetReader(reader);
  aio::PrintSystemCUPS system;
  system.Init();

  const int kJobs = 200;
  std::vector<std::string> ours_files = MakePdfs(work / "ours", kJobs);
  std::vector<std::string> lp_files = MakePdfs(work / "lp", kJobs);

  int last_job = 0;
  auto start = Clock::now();
  int accepted = SpoolAll(system, ours_files, last_job);
  double ours = Seconds(start);

  start = Clock::now();
  int lp_accepted = 0;
  for (const std::string& file : lp_files) {
    if (testsupport::RunProgram({"lp", "-d", kQueue, "-o", "PageSize=A4", "-o", "media=A4", "-t", "bench", file}) == 0) {
      ++lp_accepted;
    }
  }
  double reference = Seconds(start);
  std::printf("RATIO spool_200_pdfs %.2f\n", reference / ours);
  std::printf("  SpoolPrintJob: %d of %d accepted in %.3f s (%.1f jobs/s); lp: %d accepted in %.3f s (%.1f jobs/s)\n",
              accepted, kJobs, ours, accepted / ours, lp_accepted, reference, lp_accepted / reference);

  // 10 jobs in a fresh queue's view: a second queue holds just 10.
  cups.Tool({"cancel", "-a", "-x", kQueue});
  std::vector<std::string> few = MakePdfs(work / "few", 10);
  SpoolAll(system, few, last_job);
  CompareJobDetails(system, last_job, 10, 200);

  // Up to 5,000 jobs.
  std::vector<std::string> many;
  int total = 10;
  while (total < 5000) {
    int batch = std::min(500, 5000 - total);
    many = MakePdfs(work / ("many" + std::to_string(total)), batch);
    total += SpoolAll(system, many, last_job);
    if (last_job == 0) break;
  }
  CompareJobDetails(system, last_job, total, 10);
  CompareWatchPass(system, last_job, 100, 10);
  return 0;
}

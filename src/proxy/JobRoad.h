#ifndef SKYRELAY_PROXY_JOBROAD_H
#define SKYRELAY_PROXY_JOBROAD_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "proxy/JobJournal.h"
#include "proxy/ProxyOptions.h"
#include "service/CloudPrintJob.h"
#include "service/CloudProxyInfo.h"
#include "service/JobStatus.h"

namespace aio {

class PrintJob;
class Printer;

// The life of one printer's cloud jobs, from the cloud's list to the last report:
//
//   taken     the cloud lists the job; it is downloaded (a failed download is tried again later,
//             a bounded number of times, then the job ends "error")
//   spooling  recorded before anything reaches the print system
//   created   the print system made its job (id and uuid recorded, durably) without the document
//   spooled   the document went over; the job is watched, each change of its state is reported
//   failed    never printed; "error" is its final state
//
// The journal holds every job from "spooling" until the cloud has accepted its final state, so a
// restart neither prints a job twice nor loses a report. A job is known in the print system by the
// uuid recorded at "created", never by its title nor by its id alone. Worker thread only.
class JobRoad {
 public:
  JobRoad(Printer& printer, const CloudProxyInfo& proxy_info, const ProxyOptions& options);
  ~JobRoad();

  // Where the jobs are recorded (shared by the printers of one backend; not owned). Without one the
  // road keeps a journal of its own in memory.
  void SetJournal(JobJournal* journal) { m_journal = journal; }

  // Fetches the printer's queued cloud jobs and takes each one not taken before. False when the list
  // could not be had (or the printer is stopping, or the token was refused).
  bool CheckForJobs();
  // One look at the print system's jobs of the printer: reports what changed.
  void WatchJobs();
  // Takes back the watched jobs and the undelivered reports of the printer from the journal (once).
  void Resume();

  size_t WatchedJobCount() const { return m_jobs.size(); }
  // Jobs of the printer that the cloud has not yet heard the end of (watched, or a report waiting).
  bool HasUnsettledJobs();

 private:
  struct Retry {
    int tries = 0;   // tries that count towards the bound
    int rounds = 0;  // every failed try, counted or not: sets the back-off
    std::chrono::steady_clock::time_point due{};
  };
  // What became of a recorded job offered again.
  enum class TakeBack { kHandled, kHandOverAgain };

  JobJournal& Journal();
  // Forgets what waits for jobs that the cloud's list (listed) no longer holds: cancelled there.
  void ForgetJobsNotQueued(const std::set<std::string>& listed);
  void TakeJob(const CloudPrintJob& job);
  // A job recorded as "created": the print system's job, if it is still that one, tells whether the
  // document got there.
  TakeBack TakeCreatedBack(const JournalEntry& entry);
  void HandOver(const CloudPrintJob& job, const boost::shared_ptr<PrintJob>& print_job);
  // After a step of the hand-over failed: wait for the print system, or give the job up.
  void HandOverFailed(const std::string& job_id, const PrintJob& print_job, int print_job_id);
  // The journal cannot take a new job: it waits at the cloud, said once per episode.
  void JournalFull(const std::string& job_id);
  // A download or hand-over that did not work: try again later, or give up with "error". counts: the
  // try counts towards the bound; a fault of this machine (a full disk or journal, a print system that
  // cannot be reached) does not, since the job is whole at the cloud and waits there.
  void FailedTry(const std::string& job_id, bool counts = true);
  void FailJob(const std::string& job_id);
  // Records status for the job and tells the cloud when it is news.
  void UpdateEntry(const std::string& job_id, JobStatus status, bool watched);
  // Sends the journal's status of the job; a report that does not get through is sent again later,
  // for as long as it takes.
  void Report(const std::string& job_id);
  void Watch(const JournalEntry& entry);
  bool IsWatched(const std::string& job_id) const;
  void StopWatching(const std::string& job_id);
  int Backoff(int tries) const;
  void ScheduleRetry();
  void DoRetry();

  Printer& m_printer;
  CloudProxyInfo m_proxy_info;
  ProxyOptions m_options;
  JobJournal* m_journal = nullptr;
  std::unique_ptr<JobJournal> m_own_journal;
  bool m_resumed = false;
  bool m_journal_full_said = false;
  std::vector<boost::shared_ptr<PrintJob>> m_jobs;
  std::map<std::string, Retry> m_download_retries;
  std::map<std::string, Retry> m_report_retries;
  // The one pending retry timer: when it comes due, and which one it is.
  bool m_retry_posted = false;
  std::chrono::steady_clock::time_point m_retry_at{};
  std::uint64_t m_retry_generation = 0;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_JOBROAD_H

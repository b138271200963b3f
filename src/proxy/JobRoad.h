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
//   taken     the cloud lists the job; it is downloaded (a download that fails for now is tried
//             again later, for as long as it takes; one answered in a way that may not change, a
//             bounded number of times, then the job ends "error")
//   spooling  recorded before anything reaches the print system
//   created   the print system made its job (id and uuid recorded, durably) without the document;
//             "created without its document" once the document surely did not go (see DocumentRule.h)
//   spooled   the document went over; the job is watched, each change of its state is reported
//   failed    not printed here, or lost by the print system; "error" is its final state
//
// The journal holds every job from "spooling" until the cloud has accepted its final state, so a
// restart neither prints a job twice nor loses a report; nothing is reported before the state it
// reports is on disk, and no job is taken before the journal is read. A record is dropped unreported
// only when its job never reached the print system with its document. A job is known in the print
// system by the uuid recorded at "created", never by its title nor by its id alone; it is asked for by
// its id wherever it is queued. Worker thread only.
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
  // Takes back the watched jobs and the undelivered reports of the printer from the journal (once,
  // when the journal has been read).
  void Resume();
  // Takes on the journal's jobs of a printer that no road serves any more (its queue left CUPS, or
  // the cloud no longer lists it): each is settled or watched to its end like one of this printer.
  void TakeOver(const std::string& printer_id);

  // The printer has no queue of its own (the backend's keeper of gone printers' jobs): each watched
  // job is asked for by itself.
  void WatchWithoutQueue() { m_without_queue = true; }

  size_t WatchedJobCount() const { return m_jobs.size(); }
  // Jobs of the printer that the cloud has not yet heard the end of (watched, or a report waiting).
  bool HasUnsettledJobs();

 private:
  struct Retry {
    int tries = 0;   // tries that count towards the bound
    int rounds = 0;  // every failed try, counted or not: sets the back-off
    std::chrono::steady_clock::time_point due{};
    bool cloud = false;  // the last try met a passing failure of the cloud
  };
  // What the print system said of a job recorded as "created".
  enum class Settled {
    kWaits,       // it could not be asked (or the job not cancelled): looked at again later
    kNoDocument,  // its job never got the document and is cancelled: nothing of it reached the printer
    kDone,        // the document got there (now watched), or the job is lost (now "error")
  };

  JobJournal& Journal();
  // The journal has been read (read now, if it could not be at the start); otherwise a later check is
  // set and no job may be taken.
  bool JournalReady();
  // Forgets what waits for jobs that the cloud's list (listed) no longer holds: cancelled there.
  void ForgetJobsNotQueued(const std::set<std::string>& listed);
  // A "spooling" or "created" record whose job the cloud no longer offers: dropped when the job never
  // reached the print system with its document, else watched to its end.
  void SettleUnlisted(const JournalEntry& entry);
  void TakeJob(const CloudPrintJob& job);
  // A job recorded as "created": the print system's job, if it is still that one, tells whether the
  // document got there.
  Settled SettleCreated(const JournalEntry& entry);
  // The ticket or document could not be had: the job waits at the cloud (a passing failure, a fault
  // here, the stop), counts a try towards giving it up (an answer that may not change), or ends
  // "error" now (it can never be printed).
  void DownloadFailed(const CloudPrintJob& job, const PrintJob& print_job);
  // The cloud served a download again: the jobs that wait out its passing failure are tried again
  // within the back-off's first step, not after the pause each has grown to.
  void CloudServesAgain();
  void HandOver(const CloudPrintJob& job, const boost::shared_ptr<PrintJob>& print_job);
  // After a step of the hand-over failed: wait for the print system, or give the job up.
  void HandOverFailed(const std::string& job_id, const PrintJob& print_job, int print_job_id);
  // The journal has no room for a new job of this printer: the job waits at the cloud (said once per
  // episode) and the printer waits for a place, woken in its turn.
  void JournalFull(const std::string& job_id);
  // A place in the journal was granted: take jobs, and give back the place if none was taken.
  void Woken();
  // The job list could not be had: asked for again after the back-off (m_list_retry).
  void ListLater();
  // While waiting for room, the cloud is asked no more often than polling would.
  void PostWaitCheck();
  // A download or hand-over that did not work: try again later, or give up with "error". counts: the
  // try counts towards the bound (an answer of the cloud that may not change, such as 404); a passing
  // failure of the cloud (5xx, 408, 429, a dropped connection, a time-out) and a fault of this
  // machine (a full disk or journal, a print system that cannot be reached) do not, since the job is
  // whole at the cloud and waits there. cause: what went wrong, for the end's cause.
  void FailedTry(const std::string& job_id, bool counts, const std::string& cause = std::string());
  // cause: why it failed, for the log line of its end.
  void FailJob(const std::string& job_id, const std::string& cause);
  // The info line of a job's final state that the cloud accepted, with the cause of an "error".
  void LogEnd(const std::string& job_id, int status, int print_job_id, bool watched);
  // Writes the job's record, waiting for the disk or not by the road's one rule (see JobRoad.cpp).
  bool Record(const JournalEntry& entry);
  // Drops the job's record; that always waits for the disk.
  bool Forget(const std::string& job_id);
  // A journal write failed: the journal is written again after the back-off.
  void WriteLater();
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
  bool m_without_queue = false;
  bool m_journal_full_said = false;
  // Since when the printer waits for room in the journal (zero: it does not).
  std::chrono::steady_clock::time_point m_waiting_since{};
  bool m_wait_check_posted = false;
  // A look at the watched jobs is posted (a job newly watched).
  bool m_look_posted = false;
  // Tries to read a journal that could not be read at the start.
  int m_load_tries = 0;
  bool m_load_check_posted = false;
  std::vector<boost::shared_ptr<PrintJob>> m_jobs;
  std::map<std::string, Retry> m_download_retries;
  std::map<std::string, Retry> m_report_retries;
  // Why a job ends "error", until its final state reaches the cloud (a restart says less).
  std::map<std::string, std::string> m_end_causes;
  // The next try of the journal's failed writes (due zero: none waits).
  Retry m_write_retry;
  // The next job list after one that failed (due zero: none waits); rounds: failed lists in a row.
  Retry m_list_retry;
  // The one pending retry timer: when it comes due, and which one it is.
  bool m_retry_posted = false;
  std::chrono::steady_clock::time_point m_retry_at{};
  std::uint64_t m_retry_generation = 0;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_JOBROAD_H

#ifndef SKYRELAY_PRINTING_JOBENDSCUPS_H
#define SKYRELAY_PRINTING_JOBENDSCUPS_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "printing/PrintSystem.h"

namespace aio {

// The ends of this process's CUPS jobs as CUPS tells them when they happen. A server that keeps no
// job history (PreserveJobHistory No, MaxJobs, purging) drops a job as soon as it ends; the event of
// its end stays with a subscription until read. One subscription of this process to the server's
// job events, pulled (no recipient); its lease is renewed while in use, and it is made again when the
// server lost it. A job's id names it only within one run of the server (an emptied spool counts from
// 1 again), so an end is kept only for a job known by its id and uuid (made or listed by CUPS), and a
// known job is dropped when the server, started afresh, creates a job of its id. Worker thread only.
class JobEndsCUPS {
 public:
  static const int kLeaseSeconds = 900;
  // Events taken from one read; the rest wait for the next.
  static const size_t kMaxEventsPerRead = 500;
  static const size_t kMaxKindBytes = 64;
  // Jobs known at once; the oldest go first.
  static const size_t kMaxJobs = 4096;

  JobEndsCUPS() = default;
  // Cancels the subscription.
  ~JobEndsCUPS();
  JobEndsCUPS(const JobEndsCUPS&) = delete;
  JobEndsCUPS& operator=(const JobEndsCUPS&) = delete;

  // Reads the events that came since the last read, subscribing first when there is no subscription.
  // False when CUPS could not be asked.
  bool Read();
  // Renews the subscription's lease when it is due (jobs are watched: their ends must not be missed).
  void KeepAlive();
  // The job with this id is the one of this uuid (just made, or listed by CUPS).
  void Know(int job_id, const std::string& uuid);
  // The end CUPS told of the job known by this id: its state (ended), its uuid. False when none.
  bool Ended(int job_id, PrintJobDetails& details) const;

 private:
  // One event, as far as it is read.
  struct Event {
    int sequence = 0;
    std::string kind;
    int job_id = 0;
    int job_state = 0;
    bool SameAs(const Event& other) const {
      return kind == other.kind && job_id == other.job_id && job_state == other.job_state;
    }
  };
  // The subscription's events from from_sequence on, at most kMaxEventsPerRead of them.
  bool Fetch(int from_sequence, std::vector<Event>& events);
  bool Subscribe();
  bool Renew();
  void Cancel();
  // Drops the jobs whose end has not been told: events that could tell it were missed.
  void ForgetUnended(const char* why);

  struct Job {
    std::string uuid;
    int state = 0;  // the IPP job state of its end; 0 while it has not ended
    // Known before the server last started and not seen since: a job created with its id since then
    // is another job.
    bool before_start = false;
  };
  int m_subscription = 0;
  // The last event read (sequence 0: none since subscribing).
  Event m_last;
  std::chrono::steady_clock::time_point m_renew_at{};
  std::map<int, Job> m_jobs;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_JOBENDSCUPS_H

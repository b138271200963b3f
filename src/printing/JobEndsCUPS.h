#ifndef SKYRELAY_PRINTING_JOBENDSCUPS_H
#define SKYRELAY_PRINTING_JOBENDSCUPS_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "printing/PrintSystem.h"

namespace aio {

// The ends of this process's CUPS jobs as CUPS tells them when they happen. A server that keeps no
// job history (PreserveJobHistory No, MaxJobs, purging) drops a job as soon as it ends; the event of
// its end stays with a subscription until read. One subscription of this process to the server's
// job events, pulled (no recipient); its lease is renewed while in use, it is made again when the
// server lost it, and taken over by the next run (whose jobs may have ended while none ran). A job's
// id names it only within one run of the server (an emptied spool counts from 1 again), so an end is
// kept only for a job known by its id and uuid (made or listed by CUPS), and a known job is dropped
// when the server, started afresh, creates a job of its id. What the events told, and where their
// reading stopped, is kept in a file: the next run goes on reading from there, as if it had never
// stopped. Worker thread only.
class JobEndsCUPS {
 public:
  static const int kLeaseSeconds = 900;
  // Events taken from one read; the rest wait for the next.
  static const size_t kMaxEventsPerRead = 500;
  static const size_t kMaxKindBytes = 64;
  // Jobs known at once; the oldest go first.
  static const size_t kMaxJobs = 4096;
  // Ended jobs kept in the file, the latest ends; the road takes an end within a few watch passes.
  static const size_t kMaxSavedEnds = 512;
  static const std::uintmax_t kMaxStateFileBytes = 1024 * 1024;

  JobEndsCUPS() = default;
  // The subscription is left to its lease: the next run takes it over.
  ~JobEndsCUPS() = default;
  JobEndsCUPS(const JobEndsCUPS&) = delete;
  JobEndsCUPS& operator=(const JobEndsCUPS&) = delete;

  // The file that keeps what the events told for the next run (empty: nothing is kept). Read at the
  // first subscription; written after each change (Flush).
  void KeepStateIn(const std::filesystem::path& file) { m_state_file = file; }
  // Writes what changed since the last write to the file.
  void Flush();
  // Reads the events that came since the last read, subscribing first when there is no subscription.
  // False when CUPS could not be asked.
  bool Read();
  // Renews the subscription's lease when it is due (jobs are watched: their ends must not be missed).
  void KeepAlive();
  // A job an earlier run handed over (its id and uuid as that run recorded them). Without that run's
  // file to read on from, its end is told when the events kept by the subscription this run took over
  // show it created and ended, with no fresh start of the server before.
  void Expect(int job_id, const std::string& uuid);
  // The job with this id is the one of this uuid (just made, or listed by CUPS).
  void Know(int job_id, const std::string& uuid);
  // The job of this id is gone from CUPS and no end was told for it by a read that took every event
  // there was: none is to come for it.
  void Forget(int job_id);
  // Whether a job known (or expected) has not ended: its end is still to be read.
  bool Unended() const;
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
  // A subscription of this user to these events from every queue, pulled: the one named by id and
  // nonce when it is there, else the newest; id 0 when none. False when CUPS could not be asked.
  struct Subscription {
    int id = 0;
    std::string nonce;
  };
  bool FindOwnSubscription(const Subscription& preferred, Subscription& found);
  bool Subscribe();
  bool Renew(bool subscribe_when_gone);
  // Drops the jobs whose end has not been told: events that could tell it were missed.
  void ForgetUnended(const char* why);

  struct Job {
    std::string uuid;
    int state = 0;  // the IPP job state of its end; 0 while it has not ended
    // Known before the server last started and not seen since: a job created with its id since then
    // is another job.
    bool before_start = false;
    std::uint64_t end_order = 0;  // later ends have higher numbers
  };
  void SetEnded(Job& job, int state);
  // What an earlier run wrote to the file; false when there is none it can trust.
  struct Saved {
    Subscription subscription;
    Event last;
    std::map<int, Job> jobs;
  };
  bool LoadState(Saved& saved);
  std::string StateText() const;
  Saved m_saved;
  int m_subscription = 0;
  // Random, given to the subscription as its user data: tells it from a later one that got its id
  // (a server whose state was emptied counts subscriptions from 1 again).
  std::string m_nonce;
  std::filesystem::path m_state_file;
  // The file is read at the first subscription; what it holds waits until a subscription is had.
  bool m_state_read = false;
  bool m_have_saved = false;
  bool m_dirty = false;
  bool m_save_failed = false;
  std::uint64_t m_ends = 0;
  bool m_more_waiting = false;
  bool m_subscribed_before = false;
  // The last event read (sequence 0: none since subscribing).
  Event m_last;
  std::chrono::steady_clock::time_point m_renew_at{};
  std::map<int, Job> m_jobs;
  // A taken-over subscription whose kept events have not been read yet; what they told of ends, and
  // the jobs expected before they were read.
  bool m_window = false;
  std::map<int, int> m_window_ends;
  std::map<int, std::string> m_expected;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_JOBENDSCUPS_H

#ifndef SKYRELAY_PRINTING_JOBENDSCUPS_H
#define SKYRELAY_PRINTING_JOBENDSCUPS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printing/PrintSystem.h"

namespace aio {

// The ends of this process's CUPS jobs as CUPS tells them when they happen. A server that keeps no
// job history (PreserveJobHistory No, MaxJobs, purging) drops a job as soon as it ends; the event of
// its end stays with a subscription until read, and is gone when the server stops first. So the
// events are read on a thread of their own (nothing the worker waits for holds them up), every
// interval while a known job has not ended: this server answers a waiting read at once.
//
// The rules:
// - An end is trusted only when read from a subscription proven this process's own (made by it, or
//   named by id and nonce in the file an earlier run kept and found with that nonce), with no event
//   missed since the last one read (Take). Nothing else is taken over: without that proof a fresh
//   subscription is made, and what it cannot tell ends "error" at the caller. After events were
//   missed (or at a new subscription) only the jobs CUPS still has, by uuid, are told from then on.
// - A job's id names it only within one run of the server (an emptied spool counts from 1 again): an
//   end is kept for a job known by its id and uuid, seen alive while the subscription was there, and
//   a known job is dropped when the server, started afresh, creates a job of its id.
// - A read that failed tells nothing of any job (EndOf answers kCannotTell); only a read that took
//   every waiting event tells that none is to come for a job CUPS no longer has.
// What the events told, and where their reading stopped, is kept in a file: the next run goes on
// reading from there, as if it had never stopped.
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
  // Reads that fail are tried again after a wait that doubles up to this.
  static constexpr int kMaxFailedReadWaitMs = 2000;

  JobEndsCUPS() = default;
  // Stops the reading (StopReading). The subscription is left to its lease: the next run takes it
  // over.
  ~JobEndsCUPS();
  JobEndsCUPS(const JobEndsCUPS&) = delete;
  JobEndsCUPS& operator=(const JobEndsCUPS&) = delete;

  // The file that keeps what the events told for the next run (empty: nothing is kept). Read at the
  // first subscription; written after each change (Flush).
  void KeepStateIn(const std::filesystem::path& file);
  // Reads on a thread of its own every interval_ms while a known job has not ended, and renews the
  // subscription's lease when due. Events that can't be read for say_failure_after_ms are said in
  // the log, once until they can be again. StopReading joins the thread (a read under way ends within
  // CUPS's request time-outs) and reads what came up to then.
  void StartReading(int interval_ms, int say_failure_after_ms);
  void StopReading();
  // A read soon: an earlier run's jobs are watched again (their ends may wait in its subscription).
  void Wake();
  // Reads the events that came since the last read, subscribing first when there is no subscription.
  // True when every waiting event was read from this process's subscription. Any thread.
  bool Read();
  // Writes what changed since the last write to the file.
  void Flush();
  // The job with this id is the one of this uuid (just made, or listed by CUPS).
  void Know(int job_id, const std::string& uuid);

  // What the events tell of a job CUPS no longer has, after reading what waits: its end (details: its
  // state and uuid); none is to come (it is forgotten); or nothing can be told yet (the events can't
  // be read, or more wait), which is no news of the job.
  enum class End { kEnded, kNone, kCannotTell };
  End EndOf(int job_id, PrintJobDetails& details);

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
  struct Subscription {
    int id = 0;
    std::string nonce;
  };
  struct Job {
    std::string uuid;
    int state = 0;  // the IPP job state of its end; 0 while it has not ended
    // Known before the server last started and not seen since: a job created with its id since then
    // is another job.
    bool before_start = false;
    std::uint64_t end_order = 0;  // later ends have higher numbers
  };
  // What an earlier run wrote to the file.
  struct Saved {
    Subscription subscription;
    Event last;
    std::map<int, Job> jobs;
  };
  // How CUPS answered a request about the subscription.
  enum class Answer { kOk, kGone, kFailed };

  // The reading, with m_read_mutex held.
  bool ReadEvents();
  // The one place a subscription is had: the earlier run's, proven by the file and its nonce, taken
  // over; else a new one.
  bool Subscribe();
  // The subscription was lost: subscribed again.
  bool Resubscribe(const char* why);
  // Whether CUPS lists the subscription named (id and nonce, pulling these events from every queue).
  Answer FindSubscription(const Subscription& named);
  Answer Renew(int id);
  Answer Fetch(int id, int from_sequence, std::vector<Event>& events);
  // The uuids of this user's jobs that have not ended, as CUPS lists them now. False on failure.
  bool ListAlive(std::vector<std::string>& uuids);
  // Applies the events read from first on (m_mutex held); alive: the uuids of the jobs CUPS had after
  // they came, whose ends they do not tell.
  void Take(const std::vector<Event>& events, size_t first, const std::vector<std::string>* alive);
  // Drops the jobs not ended whose uuid is not alive (null: all of them); the others are alive in
  // the server's current run (m_mutex held).
  void KeepOnly(const std::vector<std::string>* alive, const char* why);
  bool UnendedLocked() const;
  void SetEnded(Job& job, int state);
  void Failed(const std::string& why);
  void ReaderLoop(int interval_ms);
  static bool LoadState(const std::filesystem::path& file, Saved& saved);
  std::string StateText() const;

  // Held through a read (and the subscription's making): reads come one at a time.
  std::mutex m_read_mutex;
  // Held through a write of the file.
  std::mutex m_file_mutex;
  // Guards everything below.
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::thread m_reader;
  bool m_stop = false;
  bool m_woken = false;
  int m_failed_reads = 0;
  std::chrono::steady_clock::time_point m_failing_since{};
  std::string m_failure;
  bool m_failure_said = false;
  int m_say_failure_after_ms = 10000;

  int m_subscription = 0;
  // Random, given to the subscription as its user data: tells it from a later one that got its id
  // (a server whose state was emptied counts subscriptions from 1 again).
  std::string m_nonce;
  std::filesystem::path m_state_file;
  bool m_state_read = false;
  bool m_dirty = false;
  bool m_save_failed = false;
  std::uint64_t m_ends = 0;
  bool m_more_waiting = false;
  // The last event read (sequence 0: none since subscribing).
  Event m_last;
  std::chrono::steady_clock::time_point m_renew_at{};
  std::map<int, Job> m_jobs;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_JOBENDSCUPS_H

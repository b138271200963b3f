#ifndef SKYRELAY_PRINTING_JOBENDSCUPS_H
#define SKYRELAY_PRINTING_JOBENDSCUPS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printing/CupsConnection.h"
#include "printing/PrintSystem.h"

namespace aio {

// The ends of this process's CUPS jobs as CUPS tells them when they happen. A server that keeps no
// job history (PreserveJobHistory No, MaxJobs, purging) drops a job as soon as it ends; the event of
// its end stays with a subscription until read, and is gone when the server stops first. So the
// events are read on a thread of their own, the only one that asks CUPS for them: every interval
// while a job this process created has not ended, and otherwise only when the lease is due. An end
// read is handed on at once (the ended callback).
//
// The rules, each one step of the reading:
// - Subscribe: an end is trusted only when read from a subscription proven this process's own (made
//   by it, or named by id and nonce in the file an earlier run kept and found with that nonce).
//   Without that proof a fresh subscription is made; the earlier run's jobs join this run's in one
//   way (MergeSaved), and then count as the open jobs at a new subscription do (ConfirmOpen).
// - ConfirmOpen: at a new subscription, and after events were missed, only the open jobs CUPS still
//   has, by uuid, are told by the events from then on; the others may have ended unseen. A list
//   that fails is no news: nothing is dropped and nothing is read until a list works.
// - Take: with no event missed since the last one read, an end is kept for a job known by its id
//   and uuid; a known job is dropped when the server, started afresh, creates a job of its id (a
//   job's id names it only within one run of the server: an emptied spool counts from 1 again).
// - EndOf: a read that failed tells nothing of any job; only a read that took every waiting event
//   tells that none is to come for a job CUPS no longer has. Without a subscription for
//   unsubscribed_bound_ms (another client holds them all) that wait ends: such a job has no end to
//   tell. A subscription is asked for again on a back-off.
// Only the jobs this process created are watched (Know); a job CUPS lists is only confirmed (Seen).
// What the events told, and where their reading stopped, is kept in a file: the next run goes on
// reading from there, as if it had never stopped.
class JobEndsCUPS {
 public:
  // A lease that outlives an ordinary stop; renewed at a third of it while running.
  static const int kLeaseSeconds = 2 * 24 * 3600;
  // Events taken from one read; the rest wait for the next.
  static const size_t kMaxEventsPerRead = 500;
  static const size_t kMaxKindBytes = 64;
  // Jobs known at once; ended ones go first, then the oldest.
  static const size_t kMaxJobs = 4096;
  // Ended jobs kept in the file, the latest ends; the road takes an end within a few watch passes.
  static const size_t kMaxSavedEnds = 512;
  static const std::uintmax_t kMaxStateFileBytes = 1024 * 1024;
  // Reads that fail are tried again after a wait that doubles up to this.
  static constexpr int kMaxFailedReadWaitMs = 2000;
  // A subscription CUPS refused is asked for again after a wait that doubles up to this.
  static constexpr int kMaxSubscribeWaitMs = 60000;
  // The read at a stop waits no longer than this for the server.
  static constexpr int kLastReadLimitMs = 2000;

  struct Settings {
    int interval_ms = 250;              // reads while a job of ours is open
    int say_failure_after_ms = 10000;   // events that can't be read this long are said in the log
    int lease_seconds = kLeaseSeconds;  // asked for the subscription
    int unsubscribed_bound_ms = 600000; // without a subscription this long, a job CUPS dropped is lost
    int stall_limit_ms = CupsConnection::kStallLimitMs;  // a request cut when nothing moves this long
  };

  JobEndsCUPS() = default;
  // Stops the reading (StopReading). The subscription is left to its lease: the next run takes it
  // over.
  ~JobEndsCUPS();
  JobEndsCUPS(const JobEndsCUPS&) = delete;
  JobEndsCUPS& operator=(const JobEndsCUPS&) = delete;

  // The file that keeps what the events told for the next run (empty: nothing is kept). Read at the
  // first subscription; written after each change (Flush).
  void KeepStateIn(const std::filesystem::path& file);
  // Once *stop is true, no caller waits for a read and the reads under way are abandoned.
  void SetStopFlag(const std::shared_ptr<std::atomic<bool>>& stop);
  // Starts the reader thread. ended is called on it after a read that told an end.
  void StartReading(const Settings& settings, std::function<void()> ended);
  // Joins the reader (its calls end within CupsConnection::kAbandonCheckSeconds of the stop flag),
  // then reads what came up to then, waiting at most kLastReadLimitMs for the server.
  void StopReading();
  // A read by the reader, waited for (never past the stop flag). True when every waiting event was
  // read from this process's subscription. A read under way when it is asked for answers it only if
  // it fails. When it failed because CUPS was not reached (down, silent, the connection broke),
  // *unreached says why; otherwise it is emptied. Any thread.
  bool Read(std::string* unreached = nullptr);
  // Writes what changed since the last write to the file.
  void Flush();
  // A job this process made (or an earlier run made, as recorded then): watched until its end.
  void Know(int job_id, const std::string& uuid);
  // CUPS lists the job of this id with this uuid, ended or not: a known job of the id is alive in the
  // server's current run, or ended as listed; a known job of another uuid is gone.
  void Seen(int job_id, const std::string& uuid, int ended_state);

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
  // Where fetched events stand against the last one read.
  enum class Placement { kFollows, kMissed, kCountedAgain };

  void ReaderLoop();
  // When the reader reads next without being asked (max: only when asked).
  std::chrono::steady_clock::time_point NextReadLocked() const;
  // One read with its bookkeeping (failures said in the log, ends handed on).
  bool ReadAndNote();
  // How the requests of one read connect: the reader's abandoned at the stop flag, the stop's last
  // read bounded by kLastReadLimitMs alone.
  struct Dial {
    const std::atomic<bool>* abandon;
    int stall_limit_ms;
    CupsConnection Connect() const { return CupsConnection(abandon, stall_limit_ms); }
  };
  // The reading: each step one rule of the class comment. Reader thread (or the stop's last read).
  bool ReadOnce(const Dial& dial);
  bool Subscribe(const Dial& dial);
  bool SubscribeAfresh(const Dial& dial, Saved& saved);
  bool Resubscribe(const Dial& dial, const char* why);
  bool RenewWhenDue(const Dial& dial);
  bool ConfirmOpen(const Dial& dial, const char* why);
  Placement Place(const std::vector<Event>& events, size_t& first) const;
  void MergeSaved(std::map<int, Job>& jobs);
  void Take(const std::vector<Event>& events, size_t first);
  // Drops the open jobs whose uuid CUPS does not list as alive (sorted); the others are alive in the
  // server's current run (m_mutex held).
  void KeepOnly(const std::vector<std::string>& alive, const char* why);

  // The requests.
  Answer FindSubscription(const Dial& dial, const Subscription& named);
  Answer Renew(const Dial& dial, int id);
  Answer Fetch(const Dial& dial, int id, int from_sequence, std::vector<Event>& events);
  // The uuids of this user's jobs that have not ended, as CUPS lists them now. False on failure.
  bool ListAlive(const Dial& dial, std::vector<std::string>& uuids);

  bool UnendedLocked() const;
  bool Stopping() const { return m_stop_flag && m_stop_flag->load(); }
  void SetEnded(Job& job, int state);
  // A request of the read failed; unreached: CUPS was not reached (rather than refusing).
  void Failed(const std::string& why, bool unreached);
  static bool LoadState(const std::filesystem::path& file, Saved& saved);
  std::string StateText() const;

  // Held through a write of the file.
  std::mutex m_file_mutex;
  // Guards everything below; never held across a request.
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;       // the reader's
  std::condition_variable m_read_done;  // the askers'
  std::thread m_reader;
  Settings m_settings;
  std::function<void()> m_ended;
  std::shared_ptr<std::atomic<bool>> m_stop_flag;
  bool m_stop = false;
  bool m_woken = false;  // the reader looks again when it reads next
  // Reads asked for and done (a read answers the asks made before it started).
  std::uint64_t m_asked = 0;
  std::uint64_t m_done = 0;
  bool m_done_ok = false;
  std::string m_done_unreached;     // why the last read failed, when CUPS was not reached
  bool m_failure_unreached = false;  // the failure of the read under way: CUPS not reached
  std::chrono::steady_clock::time_point m_last_read_at{};
  int m_failed_reads = 0;
  std::chrono::steady_clock::time_point m_failing_since{};
  std::string m_failure;
  bool m_failure_said = false;
  bool m_ends_told = false;

  int m_subscription = 0;
  // Random, given to the subscription as its user data: tells it from a later one that got its id
  // (a server whose state was emptied counts subscriptions from 1 again).
  std::string m_nonce;
  // The open jobs wait for a list of what CUPS has (ConfirmOpen) before the events tell them.
  bool m_unconfirmed = false;
  // Since when no subscription could be made (zero: there is one, or none was asked for yet), the
  // failed asks in a row and when the next may be made.
  std::chrono::steady_clock::time_point m_unsubscribed_since{};
  int m_subscribe_failures = 0;
  std::chrono::steady_clock::time_point m_subscribe_at{};
  bool m_unsubscribed_said = false;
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

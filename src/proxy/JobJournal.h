#ifndef SKYRELAY_PROXY_JOBJOURNAL_H
#define SKYRELAY_PROXY_JOBJOURNAL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

struct sqlite3;
struct sqlite3_stmt;

namespace aio {

// What the connector knows of one cloud job that it has taken on.
struct JournalEntry {
  enum State {
    kSpooling = 0,  // about to be handed to the print system; no print system job is known for it
    kSpooled = 1,   // the print system holds it, document and all, as print_job_id / print_job_uuid
    kFailed = 2,    // not printed here, or lost by the print system: "error" is its final state
    kCreated = 3,   // the print system made print_job_id / print_job_uuid; the document may not be there
                    // (still "queued" at the cloud)
    // As kCreated, but its document surely never reached the print system (a send cut before it went
    // whole, or the job cancelled here for want of it): nothing of that job can print.
    kWithoutDocument = 4,
    kLastState = kWithoutDocument,
  };
  std::string job_id;
  std::string printer_id;
  State state = kSpooling;
  int print_job_id = -1;
  // What the print system keys the job by for good (CUPS's job-uuid): ids start again at 1 on an
  // emptied spool, the uuid never matches another job.
  std::string print_job_uuid;
  int status = 1;         // the JobStatus the cloud must hear (1 queued: nothing to tell yet)
  bool reported = false;  // the cloud accepted status
  bool watched = true;    // still under the print system's watch
  std::uint64_t sequence = 0;  // order of recording
};

// The cloud jobs of one proxy that were handed (or about to be handed) to the print system, kept so
// that a restarted connector, or a new backend after a new sign-in, never prints a job twice and
// still delivers the reports that did not get through.
//
// On disk it is one SQLite database (WAL mode, one row per job, mode 0600, never through a symbolic
// link): a change writes its own row in one short transaction, whatever the number of jobs, and a
// durable one is synced before Put returns, so that it survives a crash or a power loss. An empty
// path keeps the journal in memory only. A database that cannot be read is moved aside
// ("<file>.corrupt-<time>", with its -wal and -shm) and the journal starts empty. A database whose
// file or -wal is no longer the one opened (removed or replaced while running, noticed before each
// write and by CheckFiles) is never read again: what is at its path is moved aside
// ("<file>.replaced-<time>") and every entry in memory goes to a fresh file, so an older copy put in
// its place brings back no job that has ended. A wait on a database that another process holds
// looks at the stop flag: once it is set, a busy database is waited for at most kStopWaitMs. The JSON
// file of earlier releases beside it ("jobs-<proxy id>.json") is taken over once and then removed.
// Worker thread only.
class JobJournal {
 public:
  // How long a write waits for another process's lock on the database, and, once the connector
  // stops, how long it waits at most from then on.
  static constexpr int kBusyWaitMs = 5000;
  static constexpr int kStopWaitMs = 500;

  JobJournal(const std::filesystem::path& file, size_t max_entries);
  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  // Root keeps the journal beside preferences.xml (/var/lib/tavex-cloud-print), everybody else in
  // $XDG_STATE_HOME/tavex-cloud-print (default ~/.local/state/tavex-cloud-print).
  static std::filesystem::path DefaultFolder();
  // The file of one proxy in folder; the proxy id is reduced to characters safe in a file name.
  static std::filesystem::path FileFor(const std::filesystem::path& folder, const std::string& proxy_id);
  // Reads a file kept beside the journal as the journal's own files are read: never through a
  // symbolic link, only a regular file of this user with no other name that others may not write, no
  // larger than a journal. "" (text: the file's, empty when there is none), else why it was not read.
  static std::string ReadFileBeside(const std::filesystem::path& file, std::string& text);
  // Moves such a file that cannot be read to "<file>.<tag>-<time>" (aside), as the journal's own are
  // set aside; 0, else the errno of the rename.
  static int SetAsideFile(const std::filesystem::path& file, const char* tag, std::filesystem::path& aside);

  // Reads the database (a missing one is an empty journal) and takes over an earlier release's JSON
  // file. False when something on disk could not be used: set aside, refused, or not openable now
  // (then Loaded() stays false, and Load is simply called again later).
  bool Load();
  // The rows on disk are in memory (or the journal started afresh on a file set aside): jobs may be
  // taken. Until then nothing else may be asked of the journal.
  bool Loaded() const { return m_loaded; }

  const JournalEntry* Find(const std::string& job_id) const;
  // Inserts or replaces (by job id) and writes it; false when it could not be written (the entry is
  // kept in memory all the same, and written with the next write that succeeds). A job that is not in
  // the journal yet is refused (false, nothing changes) while the journal holds max_entries: no entry
  // is ever pushed out; so is an entry whose texts are longer than a journal row holds. A change that
  // is not durable is written with the next one that is (or by Flush): for what a restart can learn
  // again anyway, such as a report that got through or a state the print system still knows.
  bool Put(JournalEntry entry, bool durable = true);
  bool Remove(const std::string& job_id, bool durable = true);
  // Writes the changes not written yet.
  bool Flush();
  // A durable change is not on disk yet (its write failed): Flush should be tried again.
  bool HasUnsaved() const { return !m_unsaved.empty(); }
  // Notices files removed or replaced since they were opened and writes every entry afresh at once,
  // so that a kill before the next change loses nothing. False when that write failed.
  bool CheckFiles();
  // Set from any thread when the connector stops.
  void SetStopFlag(const std::shared_ptr<std::atomic<bool>>& stopping) { m_stopping = stopping; }
  // The job's last durable change is on disk: what it says may be told to the cloud.
  bool Saved(const std::string& job_id) const { return m_unsaved.count(job_id) == 0; }
  std::vector<JournalEntry> EntriesOf(const std::string& printer_id) const;
  // Every entry (for the settling of printers that no road serves any more).
  std::vector<JournalEntry> Entries() const;
  size_t Size() const { return m_entries.size(); }
  // No new job can be recorded until an entry leaves.
  bool Full() const { return m_entries.size() >= m_max_entries; }
  const std::filesystem::path& File() const { return m_file; }

  // Room for new jobs, shared fairly: printers that met the journal full wait in the order they began
  // to, and each place that comes free is granted to the first of them (wake is called, and should
  // only post its check; false when the printer is gone, and the place goes to the next one). A
  // printer may record a new job while it holds a granted place, or when there is room and nobody
  // waits. A granted place is used up by the printer's next new entry, given back by ReleaseRoom, or
  // freed once alive answers false (the printer went before it could use it).
  bool HasRoomFor(const std::string& printer_id);
  void WaitForRoom(const std::string& printer_id, const std::function<bool()>& wake,
                   const std::function<bool()>& alive);
  bool IsWaitingForRoom(const std::string& printer_id) const;
  // Gives back a granted place that the printer did not use (it had no job left to take).
  void ReleaseRoom(const std::string& printer_id);

 private:
  enum class Opened { kOk, kUnreadable, kFailed };

  // Opens the database and takes in the rows this run does not know; a file that cannot be read is
  // set aside (set_aside) for a fresh one. False when no database is open afterwards.
  bool Attach(bool& set_aside);
  Opened Open();
  // Makes the file (mode 0600) when it is missing and refuses links and other things in its place or
  // in the place of its -wal and -shm.
  bool PrepareFile();
  Opened ReadRows(std::map<std::string, JournalEntry>& entries);
  void Close();
  // Moves the database files at m_file aside under tag ("corrupt", "replaced"); why: for the log.
  void SetAsideDatabase(const char* tag, const std::string& why);
  // SQLite's busy handler: waits for another process's lock, shorter once the connector stops.
  static int BusyWait(void* journal, int count);
  // Takes note of the -wal that the open database writes to, once it is there.
  void NoteWal();
  bool TakeOverJsonFile();
  bool Write();
  // No database and no WAL with anything in it at m_file.
  bool NothingOnDisk() const;
  // The open database and its -wal are still the files at m_file (not removed or replaced since they
  // were opened).
  bool StillAtPath();
  // Grants the free places to the printers waiting for them, first come first served.
  void ShareRoom();
  // Entries plus places granted to printers that are still there.
  size_t Taken();
  bool Run(const char* sql);
  // Logs why the journal cannot be used, once until it works again.
  void Fail(const char* what);

  std::filesystem::path m_file;
  size_t m_max_entries;
  std::uint64_t m_next_sequence = 1;
  std::map<std::string, JournalEntry> m_entries;
  // Job ids whose row differs from m_entries (to be written or deleted).
  std::set<std::string> m_pending;
  // Job ids with a durable change not written yet.
  std::set<std::string> m_unsaved;
  bool m_loaded = false;
  // The file the database was opened on.
  dev_t m_device = 0;
  ino_t m_inode = 0;
  // Its -wal, once it is there (zero before).
  dev_t m_wal_device = 0;
  ino_t m_wal_inode = 0;
  std::shared_ptr<std::atomic<bool>> m_stopping;
  // When the present wait for another process's lock began, and when the stop was first seen.
  std::chrono::steady_clock::time_point m_busy_since{};
  std::chrono::steady_clock::time_point m_stop_seen{};
  // The files at the path are not the ones this run wrote: none of their rows is taken in.
  bool m_fresh_only = false;
  struct Waiter {
    std::string printer_id;
    std::function<bool()> wake;
    std::function<bool()> alive;
  };
  std::deque<Waiter> m_waiters;
  // Places granted to woken printers and not used yet.
  struct Grant {
    size_t places = 0;
    std::function<bool()> alive;
  };
  std::map<std::string, Grant> m_granted;
  // The earlier release's file, removed once its entries are written.
  std::filesystem::path m_json_taken_over;
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_put = nullptr;
  sqlite3_stmt* m_remove = nullptr;
  bool m_failure_logged = false;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_JOBJOURNAL_H

#ifndef SKYRELAY_PROXY_PRINTERSFILE_H
#define SKYRELAY_PROXY_PRINTERSFILE_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "proxy/CloudPrintHelper.h"
#include "proxy/Printer.h"
#include "proxy/ProxyOptions.h"

namespace base {
class MessageLoop;
}

namespace aio {

// The queue and the e-mail print key of each printer are kept beside the journal (mode 0600), with
// the removals still to be made: a cloud printer whose name drifted is still matched to its queue by
// its id, a printer whose queue left CUPS while the connector was stopped or signed out has no queue
// to make its key from, and a removal outlives the backend that began it. Each registration to be
// removed is removed again, on the back-off, until the service has forgotten it: its delete
// succeeded, or the service answered that it has no such registration.
//
// A printer's entry is written as soon as the cloud answers its registration, so that a printer this
// connector registered is known as its own at the next start, listed or not, and serves its queue
// from the start (PrinterRoster holds the rule). The file is kept per
// proxy id, and every account signed in on it adds its printers: each entry bears the account it was
// written for, and goes only once its printer is confirmed gone (PrinterRoster's rule for printers
// missing from the cloud's lists) and its e-mail print registration with it; one list that lacks it
// changes nothing. The entries of the other accounts stay, as their printers stay at the cloud for
// their next sign-in. Each entry also counts the cloud lists in a row that lacked its printer, so that
// a restart does not start that count again. The file is read as the journal's files are
// (JobJournal::ReadFileBeside); one that cannot be read is set aside beside it, never written over (it
// may hold e-mail print delete keys that no service can give again). Worker loop only.
class PrintersFile {
 public:
  struct Host {
    // No removal is tried once the service is being switched off, none is planned once signed out.
    std::function<bool()> stopping;
    std::function<bool()> signed_out;
  };

  // Lists in a row, and the wall-clock time (ms since the epoch) of the first of them.
  struct ListRun {
    int lists = 0;
    std::int64_t since_ms = 0;
  };
  enum class Owner { kNone, kThis, kOther, kUntagged };

  // file empty: the keys are kept in memory only. account_key: the account signed in.
  PrintersFile(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options,
               const std::filesystem::path& file, const std::string& account_key, Host host);

  void Load();
  // Writes what changed and has not been written yet.
  void Flush();

  // The queue kept for a printer; "" when none.
  std::string QueueOf(const std::string& printer_id) const;
  // The printers of the account signed in that are kept (not being removed): id and queue.
  std::vector<std::pair<std::string, std::string>> Kept() const;
  // The cloud answered the registration of a printer: its entry is written now.
  void Registered(const EPrintLeave& keys);
  void KeyKnown(const EPrintLeave& keys);
  std::string DeleteKeyOf(const std::string& printer_id) const;
  void Left(const std::string& printer_id);
  // The e-mail print service could not be told to forget the printer: tried again on the back-off.
  void DeleteFailed(const EPrintLeave& leave);
  // Tries again the removals that an earlier backend could not make.
  void ResumeLeaves();
  // Whose printer the file holds it for: kNone when it has no entry (or one being removed).
  Owner OwnerOf(const std::string& printer_id) const;
  // Lists have held the printer over a while: an entry from before accounts were kept is this account's.
  void Proven(const std::string& printer_id);
  // The lists in a row that lacked the printer; false when the file has no entry for it.
  bool MissingOf(const std::string& printer_id, ListRun& run) const;
  bool SetMissing(const std::string& printer_id, const ListRun& run);
  // The printer is confirmed gone: its entry goes, unless its e-mail print registration is still to
  // be removed.
  void Gone(const std::string& printer_id);

 private:
  struct Entry {
    std::string name;
    std::string delete_key;
    // The registration is still to be removed.
    bool leaving = false;
    // The account it was written for; "" in a file from before accounts were kept.
    std::string account;
    ListRun missing;
  };
  // Moves an unreadable file aside; while that fails, the file is never written.
  void SetAside(const std::string& why);
  void SaveSoon();
  // durable false: the file is written (a kill keeps it) and synced to disk soon after.
  void Save(bool durable = true);
  void ScheduleLeaves();
  void DoRetryLeaves();

  const std::atomic<base::MessageLoop*>& m_loop;
  ProxyOptions m_options;
  std::filesystem::path m_file;
  std::string m_account;
  Host m_host;
  std::map<std::string, Entry> m_entries;
  bool m_save_posted = false;
  // An unreadable file that could not be moved aside: it is kept as it is.
  bool m_keep_file = false;
  // Written but not synced yet; the sync is planned.
  bool m_sync_pending = false;
  bool m_sync_posted = false;
  bool m_leave_posted = false;
  RetryBackoff m_leave_backoff;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PRINTERSFILE_H

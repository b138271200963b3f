#ifndef SKYRELAY_PROXY_PRINTERSFILE_H
#define SKYRELAY_PROXY_PRINTERSFILE_H

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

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
// succeeded, or the service answered that it has no such registration. Worker loop only.
class PrintersFile {
 public:
  struct Host {
    // No removal is tried once the service is being switched off, none is planned once signed out.
    std::function<bool()> stopping;
    std::function<bool()> signed_out;
  };

  // file empty: the keys are kept in memory only.
  PrintersFile(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options,
               const std::filesystem::path& file, Host host);

  void Load();
  // Writes what changed and has not been written yet.
  void Flush();

  // The queue kept for a printer; "" when none.
  std::string QueueOf(const std::string& printer_id) const;
  void KeyKnown(const EPrintLeave& keys);
  std::string DeleteKeyOf(const std::string& printer_id) const;
  void Left(const std::string& printer_id);
  // The e-mail print service could not be told to forget the printer: tried again on the back-off.
  void DeleteFailed(const EPrintLeave& leave);
  // Tries again the removals that an earlier backend could not make.
  void ResumeLeaves();

 private:
  struct Entry {
    std::string name;
    std::string delete_key;
    // The registration is still to be removed.
    bool leaving = false;
  };
  void SaveSoon();
  void Save();
  void ScheduleLeaves();
  void DoRetryLeaves();

  const std::atomic<base::MessageLoop*>& m_loop;
  ProxyOptions m_options;
  std::filesystem::path m_file;
  Host m_host;
  std::map<std::string, Entry> m_entries;
  bool m_save_posted = false;
  bool m_leave_posted = false;
  RetryBackoff m_leave_backoff;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PRINTERSFILE_H

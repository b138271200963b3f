#ifndef SKYRELAY_PROXY_PRINTERROSTER_H
#define SKYRELAY_PROXY_PRINTERROSTER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "proxy/CloudPrintHelper.h"
#include "proxy/PrintersFile.h"
#include "proxy/ProxyOptions.h"

namespace aio {

// Which cloud printer serves each queue, and what becomes of the others. The rule:
//  - The printers file's id for a queue (an entry of the account signed in) is this connector's own:
//    it serves its queue from the start, before any list and while lists fail, whatever a list
//    answer holds besides.
//  - A listed printer that the file does not name serves its queue (matched by its name) while no
//    printer serves that queue. Else it is a surplus one: it prints the jobs it has queued, and is
//    deleted only on proof that it is this connector's: the file names it, or lists have held it
//    again and again (printer_missing_lists in a row over at least printer_missing_ms). One answer
//    never deletes a printer.
//  - A printer the file keeps for another account is that account's: never served, deleted or
//    claimed here.
//  - A served printer that a list lacks is kept and served; missing from printer_missing_lists lists
//    in a row over at least printer_missing_ms (counted in the printers file, so across restarts),
//    or confirmed unknown to the cloud, it is retired.
//  - A printer is this account's (its journal rows of no known account are claimed) on the same
//    proof: the file's entry for the account, or lists over that while.
//  - A queue whose printer is deleted or retired, and that no other printer serves, is registered
//    again at once (the backend asks for a registration run, which keeps its back-off).
// Worker loop only.
class PrinterRoster {
 public:
  PrinterRoster(PrintersFile& file, const ProxyOptions& options);

  // The queue a listed printer serves: the file's queue for its id, else its name.
  std::string QueueOf(const CloudPrinterInfo& listed) const;
  // The file keeps the printer for another account.
  bool IsOthers(const std::string& printer_id) const;
  // Proven this connector's for the account signed in: the file's entry, or lists over a while.
  bool IsOwn(const std::string& printer_id) const;
  // A surplus printer may be deleted: it is proven this connector's, or was retired as its own.
  bool MayDelete(const std::string& printer_id) const;

  // A list answer: each printer it holds is seen once more in a row, every other one not.
  void Listed(const CloudPrintHelper::PrinterList& printers);
  // The last answer held the printer.
  bool IsListed(const std::string& printer_id) const;
  // A served printer's standing after Listed: true once it has been missing long enough to be retired.
  bool MissingTooLong(const std::string& printer_id);
  // The printer was retired as this connector's own: it may be deleted once its jobs are printed.
  void Retired(const std::string& printer_id);
  bool IsRetired(const std::string& printer_id) const;
  // The printer is gone (deleted, or confirmed unknown): its standing goes.
  void Forget(const std::string& printer_id);

 private:
  bool LongEnough(const PrintersFile::ListRun& run) const;

  PrintersFile& m_file;
  int m_min_lists;
  int m_min_ms;
  // The printers of the last answer (ids in lower case), each with the lists in a row that held it.
  std::map<std::string, PrintersFile::ListRun> m_seen;
  // Served printers missing from the last lists in a row that the file has no entry for.
  std::map<std::string, PrintersFile::ListRun> m_missing;
  std::set<std::string> m_retired;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PRINTERROSTER_H

#ifndef SKYRELAY_PRINTING_PRINTSYSTEMCUPS_H
#define SKYRELAY_PRINTING_PRINTSYSTEMCUPS_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cups/cups.h>

#include "printing/PrintSystem.h"

namespace aio {

// How often the CUPS print system and its watchers look again (milliseconds). Tests shorten them.
struct CupsPeriods {
  int printer_list_refresh_ms = 60000;  // the printer cache
  int print_server_poll_ms = 60000;     // the printer-set check
  int job_status_poll_ms = 5000;        // the job check of a watched printer
  int printer_first_check_ms = 100;     // the first printer check after StartWatching
  int printer_poll_ms = 60000;          // later printer checks
};

extern const char kTicketOrientation[];      // "orientation-requested"
extern const char kTicketPageSize[];         // "PageSize"
extern const char kTicketMedia[];            // "media"
extern const char kTagPaperSizeAuto[];       // "PaperSizeAuto"
extern const char kPaper4x6Borderless[];     // "Photo4x6Borderless"

// The CUPS print system. Used on the worker thread only; its cache refresh and the watchers' checks
// run as delayed tasks on that thread's message loop.
class PrintSystemCUPS : public PrintSystem {
 public:
  PrintSystemCUPS();
  // Takes ownership of backend.
  PrintSystemCUPS(PrintBackend* backend, const CupsPeriods& periods);
  ~PrintSystemCUPS() override;

  // Fills the cache and starts its periodic refresh on the current message loop.
  bool Init() override;
  bool EnumeratePrinters(std::vector<PrinterBasicInfo>& printers) override;
  bool GetPrinterCapsAndDefaults(const std::string& printer_name, PrinterCapsAndDefaults& caps) override;
  bool IsValidPrinter(const std::string& printer_name) override;
  int SpoolPrintJob(const std::string& printer_name, const JobItem& item) override;
  bool GetJobDetails(const std::string& printer_name, int job_id, PrintJobDetails& details) override;
  int SpoolPrintJob(const std::string& printer_name, const JobItem& item, bool& unreachable) override;
  JobLookup LookupJob(const std::string& printer_name, int job_id, PrintJobDetails& details) override;
  JobLookup FindJobByTitle(const std::string& printer_name, const std::string& title, int& job_id) override;
  PrintServerWatcher* CreatePrintServerWatcher() override;
  PrinterWatcher* CreatePrinterWatcher(const std::string& printer_name) override;

  // Refreshes the cache from the backend and schedules the next refresh. A failed listing keeps the
  // last good cache.
  void UpdatePrinters();
  bool GetPrinterInfo(const std::string& printer_name, PrinterBasicInfo& info);
  bool LastUpdateSucceeded() const { return m_last_update_succeeded; }
  // Asks CUPS afresh whether the printer is a qualifying printer. False when CUPS could not be asked;
  // exists is set only on true.
  bool CheckPrinterExists(const std::string& printer_name, bool& exists);
  const CupsPeriods& periods() const { return m_periods; }

  // The string members of the ticket's root object. False for a ticket that is not JSON or whose root
  // is neither an object nor null.
  static bool ParsePrintTicket(const std::string& ticket, std::map<std::string, std::string>* options);
  // The CUPS options for an item: the ticket's, then the orientation and paper rules. is_landscape_pdf
  // is asked only for a PDF whose ticket names no orientation; default_paper only for a non-image
  // job tagged "PaperSizeAuto". False when the ticket can't be read.
  static bool BuildPrintOptions(const JobItem& item, const std::function<bool()>& is_landscape_pdf,
                                const std::function<std::string()>& default_paper,
                                std::map<std::string, std::string>& options);
  // A job title CUPS accepts: valid UTF-8, no control characters, at most 255 bytes.
  static std::string SanitizeJobTitle(const std::string& title);

  // unreachable (when not null) is set when a failure came from not reaching CUPS rather than from
  // CUPS refusing the job.
  int PrintFile(const char* printer_name, const char* file, const char* title, int num_options,
                cups_option_t* options, bool* unreachable = nullptr);
  // True for a failure status that means CUPS was not reached (or went away during the request).
  static bool IsUnreachableStatus(ipp_status_t status);
  // The job's name as CUPS holds it; false when it cannot be had.
  static bool GetJobName(http_t* http, int job_id, std::string& name);

 private:
  bool m_initialized = false;
  bool m_last_update_succeeded = false;
  std::unique_ptr<PrintBackend> m_backend;
  std::vector<PrinterBasicInfo> m_printers;
  CupsPeriods m_periods;
  // Pending refresh tasks hold it and run only while it is alive (a deleted print system is skipped).
  std::shared_ptr<bool> m_alive;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_PRINTSYSTEMCUPS_H

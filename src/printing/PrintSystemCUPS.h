#ifndef SKYRELAY_PRINTING_PRINTSYSTEMCUPS_H
#define SKYRELAY_PRINTING_PRINTSYSTEMCUPS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cups/cups.h>

#include "printing/JobEndsCUPS.h"
#include "printing/PrintSystem.h"

namespace aio {

// How often the CUPS print system and its watchers look again (milliseconds). Tests shorten them.
struct CupsPeriods {
  int printer_list_refresh_ms = 60000;  // the printer cache
  int print_server_poll_ms = 60000;     // the printer-set check
  int job_status_poll_ms = 5000;        // the job check of a watched printer
  // CUPS's job events, read on a thread of their own while a job of this process there has not ended:
  // the end of a job dropped by a server without job history is lost if the server stops before it
  // was read (this server answers a waiting read at once).
  int job_events_poll_ms = 250;
  int job_events_failure_said_ms = 10000;  // events that can't be read for this long are logged
  int job_events_lease_s = JobEndsCUPS::kLeaseSeconds;  // the subscription's lease
  // Without a subscription this long (another client holds them all), a job CUPS no longer has is
  // counted missing: its end can't be told.
  int job_events_unsubscribed_ms = 600000;
  // A CUPS request is cut when nothing moves for this long: CUPS counts as unreachable.
  int stall_limit_ms = CupsConnection::kStallLimitMs;
  int printer_first_check_ms = 100;     // the first printer check after StartWatching
  int printer_poll_ms = 60000;          // later printer checks
};

extern const char kTicketOrientation[];      // "orientation-requested"
extern const char kTicketPageSize[];         // "PageSize"
extern const char kTicketMedia[];            // "media"
extern const char kTagPaperSizeAuto[];       // "PaperSizeAuto"
extern const char kPaper4x6Borderless[];     // "Photo4x6Borderless"

// The CUPS print system. Used on the worker thread only; its cache refresh and the watchers' checks
// run as delayed tasks on that thread's message loop. CUPS's job events are read on a thread of
// their own (JobEndsCUPS), which Init starts and the destructor stops.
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
  void ExpectJob(int job_id, const std::string& uuid) override;
  void KeepStateIn(const std::filesystem::path& file) override { m_job_ends.KeepStateIn(file); }
  void SetStopFlag(const std::shared_ptr<std::atomic<bool>>& stop) override;
  int CreateJob(const std::string& printer_name, const JobItem& item, std::string& uuid, bool& unreachable) override;
  bool SendDocument(const std::string& printer_name, int job_id, const JobItem& item, bool& unreachable) override;
  bool DocumentMayHaveGone(int job_id) override;
  bool CancelJob(const std::string& printer_name, int job_id) override;
  bool ListJobs(const std::string& printer_name, int first_job_id, std::map<int, PrintJobDetails>& jobs) override;
  PrintServerWatcher* CreatePrintServerWatcher() override;
  PrinterWatcher* CreatePrinterWatcher(const std::string& printer_name) override;

  // Refreshes the cache from the backend and schedules the next refresh. A failed listing keeps the
  // last good cache. The whole enumeration (with the device plug-ins) runs only when a short listing
  // of the printers differs from the last one, and at least every kEnumerateEvery-th refresh; with
  // equal periods the printer checks run right after it, on the same listing.
  void UpdatePrinters();
  static const int kEnumerateEvery = 10;
  bool GetPrinterInfo(const std::string& printer_name, PrinterBasicInfo& info);
  bool LastUpdateSucceeded() const { return m_last_update_succeeded; }
  // Asks CUPS afresh whether the printer is a qualifying printer. False when CUPS could not be asked;
  // exists is set only on true.
  bool CheckPrinterExists(const std::string& printer_name, bool& exists);
  // The printer's state from CUPS: inside a pass of the printer checks from the pass's one listing,
  // else from one short request. False when CUPS could not be asked.
  bool GetPrinterState(const std::string& printer_name, PrinterState& state);
  const CupsPeriods& periods() const { return m_periods; }

  // The watchers' periodic checks. Every job check runs on one shared timer, every printer check in
  // one shared pass that lists CUPS once, so neither wake-ups nor CUPS requests grow with the number
  // of printers. A check runs while *generation still holds the value it has when it is added, and
  // for as long as it returns true. A printer check added with soon runs in a pass after
  // printer_first_check_ms; such requests close together share that pass.
  using Check = std::function<bool()>;
  void AddJobCheck(const std::shared_ptr<uint64_t>& generation, Check check);
  void AddPrinterCheck(const std::shared_ptr<uint64_t>& generation, Check check, bool soon);

  // The string members of the ticket's root object. False for a ticket that is not JSON or whose root
  // is neither an object nor null.
  static bool ParsePrintTicket(const std::string& ticket, std::map<std::string, std::string>* options);
  // Ticket options that never reach CUPS, whatever the queue defines: they would name the job's
  // identity (its uuid, id or URIs, which the connector knows the job by), give it another owner,
  // rename or hold it, describe it, or send the document past the queue's driver and filters.
  static bool IsOptionNotTaken(const std::string& name);
  // Ticket options that set how a job prints on any queue: IPP's job template attributes and the
  // CUPS filters' own options (copies, sides, media, page-ranges, number-up, fit-to-page...).
  static bool IsPrintingOption(const std::string& name);
  // The option keywords a PPD defines (its OpenUI and JCLOpenUI entries).
  static std::set<std::string> PpdOptionNames(const std::string& ppd);
  // Whether an option's name or value may reach CUPS: well-formed UTF-8 without control characters
  // (C0, DEL, C1). Options that fail it are not passed on.
  static bool IsCleanOptionText(const std::string& text);
  // The CUPS options for an item: of the ticket's, those that set how the job prints (printing
  // options, and those for which printer_defines, asked only about the others, says that the queue's
  // PPD defines them), each other one logged once and dropped; then the orientation and paper rules. is_landscape_pdf is asked only for a PDF
  // whose ticket names no orientation; default_paper only for a non-image job tagged
  // "PaperSizeAuto". False when the ticket can't be read.
  static bool BuildPrintOptions(const JobItem& item, const std::function<bool(const std::string&)>& printer_defines,
                                const std::function<bool()>& is_landscape_pdf,
                                const std::function<std::string()>& default_paper,
                                std::map<std::string, std::string>& options);
  // A job title CUPS accepts: valid UTF-8, no control characters, at most 255 bytes.
  static std::string SanitizeJobTitle(const std::string& title);

  // A job whose whole document went to a CUPS that then stopped answering is not taken for one
  // without its document until CUPS has answered for this long (it takes the document first).
  static constexpr int kDocumentOnTheWayMs = 2000;

 private:
  enum class Cancelled { kYes, kNotReached, kRefused };
  // Cancel-Job; kYes also for a job that had ended already.
  Cancelled Cancel(const std::string& printer_name, int job_id);
  // Cancels the jobs made whose uuid never came (m_unnamed_jobs); false while CUPS can't be asked.
  bool CancelUnnamed();
  // One job by its id; any_queue: wherever it is queued now, else only on printer_name.
  JobLookup AskJob(const std::string& printer_name, int job_id, bool any_queue, PrintJobDetails& details);
  // Whether a job found (open and without a document) may still get the document that went whole
  // without an answer: until CUPS has answered for kDocumentOnTheWayMs.
  bool OnTheWay(int job_id, const PrintJobDetails& found);

  bool m_initialized = false;
  bool m_last_update_succeeded = false;
  std::unique_ptr<PrintBackend> m_backend;
  std::vector<PrinterBasicInfo> m_printers;
  CupsPeriods m_periods;
  struct PeriodicCheck {
    std::shared_ptr<uint64_t> generation;
    uint64_t expected;
    Check check;
  };
  using Checks = std::vector<PeriodicCheck>;
  static void RunChecks(Checks& checks, const std::shared_ptr<bool>& alive);
  void RunJobChecks();
  // listing: the printers as just listed (null: list them now); listed: whether that listing worked.
  void RunPrinterChecks(const std::map<std::string, PrinterState>* listing = nullptr, bool listed = false);
  void SchedulePrinterPass(int delay_ms);

  // Pending refresh tasks hold it and run only while it is alive (a deleted print system is skipped).
  std::shared_ptr<bool> m_alive;
  Checks m_job_checks;
  bool m_job_timer_pending = false;
  Checks m_printer_checks;
  // The pending pass: only the task posted last runs it; its due time in steady-clock milliseconds.
  uint64_t m_pass_token = 0;
  bool m_pass_pending = false;
  int64_t m_pass_due_ms = 0;
  // While a pass runs: its listing, and whether CUPS answered it.
  bool m_in_pass = false;
  bool m_pass_listed = false;
  std::map<std::string, PrinterState> m_pass_states;
  // The listing the cache was last made (or confirmed) under; usable only when settled (no change in
  // the last seconds, which CUPS's one-second clock could hide).
  std::map<std::string, PrinterState> m_listing;
  bool m_listing_settled = false;
  int m_refreshes_without_enumeration = 0;
  // What CUPS told of job ends, for the jobs it no longer lists. Its reader thread is stopped first
  // on destruction.
  JobEndsCUPS m_job_ends;
  // Jobs made (id, printer) whose uuid never came: cancelled before the next job is made.
  std::vector<std::pair<int, std::string>> m_unnamed_jobs;
  // Jobs whose whole document went without an answer: since when CUPS answers that they have none
  // (empty: it has not answered since).
  std::map<int, std::optional<std::chrono::steady_clock::time_point>> m_documents_on_the_way;
  // Set when the service stops: CUPS is not waited for from then on.
  std::shared_ptr<std::atomic<bool>> m_stop;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_PRINTSYSTEMCUPS_H

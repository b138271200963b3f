#ifndef SKYRELAY_PRINTING_PRINTSYSTEM_H
#define SKYRELAY_PRINTING_PRINTSYSTEM_H

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "printing/JobItem.h"

namespace aio {

// Keys of PrinterBasicInfo::options: the enumeration writes them, the print proxy core reads them.
extern const char kDriverNameTagName[];         // "drivername"
extern const char kLocationTagName[];           // "location"
extern const char kTavexServiceNumberTagName[]; // "tavexserialnumber"
extern const char kPrinterPIDTagName[];         // "printerpid"
extern const char kQuenRegisterKeyTagName[];    // "QuenRegisterKey"
extern const char kQuenRetrieveKeyTagName[];    // "QuenRetriveKey"
extern const char kQuenDeleteKeyTagName[];      // "QuenDeleteKey"
extern const char kPrinterModelNameTagName[];   // "printerModel"

// One local printer.
struct PrinterBasicInfo {
  std::string printer_name;
  std::string printer_description;
  int printer_status = 1;  // 0 online, 1 offline
  bool is_default = false;
  std::map<std::string, std::string> options;

  // The value stored under key, or default_value when there is none (a stored empty value is kept).
  std::string OptionValue(const std::string& key, const std::string& default_value) const;
};

// A printer's capabilities (for CUPS: the PPD text) and defaults.
struct PrinterCapsAndDefaults {
  std::string capabilities;
  std::string caps_mime_type;
  std::string defaults;
  std::string defaults_mime_type;
};

// The state of one spooled job.
struct PrintJobDetails {
  int status = 0;           // a JobStatus value: 0 other, 2 in progress, 3 done, 4 error
  int platform_status = 0;  // the print system's own state (for CUPS: the IPP job state)
  bool ended = false;       // the print system is done with the job (completed, cancelled, aborted)
  std::string status_message;
  // What the print system keys the job by for good (CUPS: job-uuid). Ids start again at 1 on an
  // emptied spool; the uuid never names another job.
  std::string uuid;
  // Documents the job holds; 0 while (or if ever) the job waits for its document.
  int documents = 0;
  // Ended without ever having had a document (CUPS: its size is 0): nothing of it was printed; or
  // ended after it had one. Neither when the print system does not tell.
  bool ended_without_document = false;
  bool ended_with_document = false;
  // Known only by the event of its end (a print system that keeps no job history dropped it): its
  // documents and size are not told.
  bool end_from_event = false;
  // Its whole document went in a request whose answer never came, and the print system has not yet
  // answered long enough to have taken it: a job without a document now may still get it.
  bool document_on_the_way = false;

  void Clear() { *this = PrintJobDetails(); }
};

// What a look for one spooled job found.
enum class JobLookup {
  kFound,     // the print system lists the job
  kNotFound,  // the print system answered and does not list it
  kFailed,    // the print system could not be asked
};

// The local print system as the print proxy core sees it. Used on the worker thread only.
class PrintSystem {
 public:
  class PrintServerWatcher {
   public:
    class Delegate {
     public:
      // The set of qualifying printers changed.
      virtual void OnPrinterAdded() = 0;
      virtual ~Delegate() {}
    };
    virtual ~PrintServerWatcher() {}
    virtual bool StartWatching(Delegate* delegate) = 0;
    virtual bool StopWatching() = 0;
  };

  class PrinterWatcher {
   public:
    class Delegate {
     public:
      virtual void OnPrinterChanged() = 0;
      virtual void OnPrinterDeleted() = 0;
      virtual void OnJobChanged() = 0;
      virtual ~Delegate() {}
    };
    virtual ~PrinterWatcher() {}
    virtual bool StartWatching(Delegate* delegate) = 0;
    virtual bool StopWatching() = 0;
    virtual bool GetCurrentPrinterInfo(PrinterBasicInfo& info) = 0;
    virtual bool GetCapsAndDefaults(const std::string& printer_name, PrinterCapsAndDefaults& caps) = 0;
  };

  virtual ~PrintSystem() {}
  virtual bool Init() = 0;
  virtual bool EnumeratePrinters(std::vector<PrinterBasicInfo>& printers) = 0;
  virtual bool GetPrinterCapsAndDefaults(const std::string& printer_name, PrinterCapsAndDefaults& caps) = 0;
  virtual bool IsValidPrinter(const std::string& printer_name) = 0;
  // The print system's job id, 0 on failure. The document file is removed in every case.
  virtual int SpoolPrintJob(const std::string& printer_name, const JobItem& item) = 0;
  virtual bool GetJobDetails(const std::string& printer_name, int job_id, PrintJobDetails& details) = 0;
  // As SpoolPrintJob; unreachable tells a print system that could not be reached (the job may be
  // handed over later) from one that refused the job.
  virtual int SpoolPrintJob(const std::string& printer_name, const JobItem& item, bool& unreachable) {
    unreachable = false;
    return SpoolPrintJob(printer_name, item);
  }
  // As GetJobDetails, telling a job the print system no longer knows from a failed look. The job is
  // asked for by its id wherever it is queued now (it may have been moved to another printer): the
  // caller tells by its uuid whether it is the job meant. A job the print system dropped once it ended
  // (it keeps no job history) is found, ended, when the print system told its end as it came.
  virtual JobLookup LookupJob(const std::string& printer_name, int job_id, PrintJobDetails& details) {
    return GetJobDetails(printer_name, job_id, details) ? JobLookup::kFound : JobLookup::kFailed;
  }
  // A job an earlier run of this process handed over (its id and uuid as recorded then) is watched
  // again: a print system that keeps no job history may still tell how it ended meanwhile.
  virtual void ExpectJob(int /*job_id*/, const std::string& /*uuid*/) {}
  // A file of the print system's own, beside the caller's records of jobs: what it must find again
  // after a restart to tell how the jobs of an earlier run ended. Not called: nothing is kept.
  virtual void KeepStateIn(const std::filesystem::path& /*file*/) {}
  // Once *stop turns true, the calls under way end and none waits for the printing system again
  // (a stop never waits on a server that accepts but never answers). Any thread may set the flag.
  virtual void SetStopFlag(const std::shared_ptr<std::atomic<bool>>& /*stop*/) {}
  // The hand-over in steps, so that the caller can record the job between them. CreateJob makes a
  // job without its document (its options from the item's ticket) and answers its id (0 on failure)
  // and uuid; SendDocument gives it the item's document, which it then removes in every case.
  // unreachable tells a print system that could not be reached (or went away during the request)
  // from one that refused.
  virtual int CreateJob(const std::string& printer_name, const JobItem& item, std::string& uuid,
                        bool& unreachable) = 0;
  virtual bool SendDocument(const std::string& printer_name, int job_id, const JobItem& item,
                            bool& unreachable) = 0;
  // After a SendDocument of the job that failed: whether its document may have reached the print
  // system all the same (it went whole and no answer came). False only when it surely did not.
  virtual bool DocumentMayHaveGone(int /*job_id*/) { return true; }
  // Cancels a job; true when it is cancelled or had ended already.
  virtual bool CancelJob(const std::string& printer_name, int job_id) = 0;
  // The jobs of the printer from the id first_job_id on that this process's user submitted, in every
  // state, by id: one request however many jobs are watched, and the history before the oldest of them
  // is not read. False when the print system could not be asked.
  virtual bool ListJobs(const std::string& printer_name, int first_job_id, std::map<int, PrintJobDetails>& jobs) = 0;
  // New idle watchers; the caller owns them.
  virtual PrintServerWatcher* CreatePrintServerWatcher() = 0;
  virtual PrinterWatcher* CreatePrinterWatcher(const std::string& printer_name) = 0;

  // A new CUPS print system; the caller owns it and calls Init next.
  static PrintSystem* CreateInstance();
  // "online" for 0, "offline" for 1, "unknown" otherwise.
  static std::string Status(unsigned int status);
  // The five image types that are printed as photos.
  static bool IsSupportedContentType(const std::string& mime);
  static bool IsPDFContentType(const std::string& mime);
  // The make-and-model names the maker and is no fax.
  static bool IsTavexPrinter(const std::string& make_and_model);
};

// What a short look at one queue tells: whether it is a qualifying printer, its type bits (for CUPS
// they carry the default flag), and the printing system's clock (seconds) at its last configuration
// and state change and now; 0 when not known.
struct PrinterState {
  bool exists = false;
  long printer_type = 0;
  long config_change_time = 0;
  long state_change_time = 0;
  long server_time = 0;
};

// The access layer under a print system: asks the printing system afresh on every call.
class PrintBackend {
 public:
  virtual ~PrintBackend() {}
  // Replaces printers with the qualifying printers. False when the printing system could not be
  // asked; an empty list with true means there are none.
  virtual bool EnumeratePrinters(std::vector<PrinterBasicInfo>& printers) = 0;
  virtual bool GetPrinterCapsAndDefaults(const std::string& printer_name, PrinterCapsAndDefaults& caps) = 0;
  virtual bool IsValidPrinter(const std::string& printer_name) = 0;
  // The state of one printer (exists false: no qualifying printer of that exact name), and of every
  // qualifying printer at once. False when the printing system could not be asked. These defaults
  // enumerate; a backend that can ask more cheaply does.
  virtual bool GetPrinterState(const std::string& printer_name, PrinterState& state);
  virtual bool GetPrinterStates(std::map<std::string, PrinterState>& states);
  // As PrintSystem::SetStopFlag.
  virtual void SetStopFlag(const std::shared_ptr<std::atomic<bool>>& /*stop*/) {}
  // A request during which nothing moves this long is cut: the printing system is unreachable.
  virtual void SetStallLimit(int /*ms*/) {}

  static PrintBackend* CreateInstance();
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_PRINTSYSTEM_H

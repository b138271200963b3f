#ifndef SKYRELAY_PROXY_PRINTER_H
#define SKYRELAY_PROXY_PRINTER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "printing/JobItem.h"
#include "printing/PrintSystem.h"
#include "proxy/CloudPrintHelper.h"
#include "proxy/JobJournal.h"
#include "proxy/JobRoad.h"
#include "service/CloudPrinterInfo.h"
#include "service/CloudProxyInfo.h"
#include "service/EPrintSettings.h"
#include "proxy/ProxyOptions.h"
#include "service/JobStatus.h"

namespace base {
class MessageLoop;
}

namespace aio {

class ProxyBackend;

// An e-mail print registration still to be removed; its printer may be gone by the time it is.
struct EPrintLeave {
  std::string printer_id;
  std::string name;
  std::string delete_key;
};

// One local printer registered with the cloud print service: keeps the cloud record in step with the
// CUPS queue and keeps the printer's e-mail print settings; its cloud jobs travel its job road. Everything runs on the worker loop; the printer's own tasks hold only a weak
// reference, so a task that comes due after the printer is gone does nothing.
class Printer : public IErrorHandler,
                public PrintSystem::PrinterWatcher::Delegate,
                public CloudPrintHelper::TokenDelegate,
                public boost::enable_shared_from_this<Printer> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() {}
    // The e-mail print settings changed, or the printer that changed is the CUPS default.
    virtual void OnEPrintSettingsChanged() = 0;
    // The printer deleted itself from the cloud and must be stopped and removed.
    virtual void OnPrinterShutdownNotify(Printer* printer, const std::string& name) = 0;
    virtual void OnInvalidToken() = 0;
    // True once any request of the service was refused for the token.
    virtual bool IsTokenRefused() const { return false; }
    // The cloud answered a request of the printer that it has no such printer: once the cloud's list
    // confirms it, the printer is to be dropped and its queue registered again. The caller's task
    // still holds the printer.
    virtual void OnPrinterUnknownToCloud(Printer* printer) { (void)printer; }
    // A call was answered as over a rate limit or a quota.
    virtual void OnRateLimited() {}
    // True while the calls of every printer wait for a refusal's or a rate limit's confirmation.
    virtual bool CallsHeld() const { return false; }
    // The e-mail print service could not be told to forget the printer: the delegate tries again
    // with the back-off, also once the printer is gone.
    virtual void OnEPrintDeleteFailed(const EPrintLeave& leave) { (void)leave; }
    // The printer's e-mail print keys, made from its queue: kept for the day it has no queue to make
    // them from. EPrintDeleteKeyOf answers the kept key ("" when none); OnEPrintLeft: the service no
    // longer has the printer.
    virtual void OnEPrintKeyKnown(const EPrintLeave& keys) { (void)keys; }
    virtual std::string EPrintDeleteKeyOf(const std::string& printer_id) {
      (void)printer_id;
      return std::string();
    }
    virtual void OnEPrintLeft(const std::string& printer_id) { (void)printer_id; }
    // True once the service is being switched off.
    virtual bool IsStopping() const { return false; }
    // The cloud answered a report of the job that it has no such job: true when the row's account is
    // not known, and the delegate keeps the row for the account it belongs to (it is not dropped).
    virtual bool PutApartIfAccountUnknown(const JournalEntry& entry) {
      (void)entry;
      return false;
    }
  };

  Printer(const CloudProxyInfo& proxy_info, Delegate* delegate, PrintSystem* print_system,
          IErrorHandler* handler, const ProxyOptions& options = ProxyOptions());
  virtual ~Printer();

  // Starts the watch when CUPS has the printer, else deletes the printer (once it is sure the queue
  // is gone, not merely unreachable). Runs as a task of the worker loop. Always true.
  bool Start();
  void Stop();
  bool IsStarted();
  // For a printer just registered (its queue just read), started in the registration's own task: the
  // next Start takes jobs at once, and leaves its heavier work (the watch of its queue and of its
  // jobs in CUPS, the e-mail print registration, the first comparison of the queue with the cloud's
  // record) to FinishStartUp. It makes no job check of its own: no push for it can have come before
  // it started, and the notifiers check every printer once they are up.
  void DeferStartUpWork() { m_startup_deferred = true; }
  void FinishStartUp();

  static boost::shared_ptr<Printer> Null() { return boost::shared_ptr<Printer>(); }

  const std::string& ID() const { return m_cloud_printer.id; }
  // The local name, or the cloud name while there is no local record.
  const std::string& Name() const;

  // Fetches the printer's queued cloud jobs, prints each one not printed before and reports it. A
  // stopping printer takes no job. The life of the jobs is the job road's (JobRoad).
  bool CheckForJobs();
  // Whether Start has run. A started printer checks its jobs once at once: a push for it that came
  // before it existed was dropped, and a check asked for before its start waits for it.
  bool StartRan() const { return m_start_ran; }
  void DoUpdateJobStatus();
  void DoUpdatePrinter();
  void DoDeletePrinter();

  // printer_gone (when not null): the cloud answered that it has no such printer.
  bool UpdateToCloud(const CloudPrinterInfo& new_info, bool* printer_gone = nullptr);
  // Deletes the printer from the e-mail print service (until that succeeded once) and from the cloud;
  // a printer the cloud no longer has counts as deleted.
  bool DeleteFromCloud();

  // PrintSystem::PrinterWatcher::Delegate
  void OnPrinterChanged() override;
  void OnPrinterDeleted() override;
  void OnJobChanged() override;
  // CloudPrintHelper::TokenDelegate
  void OnInvalidToken() override;
  bool IsTokenRefused() const override { return m_delegate->IsTokenRefused(); }
  void OnRateLimited() override { m_delegate->OnRateLimited(); }
  bool CallsHeld() const override { return m_delegate->CallsHeld(); }
  // The cloud answered a request of this printer that it has no such printer: the backend is told
  // (from a task of its own, as the caller may still use it), once until its list has been asked.
  void OnPrinterUnknown() override;
  // The cloud's list holds the printer after all: the answer was a failed call. What it failed is
  // tried again (the job fetch on its own back-off, an update here), and a later such answer is
  // told again.
  void UnknownAnswerContradicted();
  // The cloud's list holds this record of the printer: where it differs from what was sent (its name
  // or fields were changed at the cloud), the queue's state is sent again.
  void CloudRecordListed(const CloudPrinterInfo& listed);
  // IErrorHandler
  void OnError(int source, int code) override;

  // E-mail print settings.
  void GetEPrintSettings(EPrintSettings& settings);
  void InitializeToEPrintService();
  void UpdateEPrintSettings();
  // The same, unless the service was asked for this printer's settings less than max_age_ms ago.
  void UpdateEPrintSettingsIfOlderThan(int max_age_ms);
  // True when the e-mail print service no longer has the printer (or it takes no part in e-mail print).
  bool DeleteFromEPrintService();
  // The same, and a failure goes to the delegate, which tries again until the service forgets it.
  void LeaveEPrintService();
  void UpdateToEPrintService();

  // The records the backend gives the printer before it starts it.
  void SetCloudPrinter(const CloudPrinterInfo& info) { m_cloud_printer = info; }
  // For a printer known from the printers file alone (its id and queue): it takes jobs at once, and
  // its queue is compared with the cloud's record once a list gives that record (CloudRecordListed).
  void AwaitCloudRecord() { m_record_awaited = true; }
  void SetLocalPrinter(const PrinterBasicInfo& info) { m_local_printer = info; }
  const CloudPrinterInfo& CloudPrinter() const { return m_cloud_printer; }
  // A surplus cloud printer (another of the same name is served) only prints the jobs it still has
  // queued until it is deleted: it takes no part in e-mail print, whose registration belongs to the
  // device and so to the printer that is served.
  void SetDraining(bool draining) { m_draining = draining; }
  // The print system the printer's jobs are spooled to.
  PrintSystem* GetPrintSystem() const { return m_print_system; }

  // The jobs under status watch (read by tests and diagnostics).
  size_t WatchedJobCount() const { return m_road->WatchedJobCount(); }
  // Jobs whose end the cloud has not heard yet: a printer with some is not deleted.
  bool HasUnsettledJobs() { return m_road->HasUnsettledJobs(); }

  // Where the printer records the jobs it takes (shared by the printers of one backend; not owned).
  // Without one the printer keeps a journal of its own in memory.
  void SetJournal(JobJournal* journal) { m_road->SetJournal(journal); }
  // Set (from any thread) when the connector stops: from then on no new job is taken.
  void SetStopFlag(const std::shared_ptr<std::atomic<bool>>& stopping) { m_stopping = stopping; }

  // For the job road.
  JobRoad& Road() { return *m_road; }
  bool PutApartIfAccountUnknown(const JournalEntry& entry) { return m_delegate->PutApartIfAccountUnknown(entry); }
  bool Stopping() const;
  // A fresh listing of the print system that succeeded and lacks name. False when the listing could
  // not be had: an unreachable CUPS is no proof that the queue is gone.
  bool ConfirmedGone(const std::string& name);
  // The queue went away during a hand-over: take no more jobs, delete the printer.
  void QueueGone();
  // Runs task on the worker loop (after delay_ms) while the printer lives.
  void PostTask(const std::function<void(Printer&)>& task, int delay_ms = 0);

 private:
  // Keeps the printer's e-mail print keys and registers it with the e-mail print service.
  void JoinEPrintService();
  // The key that removes the printer's e-mail print registration; "" when none is known.
  std::string EPrintDeleteKey() const;
  // A draining printer takes no part in e-mail print, save that its own registration is removed.
  std::string EPrintServiceUrl(bool even_when_draining = false) const;
  // Compares the printer as CUPS has it now with the record the cloud was sent, and sends the
  // difference. A failed update is tried again with the back-off; a printer the cloud no longer has
  // goes back to the backend to be registered again.
  // False when the queue could not be read (tried again with the back-off) or the printer is being
  // handed back: the caller stops there.
  bool SendLocalChanges();
  // Deletes the printer from the cloud, on the back-off until that succeeds or the queue is back.
  void DeletePrinterOnceGone();
  // Another try of what failed, after the back-off's next pause; one at a time per kind.
  void ScheduleRetry(bool& posted, RetryBackoff& backoff, const std::string& what,
                     const std::function<void(Printer&)>& task);
  // Asks the e-mail print service for this printer's settings (enabled, address, time). False when
  // the printer has no e-mail print keys, no service address is set, or the service could not be
  // asked.
  bool RetrieveEPrintSettings(bool& found, EPrintSettings& answer);
  // Takes the service's answer as this printer's settings and tells the delegate.
  void ApplyEPrintSettings(const EPrintSettings& answer);

  std::recursive_mutex m_lock;
  CloudProxyInfo m_proxy_info;
  CloudPrinterInfo m_cloud_printer;
  PrinterBasicInfo m_local_printer;
  EPrintSettings m_eprint_settings;
  bool m_eprint_initialized;
  bool m_eprint_updated;
  bool m_started;
  bool m_draining;
  Delegate* m_delegate;
  PrintSystem* m_print_system;
  std::unique_ptr<PrintSystem::PrinterWatcher> m_watcher;
  IErrorHandler* m_error_handler;
  base::MessageLoop* m_main_loop;
  ProxyOptions m_options;
  std::shared_ptr<std::atomic<bool>> m_stopping;
  bool m_stopped = false;
  bool m_start_ran = false;
  bool m_startup_deferred = false;
  // Started with its heavier work still to do.
  bool m_startup_pending = false;
  std::unique_ptr<JobRoad> m_road;
  RetryBackoff m_update_backoff;
  RetryBackoff m_delete_backoff;
  RetryBackoff m_eprint_backoff;
  bool m_update_retry_posted = false;
  bool m_delete_retry_posted = false;
  bool m_eprint_retry_posted = false;
  bool m_eprint_removed = false;
  bool m_unknown_reported = false;
  // Made from the printers file alone: nothing is compared with the cloud until a list gives the record.
  bool m_record_awaited = false;
  // When the e-mail print service was last asked for the printer's settings.
  std::optional<std::chrono::steady_clock::time_point> m_eprint_asked_at;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PRINTER_H

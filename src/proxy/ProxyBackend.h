#ifndef SKYRELAY_PROXY_PROXYBACKEND_H
#define SKYRELAY_PROXY_PROXYBACKEND_H

#include <atomic>
#include <set>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "base/RefCountedThreadSafe.h"
#include "printing/JobItem.h"
#include "printing/PrintSystem.h"
#include "proxy/AccountJournals.h"
#include "proxy/CloudPrintHelper.h"
#include "proxy/JobJournal.h"
#include "proxy/PreviousAccountKeeper.h"
#include "proxy/PrinterRoster.h"
#include "proxy/PrintersFile.h"
#include "proxy/RefusalConfirmation.h"
#include "proxy/RegistrationRun.h"
#include "proxy/StartUpBatches.h"
#include "proxy/UnknownPrinterConfirmation.h"
#include "service/CloudProxyInfo.h"
#include "service/EPrintSettings.h"
#include "proxy/Printer.h"
#include "proxy/ProxyOptions.h"
#include "proxy/ServiceJobNotifier.h"
#include "talk/NetworkChangeNotifier.h"

namespace base {
class MessageLoop;
}

namespace aio {

// The print proxy core for one enablement of the cloud service: owns the print system, the
// print-server watcher, the two job notifiers and one Printer per printer of this connector on the
// cloud. Routes job notifications to the printers, switches between push and polling and collects
// the e-mail print settings for the user interface; wires the rules kept in classes of their own:
// which printer serves each queue (PrinterRoster), the registration run (RegistrationRun), the confirmations of a refused token (RefusalConfirmation)
// and of an unknown printer (UnknownPrinterConfirmation), the printers file (PrintersFile), the rows
// of each account (AccountJournals) and the keeper of the account signed in before
// (PreviousAccountKeeper).
//
// Made on any thread by its client; Startup, Shutdown, every task and the destructor run on the
// worker loop. The notifiers' threads only post to that loop. The client holds the one counted
// reference and makes sure no queued task of the backend runs after it is deleted (block mode).
class ProxyBackend : public PrintSystem::PrintServerWatcher::Delegate,
                     public CloudPrintHelper::ListDelegate,
                     public ServiceJobNotifier::Delegate,
                     public IErrorHandler,
                     public Printer::Delegate,
                     public base::RefCountedThreadSafe<ProxyBackend>,
                     public net::NetworkChangeNotifier::IPAddressObserver {
 public:
  class Client {
   public:
    virtual ~Client() {}
    // The cloud print service or the push service refused the tokens; called on the thread that saw
    // it (worker or talk thread).
    virtual void OnInvalidToken() = 0;
    virtual void OnUpdateEPrintSettings(const EPrintSettings& settings) = 0;
    virtual void OnUpdatPrinterList(const Json::Value& list) = 0;
    // -1 while the backend starts, then the number of qualifying local printers.
    virtual void OnRegistrationStatusChanged(int status) = 0;
  };

  explicit ProxyBackend(Client* client, const ProxyOptions& options = ProxyOptions());
  virtual ~ProxyBackend();

  // Starts everything for info; false (and nothing started) when one of its strings is empty.
  bool Startup(const CloudProxyInfo& info);
  // The account the service ran for until it went over to this one without a sign-out: the jobs it
  // left open are settled with its own token. Before Startup.
  void SetPreviousAccount(const CloudProxyInfo& info) { m_previous.SetAccount(info); }
  // Stops the watcher, the printers and the notifiers. May run more than once.
  void Shutdown();
  // Any thread: from now on no printer takes a new job (the service is being switched off).
  void RequestStop() { m_stopping->store(true); }

  // E-mail print settings for the user interface. RaiseUpdateEPrintSettings may be called on any
  // thread; it queues one refresh of all printers (repeated asks coalesce).
  void RaiseUpdateEPrintSettings();
  bool GetEPrintSettings(std::vector<EPrintSettings>& settings);

  // PrintSystem::PrintServerWatcher::Delegate
  void OnPrinterAdded() override;
  // CloudPrintHelper::ListDelegate
  void OnCloudPrintersNotified(bool ok, const boost::shared_ptr<CloudPrintHelper::PrinterList>& printers) override;
  // ServiceJobNotifier::Delegate (talk or polling thread)
  void OnJobNotifiedForPrinter(const std::string& printer_id) override;
  void OnJobNotifiedForAll() override;
  void OnInvalidToken() override;
  // The push service refused the sign-in: the cloud print service is asked whether it still takes the
  // print token. If it does, push counts as failed (polling, push again later); if not, this is a
  // refused token like any other.
  void OnPushSignInRefused() override;
  // Once a request was refused for the token, this backend makes no further cloud request: the
  // client is switching the service off.
  bool IsTokenRefused() const override { return m_token_refused; }
  void OnNetworkConnectionError() override;
  void OnJobNotifierDurationStopped() override;
  // net::NetworkChangeNotifier::IPAddressObserver (no notifier reports changes on this system)
  void OnIPAddressChanged() override;
  // IErrorHandler: the end of every chain of outcome codes.
  void OnError(int source, int code) override;
  // Printer::Delegate
  void OnEPrintSettingsChanged() override;
  void OnPrinterShutdownNotify(Printer* printer, const std::string& name) override;
  void OnPrinterUnknownToCloud(Printer* printer) override;
  void OnRateLimited() override;
  bool CallsHeld() const override { return m_refusal.CallsHeld(); }
  void OnEPrintDeleteFailed(const EPrintLeave& leave) override;
  void OnEPrintKeyKnown(const EPrintLeave& keys) override;
  std::string EPrintDeleteKeyOf(const std::string& printer_id) override;
  void OnEPrintLeft(const std::string& printer_id) override;
  bool IsStopping() const override { return m_stopping->load(); }
  bool PutApartIfAccountUnknown(const JournalEntry& entry) override;

  // Lookup by cloud printer id, ignoring letter case; Printer::Null() when none has it.
  boost::shared_ptr<Printer> GetPrinterFromID(const std::string& printer_id);

  // Read by tests and diagnostics (worker thread).
  const std::vector<boost::shared_ptr<Printer>>& Printers() const { return m_printers; }
  const std::vector<boost::shared_ptr<Printer>>& SurplusPrinters() const { return m_surplus_printers; }
  bool IsRegistering() const { return m_run.IsRegistering(); }
  bool IsPolling() const { return m_notifier_mode == NotifierMode::kPolling; }

  // Tasks (worker loop).
  void DoCheckJobForPrinter(const std::string& printer_id);
  void DoCheckJobForAll();
  void DoSwitchToPulling();
  void DoSwitchToXmpp();
  void DoHandleNetworkIPAddressChanged();
  // Removes the printer of that cloud id, not whatever printer bears its queue's name by then.
  void RemovePrinter(const std::string& printer_id);
  void DoHandlePrinterAdd();
  void DoUpdateEPrintSettingsFromCloud();
  void DoCheckAndUpdateEPrintSettings();
  void DoRetireSurplusPrinters();
  void DoCheckPushRefusal(unsigned epoch);
  // Hands the journal's jobs of printers that no road serves (their queues left CUPS, the cloud lists
  // them no more) to a printer that is served, which settles them; with none served, to the keeper.
  void DoSettleJobsOfPrintersGone();
  // The keeper's look at the jobs it settles, on its own timer; it goes once they are all settled.
  void DoWatchKeptJobs();

 private:
  // Which notifier runs. Every switch moves to a new epoch; a switch asked for in an earlier epoch
  // (a delayed one, or one from a push client that has since been replaced) is stale and ignored.
  enum class NotifierMode { kNone, kPush, kPolling };
  void PostSwitch(NotifierMode target, int delay_ms);
  void DoSwitchIfCurrent(NotifierMode target, unsigned epoch);

  // The queues served by the printers the cloud lists, each taken (made, or kept in step).
  std::vector<std::string> AdoptListedPrinters(const CloudPrintHelper::PrinterList& printers);
  boost::shared_ptr<Printer> InitForPrinter(const CloudPrinterInfo& cloud_printer, const std::string& queue);
  void AddSurplusPrinter(const CloudPrinterInfo& cloud_printer, const std::string& queue);
  boost::shared_ptr<Printer> MakePrinterFor(const CloudPrinterInfo& cloud_printer, const std::string& queue);
  // The served printers that the last list lacks: kept, their jobs fetched, or retired once missing
  // long enough (PrinterRoster). Answers the queues of the printers kept.
  std::vector<std::string> NoteMissingPrinters();
  void ServeOwnPrinters();
  // The journal's rows of no known account whose printer is proven this account's become its own.
  void ClaimRows();
  // The served printer of that queue; null when none.
  boost::shared_ptr<Printer> ServerOf(const std::string& queue) const;
  // A printer of queue was deleted or retired: while no other serves the queue, it is registered again.
  void RegisterIfUnserved(const std::string& queue);
  // Moves a served printer to the surplus ones: it prints what it has queued, then is deleted.
  void RetireToSurplus(const boost::shared_ptr<Printer>& printer);
  void ScheduleSurplusCheck();
  // This proxy's printers as the cloud lists them; the service's result code.
  int ListOwnPrinters(boost::shared_ptr<CloudPrintHelper::PrinterList>& printers);
  void RetireUnknownPrinter(const boost::shared_ptr<Printer>& printer);
  void SignOut();
  void DropPrinter(Printer* printer);
  // Registers a queue; false when that failed.
  bool DoRegisterPritner(const PrinterBasicInfo& local_printer);
  void EndRegistration(bool list_had);
  void SetPrinterCountByLocalPrinters();
  // now: started at once, not from a task of its own.
  void AddAndStartPrinter(const boost::shared_ptr<Printer>& printer, bool now = false);
  void PostStart(const boost::shared_ptr<Printer>& printer);
  void CheckJobsOf(const boost::shared_ptr<Printer>& printer);
  // The keeper of the jobs of gone printers while no printer is served: made when first needed.
  const boost::shared_ptr<Printer>& Keeper();
  boost::shared_ptr<Printer> MakeKeeper(const CloudProxyInfo& account, Printer::Delegate* delegate,
                                        JobJournal* journal);
  // True once the journal holds the rows of this account alone.
  bool KeepAccountRowsApart();

  Client* m_client;
  ProxyOptions m_options;
  std::unique_ptr<ServiceJobNotifier> m_pulling_notifier;
  std::unique_ptr<ServiceJobNotifier> m_xmpp_notifier;
  std::unique_ptr<PrintSystem::PrintServerWatcher> m_print_server_watcher;
  std::unique_ptr<PrintSystem> m_print_system;
  std::vector<boost::shared_ptr<Printer>> m_printers;
  // Cloud printers of this proxy that repeat the name of one in m_printers, and those retired: they
  // print what they have queued, and are deleted once PrinterRoster allows it.
  std::vector<boost::shared_ptr<Printer>> m_surplus_printers;
  // Settles the journal's jobs of gone printers while no printer is served (no queue, no cloud
  // record of its own): the print system is asked for each job by itself.
  boost::shared_ptr<Printer> m_keeper;
  bool m_keeper_watch_posted = false;
  bool m_surplus_check_posted;
  CloudProxyInfo m_proxy_info;
  NotifierMode m_notifier_mode;
  std::atomic<unsigned> m_notifier_epoch;
  std::atomic<bool> m_token_refused;
  // The jobs of this proxy taken by any backend for this account, on disk; shared by the printers.
  std::unique_ptr<JobJournal> m_journal;
  std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
  // Made by Startup.
  std::unique_ptr<AccountJournals> m_accounts;
  std::unique_ptr<PrintersFile> m_printers_file;
  std::unique_ptr<PrinterRoster> m_roster;
  RefusalConfirmation m_refusal;
  UnknownPrinterConfirmation m_unknown;
  RegistrationRun m_run;
  StartUpBatches m_startup;
  PreviousAccountKeeper m_previous;
  // Printers (ids in lower case) whose job check a push has queued and that has not run yet.
  std::mutex m_checks_queued_lock;
  std::set<std::string> m_checks_queued;
  // Set by Startup on the worker thread, read by the entries that other threads call.
  std::atomic<base::MessageLoop*> m_main_loop;
  // Sorting the journal's rows by account is tried again on this back-off until it completes.
  RetryBackoff m_apart_backoff;
  bool m_apart_retry_posted = false;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PROXYBACKEND_H

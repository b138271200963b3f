#include "proxy/ProxyBackend.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include <json/value.h>

#include "base/LogText.h"
#include "base/Assert.h"
#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"
#include "service/ServiceProxy.h"
#include "service/ServiceResult.h"

namespace aio {

namespace {

// The keeper's printer id in the journal: no cloud printer has it, so a start hands its rows over
// like those of any printer gone.
const char* const kKeeperId = "(printers gone)";

// The first network error of the push client in this process switches to polling after a delay,
// every later one (in this or a later backend) at once.
std::atomic<bool> g_first_network_error{true};

const char kEPrintRefreshTaskName[] = "ProxyBackend::DoUpdateEPrintSettingsFromCloud";

}  // namespace

ProxyBackend::ProxyBackend(Client* client, const ProxyOptions& options)
    : m_client(client),
      m_options(options),
      m_surplus_check_posted(false),
      m_notifier_mode(NotifierMode::kNone),
      m_notifier_epoch(0),
      m_token_refused(false),
      m_refusal(m_main_loop, options,
                {[this](boost::shared_ptr<CloudPrintHelper::PrinterList>& printers) {
                   return ListOwnPrinters(printers);
                 },
                 [this]() { return m_token_refused.load(); },
                 [this]() { return m_notifier_mode == NotifierMode::kNone; }, [this]() { SignOut(); },
                 [this]() { DoCheckJobForAll(); }}),
      m_unknown(m_main_loop, options,
                {[this](const std::string& id) { return GetPrinterFromID(id); },
                 [this](boost::shared_ptr<CloudPrintHelper::PrinterList>& printers) {
                   return CallsHeld() ? SERVICE_ERROR_FAILED : ListOwnPrinters(printers);
                 },
                 [this]() { return m_token_refused || IsStopping(); },
                 [this](int result) {
                   if (CloudPrintHelper::IsInvalidTokenResult(result)) OnInvalidToken();
                   if (result == SERVICE_ERROR_RATE_LIMITED) OnRateLimited();
                 },
                 [this](const boost::shared_ptr<Printer>& printer) { RetireUnknownPrinter(printer); }}),
      m_run(m_main_loop, options,
            {[this]() { return m_print_system && !m_token_refused; }, [this]() { return m_token_refused.load(); },
             [this]() { return IsStopping(); },
             [this](std::vector<PrinterBasicInfo>& printers) { m_print_system->EnumeratePrinters(printers); },
             [this]() {
               CloudPrintHelper::ListPrinters(this, m_proxy_info.service_url, m_proxy_info.print_token,
                                              m_proxy_info.proxy_id);
             },
             [this](const CloudPrintHelper::PrinterList& printers) { return AdoptListedPrinters(printers); },
             [this](const PrinterBasicInfo& queue) { return DoRegisterPritner(queue); },
             [this](bool list_had) { EndRegistration(list_had); }}),
      m_startup(m_main_loop, options,
                {[this]() { return m_run.IsRegistering(); }, [this]() { return m_token_refused || IsStopping(); }}),
      m_previous(m_main_loop, options, m_stopping,
                 [this](const CloudProxyInfo& account, Printer::Delegate* delegate, JobJournal* journal) {
                   return MakeKeeper(account, delegate, journal);
                 }),
      m_main_loop(NULL),
      m_apart_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms) {
  m_source = ERROR_SOURCE_PROXY_BACKEND;
  SKY_ASSERT(client != NULL);
  net::NetworkChangeNotifier::Create();
  net::NetworkChangeNotifier::AddIPAddressObserver(this);
}

ProxyBackend::~ProxyBackend() {
  net::NetworkChangeNotifier::RemoveIPAddressObserver(this);
  Shutdown();
  SKY_LOG(debug) << "Proxy backend was released";
  m_print_server_watcher.reset();
  m_print_system.reset();
  m_xmpp_notifier.reset();
  m_pulling_notifier.reset();
}

bool ProxyBackend::Startup(const CloudProxyInfo& info) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  m_client->OnRegistrationStatusChanged(-1);
  m_main_loop = base::MessageLoop::Current();
  SKY_ASSERT(m_main_loop != NULL);
  m_proxy_info = info;
  if (!info.IsValid()) return false;

  std::filesystem::path folder =
      m_options.journal_folder.empty() ? JobJournal::DefaultFolder() : std::filesystem::path(m_options.journal_folder);
  if (folder.empty()) SKY_LOG(error) << "No folder for the job journal: jobs are remembered in memory only";
  m_journal.reset(new JobJournal(folder.empty() ? folder : JobJournal::FileFor(folder, info.proxy_id),
                                 m_options.journal_max_entries));
  m_journal->SetStopFlag(m_stopping);
  if (!m_journal->Load() && !m_journal->Loaded()) {
    SKY_LOG(error) << "The job journal cannot be read now; the printers take no job until it can";
  }
  m_accounts.reset(new AccountJournals(folder, info.proxy_id, info.user_id, m_options, m_stopping));
  KeepAccountRowsApart();
  m_printers_file.reset(new PrintersFile(
      m_main_loop, m_options,
      folder.empty() ? folder : JobJournal::FileFor(folder, info.proxy_id).replace_extension(".printers"),
      AccountJournals::KeyOf(info.user_id),
      {[this]() { return IsStopping(); }, [this]() { return m_token_refused.load(); }}));
  m_printers_file->Load();
  m_roster.reset(new PrinterRoster(*m_printers_file, m_options));

  m_print_system.reset(m_options.create_print_system ? m_options.create_print_system()
                                                     : PrintSystem::CreateInstance());
  m_print_system->SetStopFlag(m_stopping);
  m_print_system->Init();
  if (!folder.empty()) {
    std::filesystem::path state = JobJournal::FileFor(folder, info.proxy_id);
    m_print_system->KeepStateIn(state.replace_extension(".cups-events"));
  }
  m_pulling_notifier.reset(
      ServiceJobNotifier::CreateNotifier(this, ServiceJobNotifier::JOB_NOTIFIER_PULLING, m_options));
  m_xmpp_notifier.reset(ServiceJobNotifier::CreateNotifier(this, ServiceJobNotifier::JOB_NOTIFIER_XMPP, m_options));
  m_notifier_mode = NotifierMode::kPush;
  m_xmpp_notifier->Start(info);
  m_print_server_watcher.reset(m_print_system->CreatePrintServerWatcher());
  m_print_server_watcher->StartWatching(this);
  ClaimRows();
  m_main_loop.load()->PostTask(base::Callback([this]() {
    m_run.Start();
    // Served before any list answer is taken, so they print also while lists fail; their starts
    // queue behind the run's list, whose end a first job check on a busy journal would hold up.
    ServeOwnPrinters();
  }));
  m_previous.Start(*m_accounts, m_proxy_info);
  // Removals that an earlier backend could not make are made now.
  m_printers_file->ResumeLeaves();
  return true;
}

void ProxyBackend::Shutdown() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  // Its notifiers live from Startup to the first Shutdown: a second one (the destructor's) is silent.
  const bool running = m_xmpp_notifier || m_pulling_notifier;
  m_stopping->store(true);
  if (m_print_server_watcher) m_print_server_watcher->StopWatching();
  std::vector<boost::shared_ptr<Printer>> printers;
  printers.swap(m_printers);
  printers.insert(printers.end(), m_surplus_printers.begin(), m_surplus_printers.end());
  m_surplus_printers.clear();
  if (m_keeper) printers.push_back(m_keeper);
  m_keeper.reset();
  for (const boost::shared_ptr<Printer>& printer : printers) printer->Stop();
  printers.clear();
  m_previous.Stop();
  if (m_xmpp_notifier) {
    m_xmpp_notifier->Stop();
    m_xmpp_notifier.reset();
  }
  if (m_pulling_notifier) {
    m_pulling_notifier->Stop();
    m_pulling_notifier.reset();
  }
  if (m_journal) m_journal->Flush();
  if (m_printers_file) m_printers_file->Flush();
  m_notifier_mode = NotifierMode::kNone;
  ++m_notifier_epoch;
  if (running) SKY_LOG(info) << "Proxy backend did shutdown";
}

// ---- Entries called by the watcher, the notifiers and the printers ----

void ProxyBackend::OnPrinterAdded() {
  if (base::MessageLoop* loop = m_main_loop) loop->PostTask(base::Bind(&ProxyBackend::DoHandlePrinterAdd, this));
}

void ProxyBackend::OnJobNotifiedForPrinter(const std::string& printer_id) {
  if (base::MessageLoop* loop = m_main_loop) {
    // A burst of pushes for one printer while its check still waits in the queue: one fetch, whatever
    // else is queued between them.
    {
      std::lock_guard<std::mutex> hold(m_checks_queued_lock);
      if (!m_checks_queued.insert(base::StringUtility::ToLower(printer_id)).second) return;
    }
    loop->PostTask(base::Bind(&ProxyBackend::DoCheckJobForPrinter, this, printer_id));
  }
}

void ProxyBackend::OnJobNotifiedForAll() {
  if (base::MessageLoop* loop = m_main_loop) loop->PostTask(base::Bind(&ProxyBackend::DoCheckJobForAll, this));
}

void ProxyBackend::OnInvalidToken() { m_refusal.OnRefused(); }

void ProxyBackend::OnRateLimited() { m_refusal.OnRateLimited(); }

int ProxyBackend::ListOwnPrinters(boost::shared_ptr<CloudPrintHelper::PrinterList>& printers) {
  return ServiceProxy::GetInstance().ListPrinters(m_proxy_info.service_url, m_proxy_info.print_token,
                                                   m_proxy_info.proxy_id, printers);
}

void ProxyBackend::SignOut() {
  if (m_token_refused.exchange(true)) return;
  m_client->OnInvalidToken();
}

void ProxyBackend::OnPushSignInRefused() {
  base::MessageLoop* loop = m_main_loop;
  if (loop == NULL) return;
  const unsigned epoch = m_notifier_epoch;
  loop->PostTask(base::Callback([this, epoch]() { DoCheckPushRefusal(epoch); }));
}

void ProxyBackend::DoCheckPushRefusal(unsigned epoch) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (m_token_refused || m_notifier_mode == NotifierMode::kNone) return;
  boost::shared_ptr<CloudPrintHelper::PrinterList> printers;
  const int result = ListOwnPrinters(printers);
  if (CloudPrintHelper::IsInvalidTokenResult(result)) {
    SKY_LOG(warning) << "The push service refused the sign-in, and so does the cloud print service";
    OnInvalidToken();
    return;
  }
  // Taken, rate limited or not answered: polling meets a refusal soon enough.
  if (result == SERVICE_OK) {
    SKY_LOG(warning) << "The push service refused the sign-in, but the cloud print service takes the token: "
                        "jobs are polled, and push is tried again later";
  } else {
    SKY_LOG(warning) << "The push service refused the sign-in, and the cloud print service "
                     << (result == SERVICE_ERROR_RATE_LIMITED ? "rate limits the requests" : "could not be asked")
                     << ": jobs are polled, and push is tried again later";
  }
  if (result == SERVICE_ERROR_RATE_LIMITED) OnRateLimited();
  DoSwitchIfCurrent(NotifierMode::kPolling, epoch);
}

void ProxyBackend::OnNetworkConnectionError() {
  bool first = true;
  const bool delayed = g_first_network_error.compare_exchange_strong(first, false);
  PostSwitch(NotifierMode::kPolling, delayed ? m_options.switch_to_pulling_delay_ms : 0);
}

void ProxyBackend::OnJobNotifierDurationStopped() { PostSwitch(NotifierMode::kPush, 0); }

void ProxyBackend::PostSwitch(NotifierMode target, int delay_ms) {
  base::MessageLoop* loop = m_main_loop;
  if (loop == NULL) return;
  // The epoch is taken now, on the notifier's thread: the switch is meant for the state that the
  // notifier reported from.
  const unsigned epoch = m_notifier_epoch;
  base::Callback task([this, target, epoch]() { DoSwitchIfCurrent(target, epoch); });
  if (delay_ms > 0) {
    loop->PostDelayedTask(task, delay_ms);
  } else {
    loop->PostTask(task);
  }
}

void ProxyBackend::DoSwitchIfCurrent(NotifierMode target, unsigned epoch) {
  if (epoch != m_notifier_epoch || m_notifier_mode == target || m_notifier_mode == NotifierMode::kNone) {
    SKY_LOG(debug) << "A notifier switch asked for before the last switch is ignored";
    return;
  }
  if (target == NotifierMode::kPolling) {
    DoSwitchToPulling();
  } else {
    DoSwitchToXmpp();
  }
}

void ProxyBackend::OnIPAddressChanged() {
  if (base::MessageLoop* loop = m_main_loop) {
    loop->PostTask(base::Bind(&ProxyBackend::DoHandleNetworkIPAddressChanged, this));
  }
}

void ProxyBackend::OnError(int, int) {}

void ProxyBackend::OnPrinterUnknownToCloud(Printer* printer) {
  boost::shared_ptr<Printer> known = GetPrinterFromID(printer->ID());
  if (!known || known.get() != printer || m_token_refused) return;
  m_unknown.OnUnknown(*printer);
}

// Confirmed: the printer is retired, its e-mail print registration goes with it (the one of the
// printer registered in its place follows), and a run registers its queue again while the queue
// qualifies. Its jobs in the journal are settled by a served printer, or by the keeper while none is
// served.
void ProxyBackend::RetireUnknownPrinter(const boost::shared_ptr<Printer>& printer) {
  const auto surplus = std::find(m_surplus_printers.begin(), m_surplus_printers.end(), printer);
  const bool served = std::find(m_printers.begin(), m_printers.end(), printer) != m_printers.end();
  if (surplus == m_surplus_printers.end() && !served) return;
  SKY_LOG(warning) << "Printer " << base::LogText(printer->Name()) << " (" << base::LogText(printer->ID())
                   << ") is no longer known to the cloud"
                   << (served ? "; its queue is registered again" : "");
  printer->Stop();
  printer->LeaveEPrintService();
  m_printers_file->Gone(printer->ID());
  m_roster->Forget(printer->ID());
  if (!served) {
    m_surplus_printers.erase(surplus);
  } else {
    DropPrinter(printer.get());
  }
  RegisterIfUnserved(printer->Name());
}

void ProxyBackend::RegisterIfUnserved(const std::string& queue) {
  if (!ServerOf(queue)) m_run.Request();
}

boost::shared_ptr<Printer> ProxyBackend::ServerOf(const std::string& queue) const {
  for (const boost::shared_ptr<Printer>& printer : m_printers) {
    if (base::StringUtility::EqualIgnoreCase(printer->Name(), queue)) return printer;
  }
  return Printer::Null();
}

void ProxyBackend::OnEPrintKeyKnown(const EPrintLeave& keys) { m_printers_file->KeyKnown(keys); }

std::string ProxyBackend::EPrintDeleteKeyOf(const std::string& printer_id) {
  return m_printers_file->DeleteKeyOf(printer_id);
}

void ProxyBackend::OnEPrintLeft(const std::string& printer_id) { m_printers_file->Left(printer_id); }

void ProxyBackend::OnEPrintDeleteFailed(const EPrintLeave& leave) { m_printers_file->DeleteFailed(leave); }

// The caller's task still holds the printer.
void ProxyBackend::DropPrinter(Printer* printer) {
  printer->Stop();
  m_printers.erase(std::remove_if(m_printers.begin(), m_printers.end(),
                                  [printer](const boost::shared_ptr<Printer>& p) { return p.get() == printer; }),
                   m_printers.end());
  OnEPrintSettingsChanged();
}

void ProxyBackend::OnPrinterShutdownNotify(Printer* printer, const std::string& name) {
  if (printer != NULL) {
    // Deleted from the cloud for good (its queue is gone): its entry has no use left.
    printer->Stop();
    m_printers_file->Gone(printer->ID());
    m_roster->Forget(printer->ID());
  }
  // A surplus printer is dropped by itself, never in place of the served printer of its name. The
  // caller's task still holds it.
  for (auto it = m_surplus_printers.begin(); it != m_surplus_printers.end(); ++it) {
    if (it->get() == printer) {
      m_surplus_printers.erase(it);
      return;
    }
  }
  if (printer == NULL) return;
  base::MessageLoop* loop = m_main_loop;
  if (loop == NULL) return;
  SKY_LOG(debug) << "Printer " << base::LogText(name) << " is removed shortly";
  loop->PostDelayedTask(base::Bind(&ProxyBackend::RemovePrinter, this, printer->ID()),
                        m_options.printer_remove_delay_ms);
}

// ---- Job routing ----

boost::shared_ptr<Printer> ProxyBackend::GetPrinterFromID(const std::string& printer_id) {
  for (const std::vector<boost::shared_ptr<Printer>>* list : {&m_printers, &m_surplus_printers}) {
    for (const boost::shared_ptr<Printer>& printer : *list) {
      if (base::StringUtility::EqualIgnoreCase(printer->ID(), printer_id)) return printer;
    }
  }
  return Printer::Null();
}

void ProxyBackend::DoCheckJobForPrinter(const std::string& printer_id) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  {
    std::lock_guard<std::mutex> hold(m_checks_queued_lock);
    m_checks_queued.erase(base::StringUtility::ToLower(printer_id));
  }
  if (m_token_refused) return;
  if (boost::shared_ptr<Printer> printer = GetPrinterFromID(printer_id)) CheckJobsOf(printer);
}

void ProxyBackend::CheckJobsOf(const boost::shared_ptr<Printer>& printer) {
  // A printer that has not started yet checks its jobs as soon as it has (and knows its queue).
  if (printer->StartRan()) printer->CheckForJobs();
}

void ProxyBackend::DoCheckJobForAll() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  // A copy: a printer's requests may end in a refused token, and nothing here may change the list
  // while it is walked.
  std::vector<boost::shared_ptr<Printer>> printers = m_printers;
  printers.insert(printers.end(), m_surplus_printers.begin(), m_surplus_printers.end());
  for (const boost::shared_ptr<Printer>& printer : printers) {
    if (m_token_refused) break;
    CheckJobsOf(printer);
  }
}

void ProxyBackend::RemovePrinter(const std::string& printer_id) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  SetPrinterCountByLocalPrinters();
  for (auto it = m_printers.begin(); it != m_printers.end(); ++it) {
    // A queue of the same name added back meanwhile has a printer of its own: it stays.
    if (base::StringUtility::EqualIgnoreCase((*it)->ID(), printer_id) && !(*it)->IsStarted()) {
      m_printers.erase(it);
      OnEPrintSettingsChanged();  // the user interface's list loses it
      DoSettleJobsOfPrintersGone();
      // A queue of that name added back meanwhile leaves CUPS's set of printer names as it was, so
      // the printer-set watch does not see it: a registration run does.
      m_run.Request();
      return;
    }
  }
}

// ---- Switching between push and polling ----

void ProxyBackend::DoSwitchToPulling() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_xmpp_notifier || !m_pulling_notifier || m_token_refused) return;
  if (m_run.HasFailedQueues()) OnPrinterAdded();
  SKY_LOG(info) << "xmpp notification failed, so we switch to pulling notification";
  // Stop joins the push client's thread, and the epoch moves on before the polling thread starts:
  // what the old notifier asked for is stale, what the new one asks for is not.
  m_xmpp_notifier->Stop();
  m_notifier_mode = NotifierMode::kPolling;
  ++m_notifier_epoch;
  m_pulling_notifier->Start(m_proxy_info);
}

void ProxyBackend::DoSwitchToXmpp() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_xmpp_notifier || !m_pulling_notifier || m_token_refused) return;
  SKY_LOG(info) << "pulling notifier has completed for a duration, then we switch to xmpp notification for a try";
  m_pulling_notifier->Stop();
  m_notifier_mode = NotifierMode::kPush;
  ++m_notifier_epoch;
  m_xmpp_notifier->Start(m_proxy_info);
}

void ProxyBackend::DoHandleNetworkIPAddressChanged() {
  if (m_run.HasFailedQueues()) OnPrinterAdded();
}

// ---- Registration ----

void ProxyBackend::OnCloudPrintersNotified(bool ok,
                                           const boost::shared_ptr<CloudPrintHelper::PrinterList>& printers) {
  m_run.OnListed(ok, printers);
}

// What PrinterRoster rules, carried out on the printers: the served ones the answer lacks first, then
// each listed one.
std::vector<std::string> ProxyBackend::AdoptListedPrinters(const CloudPrintHelper::PrinterList& printers) {
  m_roster->Listed(printers);
  std::vector<std::string> queues = NoteMissingPrinters();
  for (const boost::shared_ptr<CloudPrinterInfo>& cloud_printer : printers) {
    if (!cloud_printer) continue;
    if (m_roster->IsOthers(cloud_printer->id)) {
      SKY_LOG(warning) << "Cloud printer " << base::LogText(cloud_printer->id)
                       << " is listed, but this connector keeps it for another account; it is left alone";
      continue;
    }
    // A printer made from the list sends what changed on its queue while the connector was down
    // when it starts.
    if (boost::shared_ptr<Printer> served = InitForPrinter(*cloud_printer, m_roster->QueueOf(*cloud_printer))) {
      queues.push_back(served->Name());
    }
  }
  ClaimRows();
  // Surplus printers proven by this answer may be deleted now.
  if (!m_surplus_printers.empty()) ScheduleSurplusCheck();
  return queues;
}

void ProxyBackend::ClaimRows() {
  if (!m_journal) return;
  m_accounts->ClaimRowsOf([this](const std::string& printer_id) { return m_roster->IsOwn(printer_id); }, *m_journal);
}

// The printers this connector registered for the account, known from the printers file, are served
// from the start, before any list: their jobs are fetched and printed also while lists fail. Each
// compares its queue with the cloud's record once a list gives it.
void ProxyBackend::ServeOwnPrinters() {
  for (const auto& kept : m_printers_file->Kept()) {
    if (GetPrinterFromID(kept.first)) continue;
    CloudPrinterInfo record;
    record.id = kept.first;
    record.name = kept.second;
    record.proxy_id = m_proxy_info.proxy_id;
    if (ServerOf(kept.second)) {
      // Two entries for one queue: both are this connector's own, the later one is surplus.
      AddSurplusPrinter(record, kept.second);
      continue;
    }
    boost::shared_ptr<Printer> printer = MakePrinterFor(record, kept.second);
    printer->AwaitCloudRecord();
    AddAndStartPrinter(printer);
  }
}

// A listed printer not served yet serves its queue while no printer does; else it is a surplus one
// (PrinterRoster says when it may be deleted). A surplus one listed while its queue has lost its
// printer serves the queue again. Answers the printer that serves the listed one's queue now, null
// when none of the listed one's own.
boost::shared_ptr<Printer> ProxyBackend::InitForPrinter(const CloudPrinterInfo& cloud_printer, const std::string& queue) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (boost::shared_ptr<Printer> known = GetPrinterFromID(cloud_printer.id)) {
    const bool surplus = std::find(m_surplus_printers.begin(), m_surplus_printers.end(), known) != m_surplus_printers.end();
    if (!surplus) {
      known->CloudRecordListed(cloud_printer);
      return known;
    }
    if (m_roster->IsRetired(known->ID()) || ServerOf(known->Name()) || !known->IsStarted()) return Printer::Null();
    SKY_LOG(warning) << "Cloud printer " << base::LogText(known->ID()) << " of " << base::LogText(known->Name())
                     << " serves its queue again: the queue has no other printer";
    m_surplus_printers.erase(std::remove(m_surplus_printers.begin(), m_surplus_printers.end(), known),
                             m_surplus_printers.end());
    // Made afresh: a surplus printer took no part in e-mail print and sent nothing of its queue.
    known->Stop();
  }
  if (ServerOf(queue)) {
    AddSurplusPrinter(cloud_printer, queue);
    return Printer::Null();
  }
  SKY_LOG(debug) << "Initialize printer instance directly from cloud. Name : " << base::LogText(cloud_printer.name);
  boost::shared_ptr<Printer> printer = MakePrinterFor(cloud_printer, queue);
  AddAndStartPrinter(printer);
  return printer;
}

boost::shared_ptr<Printer> ProxyBackend::MakePrinterFor(const CloudPrinterInfo& cloud_printer, const std::string& queue) {
  boost::shared_ptr<Printer> printer(new Printer(m_proxy_info, this, m_print_system.get(), this, m_options));
  printer->SetCloudPrinter(cloud_printer);
  if (queue != cloud_printer.name) {
    SKY_LOG(warning) << "Cloud printer " << base::LogText(cloud_printer.id) << " is named " << base::LogText(cloud_printer.name)
                     << " at the cloud; it serves queue " << base::LogText(queue) << ", whose name it is given back";
  }
  // Its queue by name from the start: a record the cloud lists later may bear another name.
  PrinterBasicInfo local;
  local.printer_name = queue;
  printer->SetLocalPrinter(local);
  return printer;
}

void ProxyBackend::AddSurplusPrinter(const CloudPrinterInfo& cloud_printer, const std::string& queue) {
  SKY_LOG(warning) << "Cloud printer " << base::LogText(cloud_printer.id) << " repeats the name " << base::LogText(queue)
                   << "; its queued jobs are printed, and it is deleted once it is proven this connector's";
  boost::shared_ptr<Printer> printer = MakePrinterFor(cloud_printer, queue);
  printer->SetDraining(true);
  printer->SetJournal(m_journal.get());
  printer->SetStopFlag(m_stopping);
  m_surplus_printers.push_back(printer);
  boost::weak_ptr<Printer> weak = printer;
  m_main_loop.load()->PostTask(base::Callback([this, weak]() {
    boost::shared_ptr<Printer> alive = weak.lock();
    if (!alive || m_token_refused) return;
    alive->Start();
    if (alive->IsStarted()) alive->CheckForJobs();
  }));
  ScheduleSurplusCheck();
}

void ProxyBackend::ScheduleSurplusCheck() {
  if (m_surplus_check_posted) return;
  m_surplus_check_posted = true;
  m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoRetireSurplusPrinters, this),
                                      m_options.surplus_printer_check_ms);
}

void ProxyBackend::RetireToSurplus(const boost::shared_ptr<Printer>& printer) {
  m_roster->Retired(printer->ID());
  m_printers.erase(std::remove(m_printers.begin(), m_printers.end(), printer), m_printers.end());
  printer->SetDraining(true);
  m_surplus_printers.push_back(printer);
  OnEPrintSettingsChanged();
  ScheduleSurplusCheck();
}

void ProxyBackend::DoRetireSurplusPrinters() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  m_surplus_check_posted = false;
  const std::vector<boost::shared_ptr<Printer>> surplus = m_surplus_printers;
  bool pending = false;
  for (const boost::shared_ptr<Printer>& printer : surplus) {
    if (m_token_refused) return;
    // Not started: it is being deleted because its queue is gone. Not proven this connector's: the
    // next list may prove it.
    if (!printer->IsStarted() || !m_roster->MayDelete(printer->ID())) continue;
    pending = true;
    boost::shared_ptr<CloudPrintHelper::JobList> jobs;
    // Not while a job of it is watched or a report of it still waits for another try.
    if (printer->HasUnsettledJobs() ||
        !CloudPrintHelper::GetAvailableJobs(printer.get(), m_proxy_info.service_url, m_proxy_info.print_token,
                                            printer->ID(), "poll", jobs)) {
      continue;
    }
    if (!jobs->empty()) {
      printer->CheckForJobs();
      continue;
    }
    if (!printer->DeleteFromCloud()) continue;
    m_printers_file->Gone(printer->ID());
    m_roster->Forget(printer->ID());
    SKY_LOG(info) << "Surplus cloud printer " << base::LogText(printer->ID()) << " of " << base::LogText(printer->Name())
                  << " has no job left and was deleted";
    printer->Stop();
    m_surplus_printers.erase(std::remove(m_surplus_printers.begin(), m_surplus_printers.end(), printer),
                             m_surplus_printers.end());
    RegisterIfUnserved(printer->Name());
  }
  // An idle connector does not wake for surplus printers that only a later list can prove.
  if (pending && !m_surplus_printers.empty()) ScheduleSurplusCheck();
}

std::vector<std::string> ProxyBackend::NoteMissingPrinters() {
  std::vector<std::string> kept;
  const std::vector<boost::shared_ptr<Printer>> served = m_printers;
  for (const boost::shared_ptr<Printer>& printer : served) {
    const bool retire = m_roster->MissingTooLong(printer->ID());
    if (m_roster->IsListed(printer->ID())) continue;
    // One whose queue is gone has been deleted by itself and is waiting for its removal.
    if (printer->StartRan() && !printer->IsStarted()) {
      DropPrinter(printer.get());
      continue;
    }
    const std::string name = printer->Name();
    if (retire) {
      SKY_LOG(warning) << "Printer " << base::LogText(name)
                       << " has been missing from the cloud's lists for a while; its queue is registered "
                          "again, and the printer is deleted once its jobs are printed";
      RetireToSurplus(printer);
      continue;
    }
    SKY_LOG(info) << "Printer " << base::LogText(name)
                  << " is missing from the cloud's list; it is kept, and its jobs are fetched";
    kept.push_back(name);
    // One not started yet checks its jobs once it has.
    if (!printer->StartRan()) continue;
    boost::weak_ptr<Printer> weak = printer;
    m_main_loop.load()->PostTask(base::Callback([this, weak]() {
      if (boost::shared_ptr<Printer> alive = weak.lock()) {
        if (!m_token_refused) CheckJobsOf(alive);
      }
    }));
  }
  return kept;
}

void ProxyBackend::AddAndStartPrinter(const boost::shared_ptr<Printer>& printer, bool now) {
  printer->SetJournal(m_journal.get());
  printer->SetStopFlag(m_stopping);
  m_printers.push_back(printer);
  // The user interface lists the printer now, not only once its e-mail settings are known.
  OnEPrintSettingsChanged();
  if (now) {
    if (!m_token_refused) printer->Start();
    return;
  }
  PostStart(printer);
}

void ProxyBackend::PostStart(const boost::shared_ptr<Printer>& printer) {
  boost::weak_ptr<Printer> weak = printer;
  m_main_loop.load()->PostTask(base::Callback([this, weak]() {
    if (m_token_refused) return;
    if (boost::shared_ptr<Printer> alive = weak.lock()) alive->Start();
  }));
}

bool ProxyBackend::DoRegisterPritner(const PrinterBasicInfo& local_printer) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  const std::string& name = local_printer.printer_name;
  SKY_LOG(info) << "Try to register printer : " << name
                << " TSN: " << local_printer.OptionValue(kTavexServiceNumberTagName, "")
                << " PID: " << local_printer.OptionValue(kPrinterPIDTagName, "")
                << " ModelName: " << local_printer.OptionValue(kPrinterModelNameTagName, "");
  SKY_LOG(trace) << "Success set Cloud Printer Info. Start GetPrinterCapsAndDefaults";
  PrinterCapsAndDefaults caps;
  if (!m_print_system->GetPrinterCapsAndDefaults(name, caps)) {
    // Tried again with the run's back-off, not only at the next change of the printer set.
    SKY_LOG(warning) << "Failed to get capabilities and defaults for printer: " << name;
    return false;
  }
  CloudPrinterInfo cloud_printer =
      CloudPrintHelper::PackageCloudPrinter(m_proxy_info.proxy_id, std::string(), local_printer, caps);
  if (!CloudPrintHelper::RegisterPrinter(this, m_proxy_info.service_url, m_proxy_info.print_token, cloud_printer)) {
    SKY_LOG(warning) << "Failed to register printer : " << name;
    return false;
  }
  SKY_LOG(info) << "Succeed to register printer : " << name;
  m_printers_file->Registered({cloud_printer.id, name, local_printer.OptionValue(kQuenDeleteKeyTagName, "")});
  boost::shared_ptr<Printer> printer(new Printer(m_proxy_info, this, m_print_system.get(), this, m_options));
  printer->SetLocalPrinter(local_printer);
  printer->SetCloudPrinter(cloud_printer);
  // Started here, before any push for it is handled: it takes jobs at once, and its heavier start-up
  // work waits for a batch, so that the run keeps its pace.
  printer->DeferStartUpWork();
  AddAndStartPrinter(printer, true);
  m_startup.Add(printer);
  return true;
}

void ProxyBackend::EndRegistration(bool list_had) {
  SetPrinterCountByLocalPrinters();
  SKY_LOG(debug) << "End registration process.";
  m_startup.RunEnded();
  // The cloud's list was had: the journal's jobs of printers it no longer holds are settled once the
  // printers made for it have started.
  if (list_had) m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::DoSettleJobsOfPrintersGone, this));
}

// Who owns a gone printer's rows: the first printer served takes them over and settles them as its
// own; while none is served, the keeper does, on its own timer, until they are settled (a printer
// served later leaves them to it). The hand-over is not waited for on disk: a start hands the rows
// over again.
void ProxyBackend::DoSettleJobsOfPrintersGone() {
  if (!m_journal || !m_journal->Loaded() || m_token_refused || IsStopping()) return;
  // Rows of another account are never handed to this one's printers.
  if (!KeepAccountRowsApart()) return;
  // Put apart only now (the journal could not be had at the start): the account before is settled too.
  m_previous.Start(*m_accounts, m_proxy_info);
  boost::shared_ptr<Printer> heir;
  for (const boost::shared_ptr<Printer>& printer : m_printers) {
    if (printer->IsStarted() && !printer->Stopping()) {
      heir = printer;
      break;
    }
  }
  std::set<std::string> gone;
  for (const JournalEntry& entry : m_journal->Entries()) {
    if (!GetPrinterFromID(entry.printer_id) && !(m_keeper && entry.printer_id == m_keeper->ID())) {
      gone.insert(entry.printer_id);
    }
  }
  if (gone.empty()) return;
  if (!heir) heir = Keeper();
  for (const std::string& printer_id : gone) heir->Road().TakeOver(printer_id);
  if (heir == m_keeper && !m_keeper_watch_posted) {
    m_keeper_watch_posted = true;
    m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoWatchKeptJobs, this), m_options.kept_jobs_watch_ms);
  }
}

bool ProxyBackend::KeepAccountRowsApart() {
  const bool apart = m_accounts->KeepApart(m_journal.get());
  if (apart && !m_accounts->RowsWaitApart()) {
    m_apart_backoff.Reset();
    return true;
  }
  // Tried again on the back-off, not only at the next run's end.
  if (!m_apart_retry_posted && m_journal && m_journal->Loaded() && !m_token_refused && !IsStopping()) {
    m_apart_retry_posted = true;
    m_main_loop.load()->PostDelayedTask(base::Callback([this]() {
                                          m_apart_retry_posted = false;
                                          DoSettleJobsOfPrintersGone();
                                        }),
                                        m_apart_backoff.Take());
  }
  return apart;
}

bool ProxyBackend::PutApartIfAccountUnknown(const JournalEntry& entry) {
  return m_accounts && m_journal && m_accounts->PutApartIfAccountUnknown(entry, *m_journal);
}

boost::shared_ptr<Printer> ProxyBackend::MakeKeeper(const CloudProxyInfo& account, Printer::Delegate* delegate,
                                                    JobJournal* journal) {
  boost::shared_ptr<Printer> keeper(new Printer(account, delegate, m_print_system.get(), this, m_options));
  CloudPrinterInfo record;
  record.id = kKeeperId;
  keeper->SetCloudPrinter(record);
  keeper->SetDraining(true);
  keeper->SetJournal(journal);
  keeper->SetStopFlag(m_stopping);
  keeper->Road().WatchWithoutQueue();
  return keeper;
}

const boost::shared_ptr<Printer>& ProxyBackend::Keeper() {
  if (!m_keeper) m_keeper = MakeKeeper(m_proxy_info, this, m_journal.get());
  return m_keeper;
}

void ProxyBackend::DoWatchKeptJobs() {
  m_keeper_watch_posted = false;
  if (!m_keeper || IsStopping() || m_token_refused) return;
  m_keeper->Road().WatchJobs();
  if (!m_keeper->HasUnsettledJobs()) {
    SKY_LOG(info) << "The jobs of the printers gone are settled";
    m_keeper.reset();
    return;
  }
  m_keeper_watch_posted = true;
  m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoWatchKeptJobs, this), m_options.kept_jobs_watch_ms);
}

void ProxyBackend::SetPrinterCountByLocalPrinters() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_print_system) return;
  std::vector<PrinterBasicInfo> printers;
  m_print_system->EnumeratePrinters(printers);
  m_client->OnRegistrationStatusChanged(static_cast<int>(printers.size()));
}

void ProxyBackend::DoHandlePrinterAdd() {
  SKY_LOG(info) << "A new printer was detected. Try to start registration ...";
  m_run.Request();
}

// ---- E-mail print settings ----

void ProxyBackend::RaiseUpdateEPrintSettings() {
  base::MessageLoop* loop = m_main_loop;
  if (loop == NULL) return;
  loop->PostTask(base::Bind(&ProxyBackend::DoUpdateEPrintSettingsFromCloud, this), false, true, this,
                 kEPrintRefreshTaskName);
}

// The page asks for this at every refresh while no address shows: each printer's settings are asked
// for no more often than the interval, whatever the number of pages or refreshes.
void ProxyBackend::DoUpdateEPrintSettingsFromCloud() {
  const std::vector<boost::shared_ptr<Printer>> printers = m_printers;
  for (const boost::shared_ptr<Printer>& printer : printers) {
    if (IsStopping()) return;
    printer->UpdateEPrintSettingsIfOlderThan(m_options.eprint_refresh_interval_ms);
  }
}

void ProxyBackend::OnEPrintSettingsChanged() {
  if (base::MessageLoop* loop = m_main_loop) {
    // Changes of many printers at once (a registration run) make one update of the page's list.
    loop->PostTask(base::Bind(&ProxyBackend::DoCheckAndUpdateEPrintSettings, this), false, true, this,
                   "ProxyBackend::DoCheckAndUpdateEPrintSettings");
  }
}

void ProxyBackend::DoCheckAndUpdateEPrintSettings() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  EPrintSettings shown;
  std::vector<EPrintSettings> list;
  for (const boost::shared_ptr<Printer>& printer : m_printers) {
    EPrintSettings settings;
    printer->GetEPrintSettings(settings);
    list.push_back(settings);
    if (settings.enabled && (settings.is_default || !shown.enabled)) shown = settings;
  }
  m_client->OnUpdateEPrintSettings(shown);
  // Also when empty: the last printer gone must not stay listed.
  Json::Value printers(Json::arrayValue);
  for (const EPrintSettings& settings : list) {
    Json::Value entry(Json::objectValue);
    entry["PrinterName"] = settings.printer_name;
    entry["PrinterID"] = settings.printer_id;
    entry["EmailAddres"] = settings.email_address;
    printers.append(entry);
  }
  m_client->OnUpdatPrinterList(printers);
}

bool ProxyBackend::GetEPrintSettings(std::vector<EPrintSettings>& settings) {
  for (const boost::shared_ptr<Printer>& printer : m_printers) {
    EPrintSettings entry;
    printer->GetEPrintSettings(entry);
    settings.push_back(entry);
  }
  return !settings.empty();
}

}  // namespace aio

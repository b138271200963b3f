#include "proxy/ProxyBackend.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "base/LogText.h"
#include "base/Assert.h"
#include "base/AtomicFile.h"
#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"
#include "base/Utility.h"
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

// Refusals of the account signed in before end its settling only; they never sign this one out.
class ProxyBackend::PreviousAccountDelegate : public Printer::Delegate {
 public:
  explicit PreviousAccountDelegate(ProxyBackend& backend) : m_backend(backend) {}
  void OnEPrintSettingsChanged() override {}
  void OnPrinterShutdownNotify(Printer*, const std::string&) override {}
  void OnInvalidToken() override {
    if (!m_refused.exchange(true)) {
      SKY_LOG(warning) << "The account signed in before refuses its token; its jobs wait for its next sign-in";
    }
  }
  bool IsTokenRefused() const override { return m_refused; }
  bool IsStopping() const override { return m_backend.IsStopping(); }

 private:
  ProxyBackend& m_backend;
  std::atomic<bool> m_refused{false};
};

ProxyBackend::ProxyBackend(Client* client, const ProxyOptions& options)
    : m_client(client),
      m_options(options),
      m_surplus_check_posted(false),
      m_eprint_leave_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms),
      m_refusal_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms),
      m_unknown_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms),
      m_registering(false),
      m_register_again(false),
      m_list_answered(false),
      m_list_failed(false),
      m_retry_posted(false),
      m_retry_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms),
      m_notifier_mode(NotifierMode::kNone),
      m_notifier_epoch(0),
      m_token_refused(false),
      m_main_loop(NULL) {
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
  m_journal_folder = folder;
  KeepAccountRowsApart();
  if (!folder.empty()) {
    m_eprint_keys_file = JobJournal::FileFor(folder, info.proxy_id).replace_extension(".printers");
  }
  LoadEPrintKeys();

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
  m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::StartRegistration, this));
  StartSettlingPreviousAccount();
  // Removals that an earlier backend could not make are made now.
  for (const auto& entry : m_eprint_keys) {
    if (entry.second.leaving) {
      ScheduleEPrintLeaves();
      break;
    }
  }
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
  if (m_previous_keeper) printers.push_back(m_previous_keeper);
  m_previous_keeper.reset();
  for (const boost::shared_ptr<Printer>& printer : printers) printer->Stop();
  printers.clear();
  if (m_xmpp_notifier) {
    m_xmpp_notifier->Stop();
    m_xmpp_notifier.reset();
  }
  if (m_pulling_notifier) {
    m_pulling_notifier->Stop();
    m_pulling_notifier.reset();
  }
  if (m_journal) m_journal->Flush();
  if (m_previous_journal) m_previous_journal->Flush();
  if (m_eprint_keys_save_posted) SaveEPrintKeys();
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

// A call answered 401 or 403 is a failed call, tried again as any other: services answer so for
// quotas and rate limits too. Every printer's calls wait, and the cloud print service is asked for the
// printer list after the back-off's pause, again and again while it refuses: the user is signed out
// only when it refuses the token in several confirmations in a row over a while.
void ProxyBackend::OnInvalidToken() {
  if (m_token_refused) return;
  ++m_refusals;
  HoldCalls();
}

void ProxyBackend::OnRateLimited() { HoldCalls(); }

void ProxyBackend::HoldCalls() {
  base::MessageLoop* loop = m_main_loop;
  if (loop == NULL || m_token_refused) return;
  ++m_holds;
  m_calls_held = true;
  bool idle = false;
  if (!m_refusal_check_posted.compare_exchange_strong(idle, true)) return;
  loop->PostTask(base::Bind(&ProxyBackend::ScheduleRefusalCheck, this));
}

void ProxyBackend::ScheduleRefusalCheck() {
  const int delay_ms = m_refusal_backoff.Take();
  SKY_LOG(warning) << "A request was refused or rate limited; the cloud print service is asked again in " << delay_ms
                   << " ms, and the printers' requests wait until then";
  m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoConfirmRefusedToken, this), delay_ms);
}

void ProxyBackend::DoConfirmRefusedToken() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (m_token_refused || m_notifier_mode == NotifierMode::kNone) {
    m_refusal_check_posted = false;
    return;
  }
  boost::shared_ptr<CloudPrintHelper::PrinterList> printers;
  const int result = ListOwnPrinters(printers);
  if (CloudPrintHelper::IsInvalidTokenResult(result)) {
    const auto now = std::chrono::steady_clock::now();
    if (m_confirmed_refusals++ == 0) m_first_confirmed_refusal = now;
    if (m_confirmed_refusals >= m_options.refusal_confirmations &&
        now - m_first_confirmed_refusal >= std::chrono::milliseconds(m_options.refusal_min_ms)) {
      SKY_LOG(warning) << "The cloud print service refused the print token again";
      SignOut();
      return;
    }
    SKY_LOG(warning) << "The cloud print service refused the print token (" << m_confirmed_refusals
                     << " time(s) in a row); it is asked again before the user is signed out";
    ScheduleRefusalCheck();
    return;
  }
  if (result != SERVICE_OK) {
    // A rate limit, or no answer: nothing is known yet.
    ScheduleRefusalCheck();
    return;
  }
  SKY_LOG(warning) << "A request was refused or rate limited, but the cloud print service takes the print token: "
                      "the requests that failed are made again";
  m_confirmed_refusals = 0;
  m_calls_held = false;
  m_refusal_check_posted = false;
  // The pause doubles while the refusals go on (a rate limit), and starts afresh once a round passes
  // without one.
  const unsigned before = m_holds;
  DoCheckJobForAll();
  if (m_holds == before) m_refusal_backoff.Reset();
}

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
  if (CloudPrintHelper::IsInvalidTokenResult(ListOwnPrinters(printers))) {
    SKY_LOG(warning) << "The push service refused the sign-in, and so does the cloud print service";
    OnInvalidToken();
    return;
  }
  // Taken, or the cloud print service could not be asked: polling meets a refusal soon enough.
  SKY_LOG(warning) << "The push service refused the sign-in, but the cloud print service takes the token: "
                      "jobs are polled, and push is tried again later";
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

// The cloud's word that it has no such printer is taken only once its list confirms it, asked after
// the back-off's pause: a list that holds the printer makes the answer a failed call, and the printer
// is kept with its id and its e-mail print registration. So a cloud that answers so while it lists
// the printer makes no storm of retirements and registrations.
void ProxyBackend::OnPrinterUnknownToCloud(Printer* printer) {
  boost::shared_ptr<Printer> known = GetPrinterFromID(printer->ID());
  if (!known || known.get() != printer || m_token_refused) return;
  m_unknown_ids.insert(printer->ID());
  if (m_unknown_check_posted) return;
  m_unknown_check_posted = true;
  const int delay_ms = m_unknown_backoff.Take();
  SKY_LOG(warning) << "The cloud answered that it has no printer " << base::LogText(printer->Name()) << " ("
                   << base::LogText(printer->ID()) << "); its list is asked in " << delay_ms << " ms";
  m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoConfirmUnknownPrinters, this), delay_ms);
}

void ProxyBackend::DoConfirmUnknownPrinters() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  m_unknown_check_posted = false;
  if (m_token_refused || IsStopping() || m_unknown_ids.empty()) return;
  boost::shared_ptr<CloudPrintHelper::PrinterList> printers;
  const int result = CallsHeld() ? SERVICE_ERROR_FAILED : ListOwnPrinters(printers);
  if (result != SERVICE_OK) {
    if (CloudPrintHelper::IsInvalidTokenResult(result)) OnInvalidToken();
    if (result == SERVICE_ERROR_RATE_LIMITED) OnRateLimited();
    m_unknown_check_posted = true;
    m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoConfirmUnknownPrinters, this),
                                        m_unknown_backoff.Take());
    return;
  }
  std::set<std::string> ids;
  ids.swap(m_unknown_ids);
  for (const std::string& id : ids) {
    boost::shared_ptr<Printer> printer = GetPrinterFromID(id);
    if (!printer) continue;
    const bool listed = printers && std::any_of(printers->begin(), printers->end(),
                                                [&](const boost::shared_ptr<CloudPrinterInfo>& p) {
                                                  return p && base::StringUtility::EqualIgnoreCase(p->id, id);
                                                });
    if (listed) {
      SKY_LOG(warning) << "The cloud's list holds printer " << base::LogText(printer->Name())
                       << " after all; its answer counts as a failed call";
      printer->UnknownAnswerContradicted();
      continue;
    }
    m_unknown_backoff.Reset();
    RetireUnknownPrinter(printer);
  }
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
  if (!served) {
    m_surplus_printers.erase(surplus);
    return;
  }
  DropPrinter(printer.get());
  OnPrinterAdded();
}

// The queue and the e-mail print key of each printer are kept beside the journal (mode 0600), with
// the removals still to be made: a cloud printer whose name drifted is still matched to its queue by
// its id, a printer whose queue left CUPS while the connector was stopped or signed out has no queue
// to make its key from, and a removal outlives the backend that began it.
void ProxyBackend::LoadEPrintKeys() {
  if (m_eprint_keys_file.empty()) return;
  std::ifstream in(m_eprint_keys_file);
  if (!in) return;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
    SKY_LOG(error) << "The file of e-mail print keys " << m_eprint_keys_file.string() << " cannot be read: " << errors;
    return;
  }
  for (const std::string& id : root.getMemberNames()) {
    const Json::Value& entry = root[id];
    if (!entry.isObject() || !entry["delete_key"].isString() || !entry["name"].isString()) continue;
    EPrintKeys keys;
    keys.name = entry["name"].isString() ? entry["name"].asString() : std::string();
    keys.delete_key = entry["delete_key"].asString();
    keys.leaving = entry["leaving"].isBool() && entry["leaving"].asBool();
    m_eprint_keys[id] = keys;
  }
}

void ProxyBackend::SaveEPrintKeysSoon() {
  if (m_eprint_keys_file.empty() || m_eprint_keys_save_posted) return;
  m_eprint_keys_save_posted = true;
  m_main_loop.load()->PostTask(base::Callback([this]() { SaveEPrintKeys(); }));
}

void ProxyBackend::SaveEPrintKeys() {
  m_eprint_keys_save_posted = false;
  if (m_eprint_keys_file.empty()) return;
  Json::Value root(Json::objectValue);
  for (const auto& entry : m_eprint_keys) {
    Json::Value keys(Json::objectValue);
    keys["name"] = entry.second.name;
    keys["delete_key"] = entry.second.delete_key;
    keys["leaving"] = entry.second.leaving;
    root[entry.first] = keys;
  }
  if (const int error = base::WriteFileAtomically(m_eprint_keys_file, Json::FastWriter().write(root))) {
    SKY_LOG(error) << "The file of e-mail print keys " << m_eprint_keys_file.string() << " cannot be written (errno "
                   << error << ")";
  }
}

void ProxyBackend::OnEPrintKeyKnown(const EPrintLeave& keys) {
  if (keys.printer_id.empty() || keys.name.empty()) return;
  auto known = m_eprint_keys.find(keys.printer_id);
  if (known != m_eprint_keys.end() && known->second.delete_key == keys.delete_key && known->second.name == keys.name) {
    return;
  }
  EPrintKeys& entry = m_eprint_keys[keys.printer_id];
  entry.name = keys.name;
  entry.delete_key = keys.delete_key;
  SaveEPrintKeysSoon();
}

std::string ProxyBackend::EPrintDeleteKeyOf(const std::string& printer_id) {
  auto known = m_eprint_keys.find(printer_id);
  return known == m_eprint_keys.end() ? std::string() : known->second.delete_key;
}

void ProxyBackend::OnEPrintLeft(const std::string& printer_id) {
  if (m_eprint_keys.erase(printer_id) > 0) SaveEPrintKeysSoon();
}

void ProxyBackend::OnEPrintDeleteFailed(const EPrintLeave& leave) {
  if (leave.printer_id.empty() || leave.delete_key.empty()) return;
  EPrintKeys& entry = m_eprint_keys[leave.printer_id];
  if (!entry.leaving || entry.delete_key != leave.delete_key) {
    entry.name = leave.name;
    entry.delete_key = leave.delete_key;
    entry.leaving = true;
    SaveEPrintKeysSoon();
  }
  ScheduleEPrintLeaves();
}

void ProxyBackend::ScheduleEPrintLeaves() {
  if (m_eprint_leave_posted || m_token_refused || IsStopping()) return;
  m_eprint_leave_posted = true;
  const int delay_ms = m_eprint_leave_backoff.Take();
  SKY_LOG(warning) << "E-mail print registrations are removed again in " << delay_ms << " ms";
  m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoRetryEPrintLeaves, this), delay_ms);
}

// Each registration is removed again until the service has forgotten it: its delete succeeded, or
// the service answered that it has no such registration.
void ProxyBackend::DoRetryEPrintLeaves() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  m_eprint_leave_posted = false;
  const std::string url = m_options.eprint_service_url ? m_options.eprint_service_url() : std::string();
  bool left = false;
  bool pending = false;
  for (auto it = m_eprint_keys.begin(); it != m_eprint_keys.end();) {
    if (!it->second.leaving) {
      ++it;
      continue;
    }
    bool refused = false;
    if (!IsStopping() && !url.empty() &&
        (ServiceProxy::GetInstance().DeletePrinterFromEmailPrint(url, it->first, it->second.delete_key, &refused) ==
             SERVICE_OK ||
         refused)) {
      SKY_LOG(info) << "Printer " << base::LogText(it->second.name)
                    << " is no longer registered with the e-mail print service";
      it = m_eprint_keys.erase(it);
      left = true;
      continue;
    }
    pending = true;
    ++it;
  }
  if (left) SaveEPrintKeysSoon();
  if (!pending) {
    m_eprint_leave_backoff.Reset();
    return;
  }
  ScheduleEPrintLeaves();
}

// The caller's task still holds the printer.
void ProxyBackend::DropPrinter(Printer* printer) {
  printer->Stop();
  m_printers.erase(std::remove_if(m_printers.begin(), m_printers.end(),
                                  [printer](const boost::shared_ptr<Printer>& p) { return p.get() == printer; }),
                   m_printers.end());
  OnEPrintSettingsChanged();
}

void ProxyBackend::OnPrinterShutdownNotify(Printer* printer, const std::string& name) {
  if (printer != NULL) printer->Stop();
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
      if (m_registering) {
        m_register_again = true;
      } else {
        m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::StartRegistration, this));
      }
      return;
    }
  }
}

// ---- Switching between push and polling ----

void ProxyBackend::DoSwitchToPulling() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_xmpp_notifier || !m_pulling_notifier || m_token_refused) return;
  if (!m_failed_printers.empty()) OnPrinterAdded();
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
  if (!m_failed_printers.empty()) OnPrinterAdded();
}

// ---- Registration ----

void ProxyBackend::StartRegistration() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_print_system || m_token_refused) return;
  if (m_registering) {
    m_register_again = true;
    return;
  }
  SKY_LOG(debug) << "Start registration process...";
  m_registering = true;
  m_list_failed = false;
  m_failed_printers.clear();
  m_local_printers.clear();
  m_print_system->EnumeratePrinters(m_local_printers);
  m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::GetRegisteredPrinters, this));
}

void ProxyBackend::GetRegisteredPrinters() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  m_list_answered = false;
  try {
    CloudPrintHelper::ListPrinters(this, m_proxy_info.service_url, m_proxy_info.print_token, m_proxy_info.proxy_id);
  } catch (const std::exception& e) {
    SKY_LOG(error) << "Listing the cloud printers failed: " << e.what();
  } catch (...) {
    SKY_LOG(error) << "Listing the cloud printers failed";
  }
  if (!m_list_answered) {
    // A refused token (the client is switching the service off) or an exception: end the run, so
    // that later requests for a run are not swallowed by one that never finishes.
    if (!m_token_refused) m_list_failed = true;
    m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::EndRegistration, this));
  }
}

void ProxyBackend::OnCloudPrintersNotified(bool ok,
                                           const boost::shared_ptr<CloudPrintHelper::PrinterList>& printers) {
  m_list_answered = true;
  base::MessageLoop* loop = m_main_loop;
  if (!ok) {
    SKY_LOG(warning) << "Failed to get cloud printers";
    // EndRegistration repeats the run after a pause, not in a tight loop while the service cannot
    // be reached.
    m_list_failed = true;
    loop->PostTask(base::Bind(&ProxyBackend::EndRegistration, this));
    return;
  }
  if (printers) {
    NoteMissingPrinters(*printers);
    for (const boost::shared_ptr<CloudPrinterInfo>& cloud_printer : *printers) {
      if (!cloud_printer) continue;
      // A printer made from the list sends what changed on its queue while the connector was down
      // when it starts.
      const std::string queue = QueueOf(*cloud_printer);
      RemovePrinterFromLocalList(queue);
      InitForPrinter(*cloud_printer, queue);
    }
  }
  if (m_local_printers.empty() || IsStopping()) {
    loop->PostTask(base::Bind(&ProxyBackend::EndRegistration, this));
  } else {
    loop->PostTask(base::Bind(&ProxyBackend::RegisterPrinters, this, m_local_printers));
  }
}

bool ProxyBackend::RemovePrinterFromLocalList(const std::string& name) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  for (auto it = m_local_printers.begin(); it != m_local_printers.end(); ++it) {
    if (base::StringUtility::EqualIgnoreCase(it->printer_name, name)) {
      m_local_printers.erase(it);
      return true;
    }
  }
  return false;
}

// Two cloud printers of this proxy with one name (a register whose answer was lost and that was
// sent again leaves one behind): the first one met is served; every later one is a surplus printer.
// It prints the jobs it still has queued on the same local queue, and once the cloud has none left
// for it and none of them is still printing, it is deleted from the cloud. So no job waits on a
// printer that nobody serves, and the cloud ends with one printer per queue.
//
// A cloud printer is matched to its queue by its id where the id is known (a printer served, or one
// whose queue was kept), by its name otherwise: one whose name or fields drifted at the cloud is
// brought back in step with its queue rather than registered a second time, or taken for gone.
std::string ProxyBackend::QueueOf(const CloudPrinterInfo& cloud_printer) {
  if (boost::shared_ptr<Printer> known = GetPrinterFromID(cloud_printer.id)) return known->Name();
  const auto kept = m_eprint_keys.find(cloud_printer.id);
  if (kept != m_eprint_keys.end() && !kept->second.name.empty()) return kept->second.name;
  return cloud_printer.name;
}

boost::shared_ptr<Printer> ProxyBackend::InitForPrinter(const CloudPrinterInfo& cloud_printer, const std::string& queue) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (boost::shared_ptr<Printer> known = GetPrinterFromID(cloud_printer.id)) {
    known->CloudRecordListed(cloud_printer);
    return Printer::Null();
  }
  for (const boost::shared_ptr<Printer>& printer : m_printers) {
    if (base::StringUtility::EqualIgnoreCase(printer->Name(), queue)) {
      AddSurplusPrinter(cloud_printer, queue);
      return Printer::Null();
    }
  }
  SKY_LOG(debug) << "Initialize printer instance directly from cloud. Name : " << base::LogText(cloud_printer.name);
  AddAndStartPrinter(MakePrinterFor(cloud_printer, queue));
  return GetPrinterFromID(cloud_printer.id);
}

boost::shared_ptr<Printer> ProxyBackend::MakePrinterFor(const CloudPrinterInfo& cloud_printer, const std::string& queue) {
  boost::shared_ptr<Printer> printer(new Printer(m_proxy_info, this, m_print_system.get(), this, m_options));
  printer->SetCloudPrinter(cloud_printer);
  if (queue != cloud_printer.name) {
    SKY_LOG(warning) << "Cloud printer " << base::LogText(cloud_printer.id) << " is named " << base::LogText(cloud_printer.name)
                     << " at the cloud; it serves queue " << base::LogText(queue) << ", whose name it is given back";
    PrinterBasicInfo local;
    local.printer_name = queue;
    printer->SetLocalPrinter(local);
  }
  return printer;
}

void ProxyBackend::AddSurplusPrinter(const CloudPrinterInfo& cloud_printer, const std::string& queue) {
  SKY_LOG(warning) << "Cloud printer " << base::LogText(cloud_printer.id) << " repeats the name " << base::LogText(queue)
                   << "; its queued jobs are printed, then it is deleted";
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
  for (const boost::shared_ptr<Printer>& printer : surplus) {
    if (m_token_refused) return;
    // Not started: it is being deleted because its queue is gone.
    if (!printer->IsStarted()) continue;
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
    SKY_LOG(info) << "Surplus cloud printer " << base::LogText(printer->ID()) << " of " << base::LogText(printer->Name())
                  << " has no job left and was deleted";
    printer->Stop();
    m_surplus_printers.erase(std::remove(m_surplus_printers.begin(), m_surplus_printers.end(), printer),
                             m_surplus_printers.end());
  }
  if (!m_surplus_printers.empty()) ScheduleSurplusCheck();
}

void ProxyBackend::NoteMissingPrinters(const CloudPrintHelper::PrinterList& printers) {
  const std::vector<boost::shared_ptr<Printer>> served = m_printers;
  for (const boost::shared_ptr<Printer>& printer : served) {
    const bool listed =
        std::any_of(printers.begin(), printers.end(), [&](const boost::shared_ptr<CloudPrinterInfo>& p) {
          return p && base::StringUtility::EqualIgnoreCase(p->id, printer->ID());
        });
    if (listed) {
      printer->NoteListed();
      continue;
    }
    // One whose queue is gone has been deleted by itself and is waiting for its removal.
    if (!printer->IsStarted()) {
      DropPrinter(printer.get());
      continue;
    }
    const std::string name = printer->Name();
    if (printer->NoteMissing(m_options.printer_missing_lists, m_options.printer_missing_ms)) {
      SKY_LOG(warning) << "Printer " << base::LogText(name)
                       << " has been missing from the cloud's lists for a while; its queue is registered "
                          "again, and the printer is deleted once its jobs are printed";
      RetireToSurplus(printer);
      continue;
    }
    SKY_LOG(info) << "Printer " << base::LogText(name)
                  << " is missing from the cloud's list; it is kept, and its jobs are fetched";
    RemovePrinterFromLocalList(name);
    boost::weak_ptr<Printer> weak = printer;
    m_main_loop.load()->PostTask(base::Callback([this, weak]() {
      if (boost::shared_ptr<Printer> alive = weak.lock()) {
        if (!m_token_refused) CheckJobsOf(alive);
      }
    }));
  }
}

void ProxyBackend::AddAndStartPrinter(const boost::shared_ptr<Printer>& printer, bool start_after_run) {
  printer->SetJournal(m_journal.get());
  printer->SetStopFlag(m_stopping);
  m_printers.push_back(printer);
  // The user interface lists the printer now, not only once its e-mail settings are known.
  OnEPrintSettingsChanged();
  if (start_after_run) {
    m_start_after_run.push_back(printer);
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

void ProxyBackend::RegisterPrinters(const std::vector<PrinterBasicInfo>& printers) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  m_register_queue.assign(printers.begin(), printers.end());
  DoRegisterNext();
}

void ProxyBackend::DoRegisterNext() {
  // A refused token ends the run: it will not be taken for the next printer either. A sign-out
  // ends it too: nothing is registered for an account after it.
  if (m_register_queue.empty() || m_token_refused || IsStopping()) {
    m_register_queue.clear();
    EndRegistration();
    return;
  }
  const PrinterBasicInfo next = m_register_queue.front();
  m_register_queue.pop_front();
  DoRegisterPritner(next);
  m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::DoRegisterNext, this));
}

void ProxyBackend::DoRegisterPritner(const PrinterBasicInfo& local_printer) {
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
    m_failed_printers.push_back(local_printer);
    return;
  }
  CloudPrinterInfo cloud_printer =
      CloudPrintHelper::PackageCloudPrinter(m_proxy_info.proxy_id, std::string(), local_printer, caps);
  if (!CloudPrintHelper::RegisterPrinter(this, m_proxy_info.service_url, m_proxy_info.print_token, cloud_printer)) {
    SKY_LOG(warning) << "Failed to register printer : " << name;
    m_failed_printers.push_back(local_printer);
    return;
  }
  SKY_LOG(info) << "Succeed to register printer : " << name;
  boost::shared_ptr<Printer> printer(new Printer(m_proxy_info, this, m_print_system.get(), this, m_options));
  printer->SetLocalPrinter(local_printer);
  printer->SetCloudPrinter(cloud_printer);
  // Started once the run has registered the rest: the run's registrations come first, and only the
  // jobs of the printers served already run between two of them.
  AddAndStartPrinter(printer, true);
}

void ProxyBackend::EndRegistration() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  SetPrinterCountByLocalPrinters();
  SKY_LOG(debug) << "End registration process.";
  m_registering = false;
  std::vector<boost::shared_ptr<Printer>> starts;
  starts.swap(m_start_after_run);
  for (const boost::shared_ptr<Printer>& printer : starts) PostStart(printer);
  if (m_register_again) {
    m_register_again = false;
    m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::StartRegistration, this));
  } else if (m_list_failed || !m_failed_printers.empty()) {
    ScheduleRegistrationRetry();
  } else {
    m_retry_backoff.Reset();
  }
  // The cloud's list was had: the journal's jobs of printers it no longer holds are settled once the
  // printers made for it have started.
  if (!m_list_failed) m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::DoSettleJobsOfPrintersGone, this));
  // Push brings nothing for a printer deleted at the cloud: the list is looked at again later.
  const unsigned generation = ++m_periodic_generation;
  m_main_loop.load()->PostDelayedTask(base::Callback([this, generation]() { DoPeriodicRegistration(generation); }),
                                      m_options.registration_check_interval_ms);
}

void ProxyBackend::DoPeriodicRegistration(unsigned generation) {
  if (generation != m_periodic_generation || m_registering || m_token_refused) return;
  StartRegistration();
}

// A run that failed is repeated on the backend's own timer, with a pause that doubles up to a
// bound, rather than waiting for a printer change or a switch to polling that may never come.
void ProxyBackend::ScheduleRegistrationRetry() {
  if (m_retry_posted || m_token_refused) return;
  m_retry_posted = true;
  const int delay_ms = m_retry_backoff.Take();
  SKY_LOG(info) << "Registration is tried again in " << delay_ms << " ms";
  m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoRetryRegistration, this), delay_ms);
}

void ProxyBackend::DoRetryRegistration() {
  m_retry_posted = false;
  if (m_registering) {
    m_register_again = true;
  } else {
    StartRegistration();
  }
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
  StartSettlingPreviousAccount();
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

namespace {

// An account's mark in file names: a digest, so that its address is not written to the folder.
std::string AccountKey(const std::string& user_id) {
  std::string lower(user_id);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base::Utility::Md5Generate(lower);
}

// Moves every row of from into to; false (rows that moved stay in both, none is lost) on a failure.
bool MoveRows(JobJournal& from, JobJournal& to) {
  for (const JournalEntry& entry : from.Entries()) {
    if (!to.Put(entry)) return false;
  }
  for (const JournalEntry& entry : from.Entries()) {
    if (!from.Remove(entry.job_id)) return false;
  }
  return true;
}

}  // namespace

// The journal of a proxy id holds the rows of the account signed in last, whose mark is kept beside
// it. A start for another account first moves those rows into a journal of their own account (and
// takes back its own rows put aside earlier), so that a job is only ever reported with the token of
// the account that took it. A journal without a mark (from before marks) is the signed-in account's.
bool ProxyBackend::KeepAccountRowsApart() {
  if (m_rows_apart) return true;
  if (m_journal_folder.empty() || !m_journal || !m_journal->Loaded()) return m_journal_folder.empty();
  const std::filesystem::path main = JobJournal::FileFor(m_journal_folder, m_proxy_info.proxy_id);
  const std::filesystem::path mark = std::filesystem::path(main).replace_extension(".account");
  const std::string mine = AccountKey(m_proxy_info.user_id);
  std::string owner;
  {
    std::ifstream in(mark);
    std::getline(in, owner);
  }
  if (!owner.empty() && owner != mine && !m_journal->Entries().empty()) {
    JobJournal aside(AccountJournalFile(owner), m_options.journal_max_entries);
    aside.SetStopFlag(m_stopping);
    if (!aside.Load() || !MoveRows(*m_journal, aside)) {
      SKY_LOG(error) << "The jobs of the account signed in before cannot be put aside now; they are tried again";
      return false;
    }
    SKY_LOG(info) << "The jobs of the account signed in before are kept apart for it";
  }
  if (owner != mine) {
    const std::filesystem::path mine_aside = AccountJournalFile(mine);
    std::error_code error;
    if (std::filesystem::exists(mine_aside, error)) {
      JobJournal aside(mine_aside, m_options.journal_max_entries);
      aside.SetStopFlag(m_stopping);
      if (!aside.Load() || !MoveRows(aside, *m_journal)) {
        SKY_LOG(error) << "The jobs this account left at its last sign-in cannot be taken back now; they are "
                          "tried again";
        return false;
      }
    }
    if (base::WriteFileAtomically(mark, mine + "\n") != 0) {
      SKY_LOG(error) << "The account of the job journal cannot be written; it is tried again";
      return false;
    }
  }
  m_rows_apart = true;
  return true;
}

std::filesystem::path ProxyBackend::AccountJournalFile(const std::string& account_key) const {
  return JobJournal::FileFor(m_journal_folder, m_proxy_info.proxy_id + "-" + account_key);
}

// The service went over from another account without a sign-out: the jobs that account left open
// are watched to their end and reported with its own token, by a keeper of its own.
void ProxyBackend::StartSettlingPreviousAccount() {
  if (m_previous_looked || !m_previous_account.IsValid() || m_journal_folder.empty() ||
      AccountKey(m_previous_account.user_id) == AccountKey(m_proxy_info.user_id) || !m_rows_apart) {
    return;
  }
  m_previous_looked = true;
  const std::filesystem::path file = AccountJournalFile(AccountKey(m_previous_account.user_id));
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return;
  m_previous_journal.reset(new JobJournal(file, m_options.journal_max_entries));
  m_previous_journal->SetStopFlag(m_stopping);
  if (!m_previous_journal->Load() || m_previous_journal->Entries().empty()) {
    m_previous_journal.reset();
    return;
  }
  m_previous_delegate.reset(new PreviousAccountDelegate(*this));
  m_previous_keeper = MakeKeeper(m_previous_account, m_previous_delegate.get(), m_previous_journal.get());
  std::set<std::string> printers;
  for (const JournalEntry& entry : m_previous_journal->Entries()) printers.insert(entry.printer_id);
  for (const std::string& printer_id : printers) m_previous_keeper->Road().TakeOver(printer_id);
  SKY_LOG(info) << "The jobs left open by the account signed in before are settled with its own token";
  m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoWatchPreviousAccountJobs, this),
                                      m_options.kept_jobs_watch_ms);
}

void ProxyBackend::DoWatchPreviousAccountJobs() {
  if (!m_previous_keeper || IsStopping()) return;
  m_previous_keeper->Road().WatchJobs();
  if (!m_previous_keeper->HasUnsettledJobs() || m_previous_delegate->IsTokenRefused()) {
    if (!m_previous_delegate->IsTokenRefused()) SKY_LOG(info) << "The jobs of the account signed in before are settled";
    m_previous_keeper->Stop();
    m_previous_keeper.reset();
    m_previous_journal->Flush();
    m_previous_journal.reset();
    return;
  }
  m_main_loop.load()->PostDelayedTask(base::Bind(&ProxyBackend::DoWatchPreviousAccountJobs, this),
                                      m_options.kept_jobs_watch_ms);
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
  if (m_registering) {
    m_register_again = true;
  } else {
    m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::StartRegistration, this));
  }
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

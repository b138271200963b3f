#include "proxy/ProxyBackend.h"

#include <atomic>
#include <exception>
#include <filesystem>

#include <json/value.h>

#include "base/Assert.h"
#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"

namespace aio {

namespace {

// The first network error of the push client in this process switches to polling after a delay,
// every later one (in this or a later backend) at once.
std::atomic<bool> g_first_network_error{true};

const char kEPrintRefreshTaskName[] = "ProxyBackend::DoUpdateEPrintSettingsFromCloud";

}  // namespace

ProxyBackend::ProxyBackend(Client* client, const ProxyOptions& options)
    : m_client(client), m_options(options), m_registering(false), m_register_again(false),
      m_list_answered(false), m_main_loop(NULL) {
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
  m_journal->Load();

  m_print_system.reset(m_options.create_print_system ? m_options.create_print_system()
                                                     : PrintSystem::CreateInstance());
  m_print_system->Init();
  m_pulling_notifier.reset(
      ServiceJobNotifier::CreateNotifier(this, ServiceJobNotifier::JOB_NOTIFIER_PULLING, m_options));
  m_xmpp_notifier.reset(ServiceJobNotifier::CreateNotifier(this, ServiceJobNotifier::JOB_NOTIFIER_XMPP, m_options));
  m_xmpp_notifier->Start(info);
  m_print_server_watcher.reset(m_print_system->CreatePrintServerWatcher());
  m_print_server_watcher->StartWatching(this);
  m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::StartRegistration, this));
  return true;
}

void ProxyBackend::Shutdown() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  m_stopping->store(true);
  if (m_print_server_watcher) m_print_server_watcher->StopWatching();
  std::vector<boost::shared_ptr<Printer>> printers;
  printers.swap(m_printers);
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
  SKY_LOG(info) << "Proxy backend did shutdown";
}

// ---- Entries called by the watcher, the notifiers and the printers ----

void ProxyBackend::OnPrinterAdded() {
  if (base::MessageLoop* loop = m_main_loop) loop->PostTask(base::Bind(&ProxyBackend::DoHandlePrinterAdd, this));
}

void ProxyBackend::OnJobNotifiedForPrinter(const std::string& printer_id) {
  if (base::MessageLoop* loop = m_main_loop) {
    loop->PostTask(base::Bind(&ProxyBackend::DoCheckJobForPrinter, this, printer_id));
  }
}

void ProxyBackend::OnJobNotifiedForAll() {
  if (base::MessageLoop* loop = m_main_loop) loop->PostTask(base::Bind(&ProxyBackend::DoCheckJobForAll, this));
}

void ProxyBackend::OnInvalidToken() { m_client->OnInvalidToken(); }

void ProxyBackend::OnNetworkConnectionError() {
  base::MessageLoop* loop = m_main_loop;
  if (loop == NULL) return;
  bool first = true;
  if (g_first_network_error.compare_exchange_strong(first, false)) {
    loop->PostDelayedTask(base::Bind(&ProxyBackend::DoSwitchToPulling, this), m_options.switch_to_pulling_delay_ms);
  } else {
    loop->PostTask(base::Bind(&ProxyBackend::DoSwitchToPulling, this));
  }
}

void ProxyBackend::OnJobNotifierDurationStopped() {
  if (base::MessageLoop* loop = m_main_loop) loop->PostTask(base::Bind(&ProxyBackend::DoSwitchToXmpp, this));
}

void ProxyBackend::OnIPAddressChanged() {
  if (base::MessageLoop* loop = m_main_loop) {
    loop->PostTask(base::Bind(&ProxyBackend::DoHandleNetworkIPAddressChanged, this));
  }
}

void ProxyBackend::OnError(int, int) {}

void ProxyBackend::OnPrinterShutdownNotify(Printer* printer, const std::string& name) {
  if (printer != NULL) printer->Stop();
  if (base::MessageLoop* loop = m_main_loop) {
    loop->PostDelayedTask(base::Bind(&ProxyBackend::RemovePrinter, this, name), m_options.printer_remove_delay_ms);
  }
}

// ---- Job routing ----

boost::shared_ptr<Printer> ProxyBackend::GetPrinterFromID(const std::string& printer_id) {
  for (const boost::shared_ptr<Printer>& printer : m_printers) {
    if (base::StringUtility::EqualIgnoreCase(printer->ID(), printer_id)) return printer;
  }
  return Printer::Null();
}

void ProxyBackend::DoCheckJobForPrinter(const std::string& printer_id) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (boost::shared_ptr<Printer> printer = GetPrinterFromID(printer_id)) CheckJobsOf(printer);
}

void ProxyBackend::CheckJobsOf(const boost::shared_ptr<Printer>& printer) {
  // A printer checks its jobs only once it has started (and knows its queue).
  if (printer->StartRan()) {
    printer->CheckForJobs();
  } else {
    printer->CheckForJobsAfterStart();
  }
}

void ProxyBackend::DoCheckJobForAll() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  // A copy: a printer's requests may end in a refused token, and nothing here may change the list
  // while it is walked.
  const std::vector<boost::shared_ptr<Printer>> printers = m_printers;
  for (const boost::shared_ptr<Printer>& printer : printers) CheckJobsOf(printer);
}

void ProxyBackend::RemovePrinter(const std::string& name) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  SetPrinterCountByLocalPrinters();
  for (auto it = m_printers.begin(); it != m_printers.end(); ++it) {
    if (base::StringUtility::EqualIgnoreCase((*it)->Name(), name)) {
      m_printers.erase(it);
      return;
    }
  }
}

// ---- Switching between push and polling ----

void ProxyBackend::DoSwitchToPulling() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_xmpp_notifier || !m_pulling_notifier) return;
  if (!m_failed_printers.empty()) OnPrinterAdded();
  SKY_LOG(info) << "xmpp notification failed, so we switch to pulling notification";
  m_xmpp_notifier->Stop();
  m_pulling_notifier->Start(m_proxy_info);
}

void ProxyBackend::DoSwitchToXmpp() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_xmpp_notifier || !m_pulling_notifier) return;
  SKY_LOG(info) << "pulling notifier has completed for a duration, then we switch to xmpp notification for a try";
  m_pulling_notifier->Stop();
  m_xmpp_notifier->Start(m_proxy_info);
}

void ProxyBackend::DoHandleNetworkIPAddressChanged() {
  if (!m_failed_printers.empty()) OnPrinterAdded();
}

// ---- Registration ----

void ProxyBackend::StartRegistration() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_print_system) return;
  if (m_registering) {
    m_register_again = true;
    return;
  }
  SKY_LOG(debug) << "Start registration process...";
  m_registering = true;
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
    m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::EndRegistration, this));
  }
}

void ProxyBackend::OnCloudPrintersNotified(bool ok,
                                           const boost::shared_ptr<CloudPrintHelper::PrinterList>& printers) {
  m_list_answered = true;
  base::MessageLoop* loop = m_main_loop;
  if (!ok) {
    SKY_LOG(warning) << "Failed to get cloud printers";
    // Try again after a pause, not in a tight loop while the service cannot be reached.
    loop->PostTask(base::Bind(&ProxyBackend::EndRegistration, this));
    loop->PostDelayedTask(base::Bind(&ProxyBackend::StartRegistration, this), m_options.registration_retry_delay_ms);
    return;
  }
  if (printers) {
    for (const boost::shared_ptr<CloudPrinterInfo>& cloud_printer : *printers) {
      if (!cloud_printer) continue;
      RemovePrinterFromLocalList(cloud_printer->name);
      InitForPrinter(*cloud_printer);
    }
  }
  if (m_local_printers.empty()) {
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

void ProxyBackend::InitForPrinter(const CloudPrinterInfo& cloud_printer) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  for (const boost::shared_ptr<Printer>& printer : m_printers) {
    if (base::StringUtility::EqualIgnoreCase(printer->Name(), cloud_printer.name)) return;
  }
  SKY_LOG(debug) << "Initialize printer instance directly from cloud. Name : " << cloud_printer.name;
  boost::shared_ptr<Printer> printer(new Printer(m_proxy_info, this, m_print_system.get(), this, m_options));
  printer->SetCloudPrinter(cloud_printer);
  AddAndStartPrinter(printer);
}

void ProxyBackend::AddAndStartPrinter(const boost::shared_ptr<Printer>& printer) {
  printer->SetJournal(m_journal.get());
  printer->SetStopFlag(m_stopping);
  m_printers.push_back(printer);
  boost::weak_ptr<Printer> weak = printer;
  m_main_loop.load()->PostTask(base::Callback([weak]() {
    if (boost::shared_ptr<Printer> alive = weak.lock()) alive->Start();
  }));
}

void ProxyBackend::RegisterPrinters(const std::vector<PrinterBasicInfo>& printers) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  for (const PrinterBasicInfo& printer : printers) DoRegisterPritner(printer);
  EndRegistration();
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
    SKY_LOG(warning) << "Failed to get capabilities and defaults for printer: " << name;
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
  AddAndStartPrinter(printer);
}

void ProxyBackend::EndRegistration() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  SetPrinterCountByLocalPrinters();
  SKY_LOG(debug) << "End registration process.";
  m_registering = false;
  if (m_register_again) {
    m_register_again = false;
    m_main_loop.load()->PostTask(base::Bind(&ProxyBackend::StartRegistration, this));
  }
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

void ProxyBackend::DoUpdateEPrintSettingsFromCloud() {
  const std::vector<boost::shared_ptr<Printer>> printers = m_printers;
  for (const boost::shared_ptr<Printer>& printer : printers) printer->UpdateEPrintSettings();
}

void ProxyBackend::OnEPrintSettingsChanged() {
  if (base::MessageLoop* loop = m_main_loop) {
    loop->PostTask(base::Bind(&ProxyBackend::DoCheckAndUpdateEPrintSettings, this));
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
  if (list.empty()) return;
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

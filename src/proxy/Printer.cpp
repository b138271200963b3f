#include "proxy/Printer.h"

#include <algorithm>

#include <boost/weak_ptr.hpp>

#include "base/Assert.h"
#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"
#include "printing/PrintSystemCUPS.h"
#include "service/ServiceProxy.h"
#include "service/ServiceResult.h"

namespace aio {

Printer::Printer(const CloudProxyInfo& proxy_info, Delegate* delegate, PrintSystem* print_system,
                 IErrorHandler* handler, const ProxyOptions& options)
    : m_proxy_info(proxy_info),
      m_eprint_initialized(false),
      m_eprint_updated(false),
      m_started(false),
      m_draining(false),
      m_delegate(delegate),
      m_print_system(print_system),
      m_error_handler(handler),
      m_main_loop(NULL),
      m_options(options),
      m_road(new JobRoad(*this, proxy_info, options)),
      m_update_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms),
      m_delete_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms),
      m_eprint_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms) {
  m_source = ERROR_SOURCE_PRINTER;
  SKY_ASSERT(proxy_info.IsValid());
  SKY_ASSERT(delegate != NULL);
  SKY_ASSERT(print_system != NULL);
}

Printer::~Printer() {
  Stop();
  m_main_loop = NULL;
  m_watcher.reset();
}

const std::string& Printer::Name() const {
  return m_local_printer.printer_name.empty() ? m_cloud_printer.name : m_local_printer.printer_name;
}

bool Printer::IsStarted() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_started;
}

bool Printer::Start() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_main_loop = base::MessageLoop::Current();
  SKY_ASSERT(m_main_loop != NULL);
  const bool deferred = m_startup_deferred;
  m_startup_deferred = false;

  std::string name = Name();
  // A queue that the registration has just read is there.
  bool present = deferred || m_print_system->IsValidPrinter(name);
  if (!present) {
    // The cloud matched this printer to a local queue by name in any letter case (as CUPS names
    // queues): watch the queue under its own spelling.
    std::vector<PrinterBasicInfo> printers;
    m_print_system->EnumeratePrinters(printers);
    for (const PrinterBasicInfo& printer : printers) {
      if (printer.printer_name != name && base::StringUtility::EqualIgnoreCase(printer.printer_name, name) &&
          m_print_system->IsValidPrinter(printer.printer_name)) {
        name = printer.printer_name;
        present = true;
        break;
      }
    }
  }
  m_start_ran = true;
  if (!present && ConfirmedGone(name)) {
    // The queue is going away: its jobs stay queued at the cloud.
    SKY_LOG(info) << "Printer is not found in local print server: " << Name();
    m_stopped = true;
    OnPrinterDeleted();
    return true;
  }
  m_stopped = false;
  m_road->Resume();
  if (deferred) {
    // It takes jobs now; the watch (whose first look reads the queue) and the rest wait for
    // FinishStartUp.
    m_started = true;
    m_startup_pending = true;
    SKY_LOG(info) << "Printer started up. local name : " << m_local_printer.printer_name
                  << " cloud name: " << m_cloud_printer.name;
    return true;
  }
  // A full start (again, through the delete path) does the work a deferred start left for later.
  m_startup_pending = false;
  PostTask([](Printer& printer) { printer.CheckForJobs(); });

  m_watcher.reset(m_print_system->CreatePrinterWatcher(name));
  m_watcher->StartWatching(this);
  if (!present) {
    // CUPS could not be asked. Keep the printer: the watch reports it changed once CUPS answers
    // again (and it is then announced to the e-mail print service), or deleted if it is really gone.
    SKY_LOG(warning) << "The print system could not be asked for printer " << name
                     << "; it stays registered and is watched";
    m_started = true;
    return true;
  }
  // A printer made from the cloud's list has no record of its queue, or its name alone.
  if (m_local_printer.options.empty()) {
    PrinterBasicInfo info;
    if (m_watcher->GetCurrentPrinterInfo(info)) m_local_printer = info;
  }
  JoinEPrintService();
  m_started = true;
  SKY_LOG(info) << "Printer started up. local name : " << m_local_printer.printer_name
                << " cloud name: " << m_cloud_printer.name;
  // The watch reports changes from its start on; what changed before it (while the connector was
  // down, or since the registration read the queue) is found against the cloud's record.
  if (!m_draining) SendLocalChanges();
  return true;
}

void Printer::JoinEPrintService() {
  // A surplus printer's entry in the printers file would count as proof that it is this connector's.
  if (!m_draining && !ID().empty() && !m_local_printer.printer_name.empty()) {
    m_delegate->OnEPrintKeyKnown({ID(), Name(), m_local_printer.OptionValue(kQuenDeleteKeyTagName, "")});
  }
  InitializeToEPrintService();
}

void Printer::FinishStartUp() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_startup_pending || !m_started || Stopping()) return;
  m_startup_pending = false;
  m_watcher.reset(m_print_system->CreatePrinterWatcher(Name()));
  m_watcher->StartWatching(this);
  JoinEPrintService();
  if (!m_draining) SendLocalChanges();
}

void Printer::Stop() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_stopped = true;  // takes no new job from now on
  if (!m_started) return;
  SKY_LOG(info) << "Printer is about to stop: " << Name();
  if (m_watcher) m_watcher->StopWatching();
  m_started = false;
  SKY_LOG(info) << "Printer stopped : " << Name();
}

bool Printer::ConfirmedGone(const std::string& name) {
  // The CUPS print system can tell "not there" from "could not ask"; any other print system's
  // answer is taken as it is.
  PrintSystemCUPS* cups = dynamic_cast<PrintSystemCUPS*>(m_print_system);
  if (cups == NULL) return !m_print_system->IsValidPrinter(name);
  bool exists = false;
  if (!cups->CheckPrinterExists(name, exists)) return false;
  return !exists;
}

void Printer::PostTask(const std::function<void(Printer&)>& task, int delay_ms) {
  base::MessageLoop* loop = m_main_loop != NULL ? m_main_loop : base::MessageLoop::Current();
  if (loop == NULL) return;
  boost::weak_ptr<Printer> weak = weak_from_this();
  base::Callback callback([weak, task]() {
    if (boost::shared_ptr<Printer> printer = weak.lock()) task(*printer);
  });
  if (delay_ms > 0) {
    loop->PostDelayedTask(std::move(callback), delay_ms);
  } else {
    loop->PostTask(std::move(callback));
  }
}

void Printer::OnJobChanged() { PostTask(&Printer::DoUpdateJobStatus); }
void Printer::OnPrinterChanged() { PostTask(&Printer::DoUpdatePrinter); }
void Printer::OnPrinterDeleted() { PostTask(&Printer::DoDeletePrinter); }

void Printer::OnInvalidToken() { m_delegate->OnInvalidToken(); }

void Printer::OnPrinterUnknown() {
  if (m_unknown_reported) return;
  m_unknown_reported = true;
  PostTask([](Printer& printer) { printer.m_delegate->OnPrinterUnknownToCloud(&printer); });
}

void Printer::CloudRecordListed(const CloudPrinterInfo& listed) {
  if (m_record_awaited) {
    m_record_awaited = false;
    m_cloud_printer = listed;
    if (m_started && !m_draining) SendLocalChanges();
    return;
  }
  if (listed == m_cloud_printer || m_draining) return;
  SKY_LOG(info) << "The cloud's record of printer " << Name() << " differs from its queue; the queue's is sent again";
  const CloudPrinterInfo sent = m_cloud_printer;
  m_cloud_printer = listed;
  // Kept: what the list does not carry.
  m_cloud_printer.capabilities = sent.capabilities;
  m_cloud_printer.caps_mime_type = sent.caps_mime_type;
  m_cloud_printer.defaults = sent.defaults;
  m_cloud_printer.defaults_mime_type = sent.defaults_mime_type;
  m_cloud_printer.tags = sent.tags;
  if (m_started) SendLocalChanges();
}

void Printer::UnknownAnswerContradicted() {
  m_unknown_reported = false;
  if (m_started && !m_draining) SendLocalChanges();
}


void Printer::OnError(int source, int code) {
  if (m_error_handler != NULL) m_error_handler->OnError(source, code);
}

bool Printer::UpdateToCloud(const CloudPrinterInfo& new_info, bool* printer_gone) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  return CloudPrintHelper::UpdatePrinter(this, m_proxy_info.service_url, m_proxy_info.print_token, new_info,
                                         m_cloud_printer, printer_gone);
}

bool Printer::DeleteFromCloud() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!m_eprint_removed) {
    // Once asked, a failed removal is the delegate's to try again: it outlives the printer.
    LeaveEPrintService();
    m_eprint_removed = true;
  }
  return CloudPrintHelper::UnregisterPrinter(this, m_proxy_info.service_url, m_proxy_info.print_token,
                                             m_cloud_printer);
}

bool Printer::Stopping() const { return m_stopped || (m_stopping && m_stopping->load()); }

void Printer::QueueGone() {
  m_stopped = true;
  OnPrinterDeleted();
}

bool Printer::CheckForJobs() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  return m_road->CheckForJobs();
}

void Printer::DoUpdateJobStatus() { m_road->WatchJobs(); }

void Printer::DoUpdatePrinter() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  SKY_LOG(info) << "Printer was changed. name: " << Name();
  if (!m_watcher) return;
  // A queue that could not be read is read again on the back-off; nothing here goes on with the old
  // record. A printer handed back to the backend (unknown to the cloud) does nothing more either.
  if (!SendLocalChanges() || Stopping()) return;
  // A registration that failed is tried again on its own timer, not at every change of the queue.
  if (!m_eprint_initialized && !m_eprint_retry_posted) InitializeToEPrintService();
  if (m_local_printer.is_default) m_delegate->OnEPrintSettingsChanged();
}

bool Printer::SendLocalChanges() {
  if (!m_watcher || Stopping()) return false;
  // Sent once the cloud's record is known: a guess would send every field of every printer.
  if (m_record_awaited) return true;
  auto read_again = [this](const std::string& what) {
    ScheduleRetry(m_update_retry_posted, m_update_backoff, what + Name() + " could not be read",
                  [](Printer& printer) { printer.SendLocalChanges(); });
    return false;
  };
  PrinterBasicInfo info;
  if (!m_watcher->GetCurrentPrinterInfo(info)) return read_again("The queue of printer ");
  m_local_printer = info;
  PrinterCapsAndDefaults caps;
  if (!m_watcher->GetCapsAndDefaults(info.printer_name, caps)) return read_again("The capabilities of printer ");
  const CloudPrinterInfo new_info = CloudPrintHelper::PackageCloudPrinter(m_proxy_info.proxy_id, ID(), info, caps);
  if (new_info.caps_hash != m_cloud_printer.caps_hash) {
    SKY_LOG(info) << "The capabilities of printer " << info.printer_name << " changed; they are sent to the cloud";
  }
  bool gone = false;
  if (UpdateToCloud(new_info, &gone)) {
    m_cloud_printer = new_info;
    m_update_backoff.Reset();
    return true;
  }
  if (gone) {
    OnPrinterUnknown();
    return false;
  }
  // The next try reads the queue afresh, so it sends the latest state.
  ScheduleRetry(m_update_retry_posted, m_update_backoff, "The update of printer " + Name() + " failed",
                [](Printer& printer) { printer.SendLocalChanges(); });
  return true;
}

void Printer::ScheduleRetry(bool& posted, RetryBackoff& backoff, const std::string& what,
                            const std::function<void(Printer&)>& task) {
  // A stopped printer still deletes itself; only a sign-out or a switch-off ends every retry.
  if (posted || IsTokenRefused() || (m_stopping && m_stopping->load())) return;
  const int delay_ms = backoff.Take();
  SKY_LOG(warning) << what << "; it is tried again in " << delay_ms << " ms";
  posted = true;
  bool* flag = &posted;
  PostTask([flag, task](Printer& printer) {
    *flag = false;
    task(printer);
  }, delay_ms);
}

void Printer::DoDeletePrinter() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!ConfirmedGone(Name())) {
    // The watch saw the printer missing, but CUPS cannot confirm it now (it is down or restarting,
    // or the queue is back). Watch on instead of deleting a printer that may well exist.
    SKY_LOG(warning) << "Printer " << Name() << " looked deleted, but the print system does not confirm it";
    if (m_watcher && m_started) {
      m_watcher->StopWatching();
      m_watcher->StartWatching(this);
    } else {
      Start();  // gone at its start, back (or unreachable) now: start over
    }
    return;
  }
  SKY_LOG(info) << "Printer was deleted. name: " << Name();
  m_delete_backoff.Reset();
  DeletePrinterOnceGone();
}

void Printer::DeletePrinterOnceGone() {
  if (!DeleteFromCloud()) {
    // Given up, the cloud printer would stay for good and take jobs that nobody prints.
    ScheduleRetry(m_delete_retry_posted, m_delete_backoff, "Deleting printer " + Name() + " from the cloud failed",
                  [](Printer& printer) {
                    if (printer.ConfirmedGone(printer.Name())) printer.DeletePrinterOnceGone();
                    else printer.DoDeletePrinter();
                  });
    return;
  }
  m_delegate->OnPrinterShutdownNotify(this, Name());
}

// ---- E-mail print settings ----

std::string Printer::EPrintServiceUrl(bool even_when_draining) const {
  if (m_draining && !even_when_draining) return std::string();
  return m_options.eprint_service_url ? m_options.eprint_service_url() : std::string();
}

void Printer::GetEPrintSettings(EPrintSettings& settings) {
  settings = m_eprint_settings;
  settings.printer_name = Name();
  settings.printer_id = ID();
  settings.is_default = m_local_printer.is_default;
}

bool Printer::RetrieveEPrintSettings(bool& found, EPrintSettings& answer) {
  const std::string url = EPrintServiceUrl();
  if (m_local_printer.OptionValue(kQuenRegisterKeyTagName, "").empty() || url.empty()) return false;
  found = false;
  m_eprint_asked_at = std::chrono::steady_clock::now();
  if (ServiceProxy::GetInstance().RetrieveEmailPrintSettingsForPrinter(
          url, ID(), m_local_printer.OptionValue(kQuenRetrieveKeyTagName, ""), found, answer.enabled,
          answer.email_address, answer.enabled_time) != SERVICE_OK) {
    return false;
  }
  if (found) {
    SKY_LOG(debug) << "Printer " << Name() << " has found in email print service. "
                   << "enabled=" << (answer.enabled ? 1 : 0) << " email_address=" << answer.email_address;
  }
  return true;
}

void Printer::ApplyEPrintSettings(const EPrintSettings& answer) {
  m_eprint_settings.enabled = answer.enabled;
  m_eprint_settings.email_address = answer.email_address;
  m_eprint_settings.enabled_time = answer.enabled_time;
  m_delegate->OnEPrintSettingsChanged();
}

void Printer::UpdateEPrintSettings() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  bool found = false;
  EPrintSettings answer;
  if (!RetrieveEPrintSettings(found, answer) || !found) return;
  ApplyEPrintSettings(answer);
  m_eprint_initialized = true;
}

void Printer::UpdateEPrintSettingsIfOlderThan(int max_age_ms) {
  const auto now = std::chrono::steady_clock::now();
  if (m_eprint_asked_at && now - *m_eprint_asked_at < std::chrono::milliseconds(max_age_ms)) return;
  UpdateEPrintSettings();
}

void Printer::InitializeToEPrintService() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (m_eprint_initialized) {
    UpdateEPrintSettings();
    return;
  }
  const std::string register_key = m_local_printer.OptionValue(kQuenRegisterKeyTagName, "");
  const std::string url = EPrintServiceUrl();
  if (register_key.empty() || url.empty()) return;
  // Until the service knows the printer no address can be enabled for it: a failure is tried again
  // on the back-off, not only at the next change of the queue.
  auto retry = [this](const std::string& what) {
    if (m_stopped) return;
    ScheduleRetry(m_eprint_retry_posted, m_eprint_backoff, what + Name(), [](Printer& printer) {
      if (!printer.m_eprint_initialized) printer.InitializeToEPrintService();
    });
  };
  bool found = false;
  EPrintSettings answer;
  if (!RetrieveEPrintSettings(found, answer)) {
    retry("The e-mail print service could not be asked for printer ");
    return;
  }
  if (found) {
    if (answer.enabled) ApplyEPrintSettings(answer);
    m_eprint_initialized = true;
    return;
  }
  const int result = ServiceProxy::GetInstance().RegisterPrinterToEmailPrint(
      url, m_local_printer.OptionValue(kTavexServiceNumberTagName, "0000000"), register_key, ID(),
      m_local_printer.OptionValue(kPrinterPIDTagName, ""), m_local_printer.OptionValue(kPrinterModelNameTagName, ""));
  if (result != SERVICE_OK) {
    SKY_LOG(debug) << "Failed to register the printer to tavex eprint service. Will try later. Printer: " << Name()
                   << "service url: " << url;
    retry("The e-mail print service did not register printer ");
    return;
  }
  m_eprint_initialized = true;
  m_eprint_backoff.Reset();
  SKY_LOG(debug) << "Succeed to register the printer to tavex eprint service. Printer: " << Name()
                 << " service url: " << url;
}

std::string Printer::EPrintDeleteKey() const {
  // A printer without a queue (it left CUPS while the connector was stopped or signed out) has its
  // key from the backend, which kept it while the queue was there.
  if (m_local_printer.OptionValue(kQuenRegisterKeyTagName, "").empty()) return m_delegate->EPrintDeleteKeyOf(ID());
  return m_local_printer.OptionValue(kQuenDeleteKeyTagName, "");
}

bool Printer::DeleteFromEPrintService() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  const std::string delete_key = EPrintDeleteKey();
  // A surplus printer's registration (made while it was the one served) goes with it too.
  const std::string url = EPrintServiceUrl(true);
  if (delete_key.empty() || url.empty()) return true;
  m_eprint_settings.enabled = false;
  bool refused = false;
  const int result = ServiceProxy::GetInstance().DeletePrinterFromEmailPrint(url, ID(), delete_key, &refused);
  if (refused) {
    // The service's own answer: it has no such registration, so there is nothing to remove.
    SKY_LOG(debug) << "The e-mail print service has no registration of printer " << Name() << " to remove";
    m_delegate->OnEPrintLeft(ID());
    m_delegate->OnEPrintSettingsChanged();
    return true;
  }
  if (result != SERVICE_OK) {
    SKY_LOG(warning) << "Failed to remove the printer " << Name() << " from eprint service";
  } else {
    SKY_LOG(debug) << "Successfully remove the printer " << Name() << " from eprint service";
    m_delegate->OnEPrintLeft(ID());
  }
  m_delegate->OnEPrintSettingsChanged();
  return result == SERVICE_OK;
}

void Printer::LeaveEPrintService() {
  if (DeleteFromEPrintService()) return;
  m_delegate->OnEPrintDeleteFailed({ID(), Name(), EPrintDeleteKey()});
}

void Printer::UpdateToEPrintService() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (m_eprint_updated) return;
  const std::string register_key = m_local_printer.OptionValue(kQuenRegisterKeyTagName, "");
  const std::string serial = m_local_printer.OptionValue(kTavexServiceNumberTagName, "");
  const std::string product_id = m_local_printer.OptionValue(kPrinterPIDTagName, "");
  const std::string model = m_local_printer.OptionValue(kPrinterModelNameTagName, "");
  const std::string url = EPrintServiceUrl();
  if (register_key.empty() || serial.empty() || product_id.empty() || model.empty() || url.empty()) return;
  if (ServiceProxy::GetInstance().UpdatePrinterToEmailPrint(url, register_key, ID(), serial, product_id, model) !=
      SERVICE_OK) {
    SKY_LOG(debug) << "Faield to update printer " << Name() << " to Tavex eprint servie. Will try next time.";
    return;
  }
  SKY_LOG(debug) << "Succeed to update printer to tavex eprint service. Printer: " << Name();
  m_eprint_updated = true;
}

}  // namespace aio

#include "proxy/CloudPrintProxy.h"

#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"

namespace aio {

namespace {

// Carries the backend's one counted reference into DeleteSoon, so that the last release, and with it
// the backend's destructor, happens on the worker thread.
struct BackendReleaser {
  base::scoped_refptr<ProxyBackend> backend;
};

}  // namespace

CloudPrintProxy::CloudPrintProxy(const ProxyOptions& options)
    : m_options(options),
      m_thread_requested(false),
      m_thread_alive(false),
      m_stop_requested(false),
      m_enabled(false),
      m_registration_status(0) {}

CloudPrintProxy::~CloudPrintProxy() { TerminateRunnloop(); }

void CloudPrintProxy::RunloopWithinThread() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_thread_requested) return;
  // A worker that ended on its own has left ThreadExit and is about to return: collect it.
  if (m_thread.joinable()) m_thread.join();
  m_thread_requested = true;
  m_stop_requested = false;
  m_thread = std::thread(&CloudPrintProxy::ThreadWorkerFunc, this);
}

void CloudPrintProxy::ThreadEnter() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_thread_alive = true;
}

void CloudPrintProxy::ThreadExit() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_thread_alive = false;
  m_thread_requested = false;
  m_condition.notify_all();
}

void CloudPrintProxy::ThreadWorkerFunc() {
  ThreadEnter();
  base::MessageLoop* loop = NULL;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_stop_requested) {
      m_mainloop.reset(new base::MessageLoop());
      loop = m_mainloop.get();
    }
  }
  if (loop != NULL) {
    OnMessageLoopAvailable();
    loop->Run();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_backend) {
      // The loop ended without the service being disabled first: take the backend down here, on
      // the thread it belongs to, before its loop goes.
      m_enabled = false;
      base::scoped_refptr<ProxyBackend> backend;
      backend.swap(m_backend);
      backend->Shutdown();
    }
    m_mainloop.reset();
  }
  ThreadExit();
}

void CloudPrintProxy::TerminateRunnloop() {
  DisableProxyService();
  std::thread worker;
  {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    m_stop_requested = true;
    if (m_mainloop) m_mainloop->PostTask(base::Bind(&CloudPrintProxy::DoQuitMessageLoop, this), true);
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) return;
    while (m_thread_alive) m_condition.wait(lock);
    worker = std::move(m_thread);
  }
  if (worker.joinable()) worker.join();
}

void CloudPrintProxy::DoQuitMessageLoop() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_mainloop) m_mainloop->QuitNow();
}

bool CloudPrintProxy::EnableProxyService(const std::string& service_url, const std::string& user_id,
                                         const std::string& print_token, const std::string& xmpp_token,
                                         const std::string& proxy_id) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_mainloop) {
    SKY_LOG(error) << "The cloud service cannot be enabled: the worker loop is not running";
    return false;
  }
  // Another account without a sign-out: the new backend settles the jobs the old one left open
  // with the old account's token.
  const CloudProxyInfo previous = m_backend ? m_proxy_info : CloudProxyInfo();
  if (m_backend) DisableProxyService();
  m_proxy_info.service_url = service_url;
  m_proxy_info.user_id = user_id;
  m_proxy_info.print_token = print_token;
  m_proxy_info.xmpp_token = xmpp_token;
  m_proxy_info.proxy_id = proxy_id;
  // What the user interface reads belongs to the new enablement from here on.
  m_printer_list = Json::Value();
  m_registration_status = -1;
  m_backend = new ProxyBackend(this, m_options);
  if (previous.user_id != user_id) m_backend->SetPreviousAccount(previous);
  m_mainloop->PostTask(base::Bind(&ProxyBackend::Startup, m_backend.get(), GetProxyInfo()), true);
  m_enabled = true;
  return true;
}

void CloudPrintProxy::DisableProxyService() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_enabled = false;
  m_eprint_settings.reset();
  m_printer_list = Json::Value();
  if (!m_backend || !m_mainloop) return;
  // A job check under way takes no further job from here on.
  m_backend->RequestStop();
  base::MessageLoop* loop = m_mainloop.get();
  loop->CleanupAllPendingsAndBlock();
  loop->PostTask(base::Bind(&ProxyBackend::Shutdown, m_backend.get()), true);
  BackendReleaser* releaser = new BackendReleaser();
  releaser->backend.swap(m_backend);
  loop->DeleteSoon(releaser);
  loop->EndBlock();
}

base::MessageLoop* CloudPrintProxy::MainLoop() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_mainloop.get();
}

ProxyBackend* CloudPrintProxy::Backend() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_backend.get();
}

CloudProxyInfo CloudPrintProxy::GetProxyInfo() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_proxy_info;
}

bool CloudPrintProxy::IsEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_enabled;
}

void CloudPrintProxy::OnInvalidToken() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_mainloop) m_mainloop->PostTask(base::Bind(&CloudPrintProxy::DoHandleInvalidTokenNotification, this));
}

void CloudPrintProxy::DoHandleInvalidTokenNotification() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A refusal that was already on its way when the service went off concerns no running service.
  if (!m_enabled) return;
  SKY_LOG(error) << "Got Invalid token. The service shall be stopped.";
  OnGotInvalidTokenNotification();
  DisableProxyService();
  OnPostHandleInvalidTokenNotification();
}

void CloudPrintProxy::OnRegistrationStatusChanged(int status) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_registration_status = status;
}

void CloudPrintProxy::OnUpdatPrinterList(const Json::Value& list) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_enabled) return;  // a backend on its way out
  m_printer_list = list;
}

bool CloudPrintProxy::GetPrinterList(int& status, Json::Value& list) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  list = m_printer_list;
  status = m_registration_status;
  return true;
}

void CloudPrintProxy::OnUpdateEPrintSettings(const EPrintSettings& settings) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_enabled) return;
  m_eprint_settings = settings;
  SKY_LOG(debug) << "Display eprint settings: "
                 << "\n\tprinter name: " << settings.printer_name
                 << "\n\tprinter id: " << settings.printer_id
                 << "\n\tenabled: " << (settings.enabled ? "true" : "false")
                 << "\n\tis_default: " << (settings.is_default ? "true" : "false")
                 << "\n\temail address: " << settings.email_address
                 << "\n\tenabled time: " << settings.enabled_time;
}

bool CloudPrintProxy::GetEPrintSettings(EPrintSettings& settings) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  settings = m_eprint_settings;
  if (m_enabled && !settings.enabled) RaiseUpdateEPrintSettings();
  return true;
}

void CloudPrintProxy::RaiseUpdateEPrintSettings() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_backend) m_backend->RaiseUpdateEPrintSettings();
}

}  // namespace aio

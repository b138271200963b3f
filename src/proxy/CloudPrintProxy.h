#ifndef SKYRELAY_PROXY_CLOUDPRINTPROXY_H
#define SKYRELAY_PROXY_CLOUDPRINTPROXY_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "base/ScopedRefptr.h"
#include "service/CloudProxyInfo.h"
#include "service/EPrintSettings.h"
#include "proxy/ProxyBackend.h"
#include "proxy/ProxyOptions.h"

namespace base {
class MessageLoop;
}

namespace aio {

// The print proxy service object: owns the worker thread and its message loop, on which all print
// proxy work runs; switches the cloud service on (a new ProxyBackend started on the loop) and off
// (the backend torn down on the loop in block mode); turns a refused token into a disabling of the
// service; and keeps, under its lock, what the web user interface reads from its own thread.
//
// A derived class that implements the hooks must call TerminateRunnloop in its own destructor, so
// that no task calls a hook of an object that is being destroyed.
class CloudPrintProxy : public ProxyBackend::Client {
 public:
  explicit CloudPrintProxy(const ProxyOptions& options = ProxyOptions());
  virtual ~CloudPrintProxy();

  // Starts the worker thread (once; again only after it has ended). Returns at once.
  void RunloopWithinThread();
  // Disables the service, stops the worker loop and joins the worker thread. Never on the worker
  // thread itself (there it only disables the service and asks the loop to quit).
  void TerminateRunnloop();

  // False when the worker loop is not running (nothing is changed then).
  bool EnableProxyService(const std::string& service_url, const std::string& user_id,
                          const std::string& print_token, const std::string& xmpp_token,
                          const std::string& proxy_id);
  void DisableProxyService();

  base::MessageLoop* MainLoop();
  // The backend while the service is on, else null. Only for use on the worker thread, where the
  // backend is deleted.
  ProxyBackend* Backend();
  CloudProxyInfo GetProxyInfo() const;
  bool IsEnabled() const;
  bool GetPrinterList(int& status, Json::Value& list);
  bool GetEPrintSettings(EPrintSettings& settings);
  void RaiseUpdateEPrintSettings();

  // ProxyBackend::Client
  void OnInvalidToken() override;
  void OnUpdateEPrintSettings(const EPrintSettings& settings) override;
  void OnUpdatPrinterList(const Json::Value& list) override;
  void OnRegistrationStatusChanged(int status) override;

  // Hooks around the disabling that a refused token causes (worker thread).
  virtual void OnGotInvalidTokenNotification() = 0;
  virtual void OnPostHandleInvalidTokenNotification() = 0;
  // Runs on the worker thread once its loop exists, before the loop runs.
  virtual void OnMessageLoopAvailable() {}

  // Tasks (worker thread).
  void DoQuitMessageLoop();
  void DoHandleInvalidTokenNotification();

 private:
  void ThreadWorkerFunc();
  void ThreadEnter();
  void ThreadExit();

  const ProxyOptions m_options;
  CloudProxyInfo m_proxy_info;
  bool m_thread_requested;
  std::thread m_thread;
  mutable std::recursive_mutex m_lock;
  bool m_thread_alive;
  // Set by TerminateRunnloop: a worker that has not yet run its loop must not start it.
  bool m_stop_requested;
  std::condition_variable_any m_condition;
  bool m_enabled;
  EPrintSettings m_eprint_settings;
  std::unique_ptr<base::MessageLoop> m_mainloop;
  base::scoped_refptr<ProxyBackend> m_backend;
  Json::Value m_printer_list;
  int m_registration_status;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_CLOUDPRINTPROXY_H

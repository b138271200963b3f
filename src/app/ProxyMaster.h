#ifndef SKYRELAY_APP_PROXYMASTER_H
#define SKYRELAY_APP_PROXYMASTER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/CloudPrintProxy.h"
#include "web/WebServer.h"

#include <boost/asio/posix/stream_descriptor.hpp>

class IConfig;
class IPreferences;
class LoginGCP;

// Preference keys of the stored sign-in and of the e-mail address dialog.
extern const char* const g_authentication_userid_key;
extern const char* const g_authentication_print_token_key;
extern const char* const g_authentication_xmpp_token_key;
extern const char* const g_display_get_mail_address_key;
extern const char* const g_last_userid_key;

// The process's one connector: the print proxy service object (worker thread and cloud service)
// and the web user interface's delegate. It answers the interface's actions, keeps the signed-in
// account with its two tokens, stores them in the preferences, enables the service again at start
// from the stored tokens and goes to a signed-out state when the cloud refuses them.
class ProxyMaster : public aio::CloudPrintProxy, public http::server::WebServer::Delegate {
 public:
  enum Status : std::int32_t {
    STATUS_ENABLED = 0,
    STATUS_LOGGING_IN = 1,
    STATUS_DISABLED = 2,
    STATUS_INVALID_TOKEN = 3,
  };

  // What the connector is built from. Instance() fills it from the process-wide settings; tests
  // pass their own.
  struct Parts {
    aio::ProxyOptions options;
    IConfig* config = nullptr;
    IPreferences* preferences = nullptr;
    LoginGCP* login = nullptr;
    http::server::WebServer* web_server = nullptr;
    // Cuts every network transfer short (the sign-in's and the cloud service client's); the first
    // step of a stop.
    std::function<void()> cancel_transfers;
  };

  // The process-wide instance, made on the first call from config.xml and preferences.xml.
  static ProxyMaster* Instance();

  explicit ProxyMaster(const Parts& parts);
  ~ProxyMaster() override;
  ProxyMaster(const ProxyMaster&) = delete;
  ProxyMaster& operator=(const ProxyMaster&) = delete;

  // A descriptor that turns readable with one byte (a signal number) for every stop request, and
  // what to do with such a request. Run watches it on the web server's thread, between requests.
  // Set before Run.
  void SetStopRequestSource(int fd, std::function<void(int)> on_request);
  // Called on the web server's thread once it listens (with its port), before the first request.
  // Set before Run.
  void SetOnServing(std::function<void(unsigned short)> on_serving);

  // Starts the worker thread and serves the web user interface on the calling thread until the web
  // server stops (or at once when it cannot be built); the worker thread has ended when it returns.
  // 0, or 1 when the web server could not serve (its GetLastError says why).
  int Run(bool unused);
  // Cuts the network transfers short, waits for the web action in progress to return, stops the
  // worker thread (the service is disabled first), then the web server. Always 0. Never on the
  // worker thread or the web server's action thread.
  int Stop();

  // WebServer::Delegate
  void OnHandleRequest(const std::string& handler, const std::map<std::string, std::string>& params,
                       std::map<std::string, std::string>& results) override;
  // Signing in and out may wait on the network or on the worker: they run off the web thread.
  bool MayBlock(const std::string& handler) const override;

  // The actions.
  void GetDefaultPageHandler(std::map<std::string, std::string> params,
                             std::map<std::string, std::string>& results);
  void EnableGCPHandler(std::map<std::string, std::string> params,
                        std::map<std::string, std::string>& results);
  void DisableGCPHandler(std::map<std::string, std::string> params,
                         std::map<std::string, std::string>& results);
  void QueryStatus(std::map<std::string, std::string> params,
                   std::map<std::string, std::string>& results);
  void QueryConfig(std::map<std::string, std::string> params,
                   std::map<std::string, std::string>& results);
  void QueryQUENEmailAddress(std::map<std::string, std::string> params,
                             std::map<std::string, std::string>& results);
  void DisplayGetEmailAddressDialog(std::map<std::string, std::string> params,
                                    std::map<std::string, std::string>& results);

  // True when the e-mail address dialog may be offered: once for every account that signs in (the
  // action also needs an address to show).
  bool CheckDisplayGetEmailAddressDialog();
  void SaveDisplayGetEmailAddressDialog();
  // Stores the account, and the two tokens when keep_tokens (else empty tokens), in one write; false
  // when the preferences could not be written, which then keep what they held.
  bool SaveAuthentication(bool keep_tokens);
  // The stored user id and tokens, by key.
  std::map<std::string, std::string> StoredAuthentication();
  // Enables the service from the stored account and tokens when all three are there.
  void CheckAuthenticationAndEnableProxyService();

  // aio::CloudPrintProxy hooks (worker thread).
  void OnGotInvalidTokenNotification() override;
  void OnPostHandleInvalidTokenNotification() override;
  void OnMessageLoopAvailable() override;

  Status GetStatus() const;

 private:
  std::string UserId() const;
  void WatchStopRequests(boost::asio::io_context& io);

  int m_stop_fd = -1;
  std::function<void(int)> m_on_stop_request;
  std::function<void(unsigned short)> m_on_serving;
  std::mutex m_stop_watch_lock;  // guards m_stop_watcher's pointer, which Stop may read elsewhere
  std::unique_ptr<boost::asio::posix::stream_descriptor> m_stop_watcher;
  unsigned char m_stop_byte = 0;

  IConfig* m_config;
  IPreferences* m_preferences;
  LoginGCP* m_login;
  http::server::WebServer* m_web_server;
  std::function<void()> m_cancel_transfers;

  std::string m_userid;
  std::string m_print_token;
  std::string m_xmpp_token;
  // Guards the members above and below; held only for one access, never across a call out.
  mutable std::recursive_mutex m_master_lock;
  std::int32_t m_status = STATUS_DISABLED;
  bool m_switch_to_index_page = false;
};

#endif  // SKYRELAY_APP_PROXYMASTER_H

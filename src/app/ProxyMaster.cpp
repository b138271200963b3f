#include "app/ProxyMaster.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <json/json.h>

#include "app/ProcessWiring.h"
#include "base/Callback.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"
#include "service/EPrintSettings.h"
#include "settings/IConfig.h"
#include "settings/IPreferences.h"
#include "web/LoginGCP.h"

const char* const g_authentication_userid_key = "preferences.authentication.userid";
const char* const g_authentication_print_token_key = "preferences.authentication.printtoken";
const char* const g_authentication_xmpp_token_key = "preferences.authentication.xmpptoken";
const char* const g_display_get_mail_address_key = "preferences.mailaddress";
const char* const g_last_userid_key = "preferences.lastuserid";

namespace {

// The sign-in error the page shows when the account was accepted but could not be stored.
const char kSignInNotStored[] = "CannotStoreSignIn";

typedef std::map<std::string, std::string> StringMap;
typedef std::lock_guard<std::recursive_mutex> Hold;

// One line of compact JSON with a line end, the members in the byte order of their keys.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// Puts the answer into the results and writes it to the trace log (answers never hold a secret).
void Answer(const Json::Value& value, StringMap& results) {
  const std::string text = CompactJson(value);
  results["content"] = text;
  SKY_LOG(trace) << text;
}

std::string Param(const StringMap& params, const char* key) {
  const auto found = params.find(key);
  return found == params.end() ? std::string() : found->second;
}

}  // namespace

ProxyMaster* ProxyMaster::Instance() {
  static std::unique_ptr<ProxyMaster> instance;
  static std::once_flag once;
  std::call_once(once, []() { instance.reset(new ProxyMaster(MakeProcessParts())); });
  return instance.get();
}

ProxyMaster::ProxyMaster(const Parts& parts)
    : aio::CloudPrintProxy(parts.options),
      m_config(parts.config),
      m_preferences(parts.preferences),
      m_login(parts.login),
      m_web_server(parts.web_server),
      m_cancel_transfers(parts.cancel_transfers) {}

ProxyMaster::~ProxyMaster() {
  // The worker must be gone before the hooks of this object go.
  TerminateRunnloop();
}

void ProxyMaster::SetStopRequestSource(int fd, std::function<void(int)> on_request) {
  m_stop_fd = fd;
  m_on_stop_request = std::move(on_request);
}

void ProxyMaster::SetOnServing(std::function<void(unsigned short)> on_serving) {
  m_on_serving = std::move(on_serving);
}

void ProxyMaster::WatchStopRequests(boost::asio::io_context& io) {
  if (m_stop_fd < 0 || !m_on_stop_request) return;
  const int fd = ::dup(m_stop_fd);
  if (fd < 0) {
    SKY_LOG(error) << "stop requests cannot be watched: dup failed";
    return;
  }
  std::lock_guard<std::mutex> hold(m_stop_watch_lock);
  m_stop_watcher.reset(new boost::asio::posix::stream_descriptor(io, fd));
  m_stop_watcher->async_read_some(
      boost::asio::buffer(&m_stop_byte, 1),
      [this](const boost::system::error_code& error, std::size_t n) {
        if (error || n != 1) return;  // cancelled: the server stopped for another reason
        m_on_stop_request(m_stop_byte);
      });
}

int ProxyMaster::Run(bool /*unused*/) {
  SKY_LOG(info) << "Tavex Skyrelay";
  SKY_LOG(info) << "=====================================================================";
  SKY_LOG(info) << "ServerUrl: " << m_config->GetCloudPrintServiceUrl();
  SKY_LOG(info) << "ProxyId: " << m_preferences->GetProxyId();
  SKY_LOG(info) << "TXAiOProxy is about to running...";
  RunloopWithinThread();
  m_web_server->SetOnListening(
      [this](boost::asio::io_context& io, unsigned short port) {
        WatchStopRequests(io);
        if (m_on_serving) m_on_serving(port);
      });
  const bool served = m_web_server->RunWebServer(this);
  {
    std::lock_guard<std::mutex> hold(m_stop_watch_lock);
    m_stop_watcher.reset();
  }
  // Also when the server could not be built: the worker thread ends here, not at process exit.
  TerminateRunnloop();
  return served ? 0 : 1;
}

int ProxyMaster::Stop() {
  // Nothing may wait on the network any more; a sign-in in progress then answers at once, and must
  // have returned before the service goes, or it could enable it again.
  if (m_cancel_transfers) m_cancel_transfers();
  m_web_server->StopActions();
  TerminateRunnloop();
  m_web_server->StopWebServer();
  // A pending watch would keep the server's run going.
  std::lock_guard<std::mutex> hold(m_stop_watch_lock);
  if (m_stop_watcher) {
    boost::asio::post(m_stop_watcher->get_executor(), [this]() {
      std::lock_guard<std::mutex> inner(m_stop_watch_lock);
      if (m_stop_watcher) m_stop_watcher->cancel();
    });
  }
  return 0;
}

void ProxyMaster::OnHandleRequest(const std::string& handler, const StringMap& params,
                                  StringMap& results) {
  if (handler == "defaultPage") {
    GetDefaultPageHandler(params, results);
  } else if (handler == "enableGCP") {
    EnableGCPHandler(params, results);
  } else if (handler == "disableGCP") {
    DisableGCPHandler(params, results);
  } else if (handler == "queryStatus") {
    QueryStatus(params, results);
  } else if (handler == "queryConfig") {
    QueryConfig(params, results);
  } else if (handler == "getquenmailaddress") {
    QueryQUENEmailAddress(params, results);
  } else if (handler == "displaygetmailaddressdialog") {
    DisplayGetEmailAddressDialog(params, results);
  }
}

bool ProxyMaster::MayBlock(const std::string& handler) const {
  return handler == "enableGCP" || handler == "disableGCP";
}

void ProxyMaster::GetDefaultPageHandler(StringMap /*params*/, StringMap& results) {
  results["path"] = "/index.html";
}

void ProxyMaster::EnableGCPHandler(StringMap params, StringMap& results) {
  const std::string username = Param(params, "username");
  const std::string password = Param(params, "password");
  const std::string captcha = Param(params, "captcha");
  SKY_LOG(trace) << "Get username and password";

  // A sign-in that fails (a typo, or any local process) changes nothing: the account, its tokens,
  // the service and what the page shows stay as they were. Only a successful one takes over.
  Json::Value answer(Json::objectValue);
  if (username.empty() || password.empty()) {
    SKY_LOG(info) << "user name or password is empty";
    answer["GCPEnabled"] = false;
    Answer(answer, results);
    return;
  }
  {
    // While the service runs, the page goes on showing it.
    Hold hold(m_master_lock);
    if (m_status != STATUS_ENABLED) m_status = STATUS_LOGGING_IN;
  }

  std::string service_url;
  std::string proxy_id;
  std::string print_token;
  std::string xmpp_token;
  try {
    const bool failed = m_login->Login(username, password, captcha);
    if (failed) {
      SKY_LOG(info) << "Login failed.";
      answer["GCPEnabled"] = false;
      answer["LoginError"] = m_login->m_error;
      if (base::StringUtility::EqualIgnoreCase(m_login->m_error, "CaptchaRequired")) {
        answer["CaptchaURL"] = m_login->GetCaptchaURL();
      }
      Answer(answer, results);
      return;
    }
    service_url = m_config->GetCloudPrintServiceUrl();
    proxy_id = m_preferences->GetProxyId();
    print_token = m_login->GetPrintToken();
    xmpp_token = m_login->GetXmppToken();
    SKY_LOG(info) << "Login succeed.";
  } catch (const std::exception& e) {
    SKY_LOG(info) << "Login failed.";
    SKY_LOG(info) << "Exception: " << e.what();
    answer["GCPEnabled"] = false;
    Answer(answer, results);
    return;
  }

  // The new account takes over; what it replaces is kept in case it cannot be stored.
  std::string old_userid;
  std::string old_print_token;
  std::string old_xmpp_token;
  {
    Hold hold(m_master_lock);
    old_userid.swap(m_userid);
    old_print_token.swap(m_print_token);
    old_xmpp_token.swap(m_xmpp_token);
    m_userid = username;
    m_print_token = print_token;
    m_xmpp_token = xmpp_token;
    m_switch_to_index_page = false;
  }
  auto restore_account = [&]() {
    Hold hold(m_master_lock);
    m_userid = old_userid;
    m_print_token = old_print_token;
    m_xmpp_token = old_xmpp_token;
    if (m_status != STATUS_ENABLED) m_status = STATUS_DISABLED;
  };
  // Stored before the service starts: a sign-in that the next start would not find is no sign-in,
  // and nothing that the service reports later may be overwritten by it.
  const std::map<std::string, std::string> stored_before = StoredAuthentication();
  if (!SaveAuthentication(true)) {
    SKY_LOG(error) << "The sign-in cannot be stored in the preferences; the service stays as it was";
    restore_account();
    answer["GCPEnabled"] = false;
    answer["LoginError"] = kSignInNotStored;
    Answer(answer, results);
    return;
  }
  SKY_LOG(info) << "Start register.";
  if (!EnableProxyService(service_url, username, print_token, xmpp_token, proxy_id)) {
    // No worker loop to run the service on: nothing was enabled, and what was stored stays.
    m_preferences->SetSettings(stored_before);
    restore_account();
    answer["GCPEnabled"] = false;
    Answer(answer, results);
    return;
  }
  SKY_LOG(info) << "Register succeed.";
  {
    Hold hold(m_master_lock);
    m_status = STATUS_ENABLED;
  }
  answer["GCPEnabled"] = true;
  Answer(answer, results);
}

void ProxyMaster::DisableGCPHandler(StringMap /*params*/, StringMap& results) {
  Json::Value answer(Json::objectValue);
  try {
    DisableProxyService();
    {
      Hold hold(m_master_lock);
      m_status = STATUS_DISABLED;
    }
    SaveAuthentication(false);
    SKY_LOG(info) << "Logout succeed: " << base::LogText(UserId(), 128)
                  << " is signed out and the cloud service is off; sign in on the web user interface to print again";
    answer["GCPDisabled"] = true;
  } catch (const std::exception& e) {
    SKY_LOG(info) << "Logout failed.";
    SKY_LOG(info) << "Exception: " << e.what();
    answer["GCPDisabled"] = false;
  }
  Answer(answer, results);
}

void ProxyMaster::QueryStatus(StringMap /*params*/, StringMap& results) {
  Json::Value answer(Json::objectValue);
  bool switch_to_index_page = false;
  std::string userid;
  std::int32_t status = STATUS_DISABLED;
  {
    Hold hold(m_master_lock);
    status = m_status;
    switch_to_index_page = m_switch_to_index_page;
    userid = m_userid;
  }
  if (status != STATUS_ENABLED) {
    answer["GCP"] = false;
    answer["QUEN"] = false;
    // The sign-in page tells the user why the service went off under them.
    if (status == STATUS_INVALID_TOKEN) answer["switchToIndexPage"] = true;
    Answer(answer, results);
    return;
  }
  aio::EPrintSettings settings;
  const bool quen = GetEPrintSettings(settings) && settings.enabled;
  int count = -1;
  Json::Value printers;
  GetPrinterList(count, printers);

  answer["GCP"] = true;
  answer["QUEN"] = quen;
  answer["switchToIndexPage"] = switch_to_index_page;
  answer["username"] = userid;
  answer["quenusername"] = quen ? settings.email_address : std::string();
  answer["PrintersCount"] = count;
  if (printers.isArray() && printers.size() > 0) answer["PrinterArray"] = printers;
  Answer(answer, results);
}

void ProxyMaster::QueryConfig(StringMap /*params*/, StringMap& results) {
  Json::Value answer(Json::objectValue);
  answer["ProxyId"] = m_preferences->GetProxyId();
  answer["QuenServer"] = m_config->GetTavexEPrintServiceUrl();
  Answer(answer, results);
}

void ProxyMaster::QueryQUENEmailAddress(StringMap /*params*/, StringMap& results) {
  aio::EPrintSettings settings;
  if (!GetEPrintSettings(settings)) {
    results["content"] = CompactJson(Json::Value());
    return;
  }
  Json::Value answer(Json::objectValue);
  answer["quenemailaddress"] = settings.email_address;
  results["content"] = CompactJson(answer);
}

void ProxyMaster::DisplayGetEmailAddressDialog(StringMap /*params*/, StringMap& results) {
  // Offered only with an address to show, and only then counted as shown: while the e-mail print
  // service has none, a "no" now would hide the dialog for good.
  aio::EPrintSettings settings;
  const bool has_address =
      GetStatus() == STATUS_ENABLED && GetEPrintSettings(settings) && settings.enabled &&
      !settings.email_address.empty();
  const bool display = has_address && CheckDisplayGetEmailAddressDialog();
  Json::Value answer(Json::objectValue);
  answer["Display"] = display;
  results["content"] = CompactJson(answer);
  if (display) SaveDisplayGetEmailAddressDialog();
}

bool ProxyMaster::CheckDisplayGetEmailAddressDialog() {
  const std::string display = m_preferences->GetSettings(g_display_get_mail_address_key);
  const std::string last_userid = m_preferences->GetSettings(g_last_userid_key);
  if (display.empty() || last_userid.empty() || last_userid != UserId()) return true;
  return display == "true";
}

void ProxyMaster::SaveDisplayGetEmailAddressDialog() {
  m_preferences->SetSettings(g_display_get_mail_address_key, "false");
  m_preferences->SetSettings(g_last_userid_key, UserId());
}

std::map<std::string, std::string> ProxyMaster::StoredAuthentication() {
  std::map<std::string, std::string> stored;
  for (const char* key : {g_authentication_userid_key, g_authentication_print_token_key,
                          g_authentication_xmpp_token_key}) {
    stored[key] = m_preferences->GetSettings(key);
  }
  return stored;
}

bool ProxyMaster::SaveAuthentication(bool keep_tokens) {
  std::string userid;
  std::string print_token;
  std::string xmpp_token;
  {
    Hold hold(m_master_lock);
    userid = m_userid;
    if (keep_tokens) {
      print_token = m_print_token;
      xmpp_token = m_xmpp_token;
    }
  }
  return m_preferences->SetSettings({{g_authentication_userid_key, userid},
                                     {g_authentication_print_token_key, print_token},
                                     {g_authentication_xmpp_token_key, xmpp_token}});
}

void ProxyMaster::CheckAuthenticationAndEnableProxyService() {
  try {
    const std::string userid = m_preferences->GetSettings(g_authentication_userid_key);
    if (userid.empty()) return;
    const std::string print_token = m_preferences->GetSettings(g_authentication_print_token_key);
    if (print_token.empty()) return;
    const std::string xmpp_token = m_preferences->GetSettings(g_authentication_xmpp_token_key);
    if (xmpp_token.empty()) return;
    {
      Hold hold(m_master_lock);
      m_userid = userid;
      m_print_token = print_token;
      m_xmpp_token = xmpp_token;
    }
    if (!EnableProxyService(m_config->GetCloudPrintServiceUrl(), userid, print_token, xmpp_token,
                            m_preferences->GetProxyId())) {
      return;
    }
    Hold hold(m_master_lock);
    m_status = STATUS_ENABLED;
  } catch (...) {
    // The service stays disabled; the user signs in again through the web user interface.
  }
}

void ProxyMaster::OnMessageLoopAvailable() { CheckAuthenticationAndEnableProxyService(); }

void ProxyMaster::OnGotInvalidTokenNotification() {
  {
    Hold hold(m_master_lock);
    m_status = STATUS_INVALID_TOKEN;
  }
  SaveAuthentication(false);
  SKY_LOG(info) << "Signed out: the cloud refused the sign-in of " << base::LogText(UserId(), 128)
                << " and the cloud service is off; sign in on the web user interface to print again";
}

void ProxyMaster::OnPostHandleInvalidTokenNotification() {
  Hold hold(m_master_lock);
  m_switch_to_index_page = true;
}

ProxyMaster::Status ProxyMaster::GetStatus() const {
  Hold hold(m_master_lock);
  return static_cast<Status>(m_status);
}

std::string ProxyMaster::UserId() const {
  Hold hold(m_master_lock);
  return m_userid;
}

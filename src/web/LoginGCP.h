#ifndef SKYRELAY_WEB_LOGINGCP_H
#define SKYRELAY_WEB_LOGINGCP_H

#include <functional>
#include <string>

#include <curl/curl.h>

#include "base/CurlSetup.h"
#include "settings/WebProxy.h"

// Signs the user in to the account service (ClientLogin) and keeps the two tokens the connector
// needs: "cloudprint" (the print token) and "chromiumsync" (the XMPP token). Used on the main thread,
// one sign-in at a time.
class LoginGCP {
 public:
  // The web proxy in force for a URL.
  typedef std::function<WebProxy(const std::string& url)> ProxySource;

  static LoginGCP* GetInstance();

  // Where to sign in (config "config.signin_url", a ClientLogin URL whose folder, ".../accounts/",
  // also holds the captcha images) and how: CA bundle and time-outs. Set before Login.
  void SetSignInUrl(const std::string& url);
  void SetCurlSettings(const base::CurlSettings& settings);
  // By default short time-outs (15 s to connect, 30 s in all, 15 s stalled): the user waits.
  base::CurlSettings GetCurlSettings() const { return m_settings; }
  // Where the proxy for the sign-in comes from; by default (or given an empty source) the web proxy
  // in force from the preferences. Hosts on the proxy's bypass list are reached directly.
  void SetProxySource(ProxySource source);

  // Signs in for both services. false = success (both tokens obtained), true = failure (see m_error).
  bool Login(const std::string& account, const std::string& password, const std::string& captcha);
  // One ClientLogin exchange for service; false = success, with token set.
  bool LoginToService(const std::string& account, const std::string& password,
                      const std::string& captcha, const std::string& service, std::string& token);
  bool LoginToCloudPrint(const std::string& account, const std::string& password,
                         const std::string& captcha);
  bool LoginToGtalk(const std::string& account, const std::string& password);

  // The urlencoded request body for service; the captcha fields only with a captcha answer.
  void GenerateFields(std::string& fields, const std::string& service, const std::string& captcha);
  // The "Auth=" line's value; false when the answer has none.
  bool ParseToken(const std::string& answer, std::string& token);
  // The value of the line that starts with key (such as "Error="); false when there is none.
  bool ParseResponseByKey(const std::string& answer, const std::string& key, std::string& value);

  std::string GetPrintToken() const { return m_print_token; }
  std::string GetXmppToken() const { return m_xmpp_token; }
  // The full URL of the last captcha image: the sign-in folder followed by its path.
  std::string GetCaptchaURL() const;
  std::string GetAccount() const { return m_account; }
  std::string GetError() const { return m_error; }

  // Error text of the last failed sign-in, "" after a success: the account service's "Error=" value
  // ("BadAuthentication", "CaptchaRequired", ...), "NetworkNotAvailable" when it could not be
  // reached, "SecureConnectionNotVerified" when TLS could not verify it (the CA file or its
  // certificate is wrong; logged as an error), "Unknown" when it answered neither a token nor an error.
  std::string m_error;

 private:
  LoginGCP();
  WebProxy ProxyFor(const std::string& url) const;

  std::string m_account;
  std::string m_password;
  std::string m_print_token;
  std::string m_xmpp_token;
  std::string m_captcha_token;
  std::string m_captcha_url;
  std::string m_captcha_answer;
  CURL* m_curl = nullptr;

  std::string m_signin_url;
  base::CurlSettings m_settings;
  ProxySource m_proxy_source;
};

#endif  // SKYRELAY_WEB_LOGINGCP_H

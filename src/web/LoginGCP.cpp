/*
 * Signs in to a ClientLogin-style account service with libcurl and keeps the tokens it returns.
 * Login runs LoginToService twice: first for the print service, then, only if that worked, for the
 * chat service. Each run builds a urlencoded POST body from the stored account and password and
 * sends it through the proxy chosen by ProxyFor, with the configured time-outs. It then scans the
 * plain-text answer line by line for "Auth=" or "Error=". A failure leaves a code in m_error; a
 * captcha demand also leaves a captcha token and image path, which the next Login sends back
 * together with the user's answer.
 */
#include "web/LoginGCP.h"

#include <exception>
#include <memory>

#include "base/LogText.h"
#include "base/Logger.h"
#include "base/SimpleUrlFetcher.h"
#include "base/StringUtility.h"
#include "settings/CurlProxy.h"
#include "settings/IPreferences.h"
#include "settings/WebProxyUtility.h"

namespace {

const std::string TOKENKEY = "Auth=";
const std::string ERRORKEY = "Error=";
const std::string CAPTCHA_TOKENKEY = "CaptchaToken=";
const std::string CAPTCHA_URL_KEY = "CaptchaUrl=";
const std::string kCloudPrintServiceName = "cloudprint";
const std::string kGoogleTalkServiceName = "chromiumsync";
const char kDefaultSignInUrl[] = "https://www.google.com/accounts/ClientLogin";
const char kSource[] = "TavexCloudPrint_1.0";

// Overwrites a secret before its memory is given back.
void Forget(std::string& secret) {
  // Filling with zeros first matters: clear alone keeps the old characters in the buffer until it
  // is reused or freed.
  secret.assign(secret.size(), '\0');
  secret.clear();
}

// The folder of the sign-in URL, with its trailing '/': where the captcha images are.
std::string CaptchaUrlHead(const std::string& signin_url) {
  // Drops any query or fragment before searching for the last '/'. For example,
  // "a/b/ClientLogin?x=1" gives "a/b/". A URL with no '/' gives "", since npos + 1 is 0.
  const std::size_t query = signin_url.find_first_of("?#");
  const std::string url = signin_url.substr(0, query);
  return url.substr(0, url.rfind('/') + 1);
}

}  // namespace

LoginGCP* LoginGCP::GetInstance() {
  // Never destroyed: it outlives every other static that may still sign in.
  static LoginGCP* const instance = new LoginGCP();
  return instance;
}

LoginGCP::LoginGCP() : m_signin_url(kDefaultSignInUrl) {
  // A sign-in blocks the user interface: it gets short time-outs.
  m_settings.connect_timeout = std::chrono::seconds(15);
  m_settings.transfer_timeout = std::chrono::seconds(30);
  m_settings.stall_timeout = std::chrono::seconds(15);
}

void LoginGCP::SetSignInUrl(const std::string& url) { m_signin_url = url; }

void LoginGCP::SetCurlSettings(const base::CurlSettings& settings) { m_settings = settings; }

void LoginGCP::SetProxySource(ProxySource source) { m_proxy_source = std::move(source); }

WebProxy LoginGCP::ProxyFor(const std::string& url) const {
  WebProxy proxy;
  if (m_proxy_source) {
    // A caller-set source replaces the preferences entirely, including when it answers with no
    // proxy.
    proxy = m_proxy_source(url);
  } else {
    try {
      IPreferences::Instance()->GetWebProxy(proxy);
    } catch (const std::exception& e) {
      // An unreadable preference is not a sign-in failure: the request goes out directly.
      SKY_LOG(error) << "no web proxy setting, signing in directly: " << e.what();
      proxy = WebProxy();
    }
  }
  // The bypass check runs on the proxy from either source, so a caller-set proxy is also skipped
  // for hosts on its bypass list.
  if (proxy.use_proxy && WebProxyUtility::ShouldUrlBypass(url, proxy.bypass_list)) proxy.use_proxy = false;
  return proxy;
}

bool LoginGCP::Login(const std::string& account, const std::string& password,
                     const std::string& captcha) {
  m_account = account;
  m_password = password;
  m_captcha_answer = captcha;
  SKY_LOG(trace) << "Start LoginToCloudPrint.";
  // Here, as in every LoginTo* method, true means failure, so the chat sign-in is only tried once
  // the print token has been obtained.
  bool failed = LoginToCloudPrint(account, password, captcha);
  SKY_LOG(trace) << "LoginToCloudPrint result:" << (failed ? 1 : 0);
  if (!failed) {
    SKY_LOG(trace) << "Start LoginToGtalk.";
    // No captcha answer is passed on: the captcha fields only ever go with the print service's
    // request.
    failed = LoginToGtalk(account, password);
    SKY_LOG(trace) << "LoginToGtalk result:" << (failed ? 1 : 0);
  }
  return failed;
}

bool LoginGCP::LoginToCloudPrint(const std::string& account, const std::string& password,
                                 const std::string& captcha) {
  return LoginToService(account, password, captcha, kCloudPrintServiceName, m_print_token);
}

bool LoginGCP::LoginToGtalk(const std::string& account, const std::string& password) {
  return LoginToService(account, password, std::string(), kGoogleTalkServiceName, m_xmpp_token);
}

namespace {

// What the account service's error means to the person signing in; "" for one it does not document.
std::string FailureCause(const std::string& error) {
  static const struct {
    const char* error;
    const char* cause;
  } kCauses[] = {
      {"BadAuthentication", "the account or its password is wrong"},
      {"CaptchaRequired", "the service asks for the letters of a captcha picture"},
      {"NotVerified", "the account's e-mail address is not verified"},
      {"TermsNotAgreed", "the account has not agreed to the service's terms"},
      {"AccountDeleted", "the account is deleted"},
      {"AccountDisabled", "the account is disabled"},
      {"ServiceDisabled", "the account may not use this service"},
      {"ServiceUnavailable", "the service is unavailable for now"},
      {"SecureConnectionNotVerified", "the secure connection could not be verified, see the line above"},
  };
  for (const auto& known : kCauses) {
    // Matching ignores case, so "badauthentication" gets the same text as "BadAuthentication".
    if (base::StringUtility::EqualIgnoreCase(error, known.error)) return known.cause;
  }
  return "";
}

}  // namespace

bool LoginGCP::LoginToService(const std::string& account, const std::string& password,
                              const std::string& captcha, const std::string& service,
                              std::string& token) {
  SKY_LOG(debug) << "Start LoginToService.";
  // GenerateFields reads these members rather than its own arguments, so they must be set before
  // it runs.
  m_account = account;
  m_password = password;
  base::CurlGlobalInit();
  // The handle is freed by its deleter on every path; m_curl borrows it only so that the escaping
  // in GenerateFields can use it.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  m_curl = curl.get();
  std::string body;
  std::string fields;
  base::TransferWatch watch;
  // A failed curl_easy_init shows up as CURLE_FAILED_INIT, which skips every later step and is
  // reported as "NetworkNotAvailable".
  CURLcode rc = m_curl ? base::ConfigureCurlHandle(m_curl, m_settings, &watch) : CURLE_FAILED_INIT;
  if (rc == CURLE_OK) {
    const WebProxy proxy = ProxyFor(m_signin_url);
    SKY_LOG(trace) << (proxy.use_proxy ? "Set web proxy" : "Not using web proxy.");
    rc = ApplyWebProxy(m_curl, proxy);
  }
  long http_status = 0;
  char curl_error[CURL_ERROR_SIZE] = {};
  std::string own_page;  // why, when the sign-in address leads to the own web user interface
  if (rc == CURLE_OK) {
    // The error buffer is a local array, which is why the handle is released at the end of this
    // function, before that array goes away.
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, curl_error);
    GenerateFields(fields, service, captcha);
    curl_easy_setopt(m_curl, CURLOPT_URL, m_signin_url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, fields.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(fields.size()));
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, base::writeResponseString);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &body);
    rc = base::PerformTransfer(m_curl, &watch);
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &http_status);
    if (base::IsCertificateFailure(rc)) {
      SKY_LOG(error) << "sign-in: " << base::CertificateFailureText(m_curl, rc, m_settings, curl_error);
    }
    // When the sign-in address led only to this process's own web page, that refusal is kept and
    // later replaces any other cause in the log.
    if (rc != CURLE_OK && watch.OnlyOwnPage()) own_page = base::OwnPageRefusalText(m_curl, watch);
  }
  Forget(fields);
  Forget(m_password);
  // Cleared before the handle is freed, so m_curl never points at a released handle.
  m_curl = nullptr;
  curl.reset();

  std::string new_token;
  if (rc != CURLE_OK || !ParseToken(body, new_token)) {
    SKY_LOG(debug) << "Does not find:" << TOKENKEY;
    if (base::IsCertificateFailure(rc)) {
      // Not the network: the page says so, and the log names the CA file and the cause.
      m_error = "SecureConnectionNotVerified";
    } else if (rc != CURLE_OK) {
      m_error = "NetworkNotAvailable";
    } else if (!ParseResponseByKey(body, ERRORKEY, m_error)) {
      m_error = "Unknown";
    }
    // Captcha details are only read from an actual answer, so a network failure never overwrites
    // the token from an earlier captcha demand.
    if (rc == CURLE_OK && base::StringUtility::EqualIgnoreCase(m_error, "CaptchaRequired")) {
      ParseResponseByKey(body, CAPTCHA_TOKENKEY, m_captcha_token);
      ParseResponseByKey(body, CAPTCHA_URL_KEY, m_captcha_url);
    }
    std::string cause = FailureCause(m_error);
    // The logged cause is picked in this order: the own-page refusal, then curl's text for a
    // network failure, then the documented meaning of the error, and finally the HTTP status. For
    // example, an "Error=Foo" answer with status 403 logs "the sign-in service answered HTTP
    // status 403".
    if (!own_page.empty()) {
      cause = own_page;
    } else if (rc != CURLE_OK && !base::IsCertificateFailure(rc)) {
      cause = std::string("the sign-in service cannot be reached: ") + curl_easy_strerror(rc) +
              (curl_error[0] != '\0' ? std::string(" (") + curl_error + ")" : std::string());
    } else if (cause.empty()) {
      cause = "the sign-in service answered HTTP status " + std::to_string(http_status);
    }
    SKY_LOG(info) << "sign-in for " << service << " failed: " << base::LogText(m_error, 64) << " ("
                  << base::LogText(cause, 512) << ")";
    Forget(body);
    return true;
  }
  Forget(body);
  m_error.clear();
  m_captcha_token.clear();
  m_captcha_url.clear();
  m_captcha_answer.clear();
  // A present but empty "Auth=" value still counts as failure, even though m_error and the captcha
  // state have already been cleared.
  if (new_token.empty()) {
    SKY_LOG(debug) << "Token is empty";
    return true;
  }
  token = new_token;
  return false;
}

void LoginGCP::GenerateFields(std::string& fields, const std::string& service,
                              const std::string& captcha) {
  auto escape = [this](const std::string& value) {
    std::string out;
    // The handle is not needed by this libcurl's escaping; GenerateFields may run without one.
    char* escaped = curl_easy_escape(m_curl, value.data(), static_cast<int>(value.size()));
    if (escaped) {
      out = escaped;
      curl_free(escaped);
    }
    return out;
  };
  // Every user-supplied value is percent-encoded; the source value is a fixed constant and goes in
  // as it stands.
  fields = "accountType=HOSTED_OR_GOOGLE&Email=" + escape(m_account);
  fields += "&Passwd=" + escape(m_password);
  fields += "&service=" + escape(service);
  fields += std::string("&source=") + kSource;
  // The captcha token comes from the last failed attempt's answer. An answer given without a
  // preceding captcha demand sends an empty token.
  if (!captcha.empty()) {
    fields += "&logintoken=" + escape(m_captcha_token);
    fields += "&logincaptcha=" + escape(captcha);
  }
}

bool LoginGCP::ParseToken(const std::string& answer, std::string& token) {
  return ParseResponseByKey(answer, TOKENKEY, token);
}

bool LoginGCP::ParseResponseByKey(const std::string& answer, const std::string& key,
                                  std::string& value) {
  if (key.empty()) return false;
  std::size_t line = 0;
  // Each step jumps past the next CR or LF. With "\r\n" endings this yields an empty line, which
  // cannot match a non-empty key. For example, in "SID=x\nAuth=abc\n" with key "Auth=", the first
  // line fails, the next starts at 6, ends at 14, and the value is the substring (11, 3), "abc".
  while (line < answer.size()) {
    std::size_t end = answer.find_first_of("\r\n", line);
    if (end == std::string::npos) end = answer.size();
    // Only a match at the start of a line counts; the first matching line wins.
    if (answer.compare(line, key.size(), key) == 0) {
      value = answer.substr(line + key.size(), end - line - key.size());
      return true;
    }
    line = end + 1;
  }
  return false;
}

std::string LoginGCP::GetCaptchaURL() const {
  // Absolute captcha addresses are used as they stand; any other value is treated as relative to
  // the sign-in URL's folder.
  if (m_captcha_url.compare(0, 8, "https://") == 0 || m_captcha_url.compare(0, 7, "http://") == 0) {
    return m_captcha_url;
  }
  return CaptchaUrlHead(m_signin_url) + m_captcha_url;
}

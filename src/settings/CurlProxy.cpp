#include "settings/CurlProxy.h"

#include <string>

namespace {

long CurlProxyType(WebProxy::ProxyType type) {
  switch (type) {
    case WebProxy::WEB_PROXY_SOCKS4:
      return CURLPROXY_SOCKS4A;
    case WebProxy::WEB_PROXY_SOCKS5:
      // The proxy resolves the host name, as a SOCKS proxy of the network is expected to.
      return CURLPROXY_SOCKS5_HOSTNAME;
    case WebProxy::WEB_PROXY_HTTP:
    default:
      return CURLPROXY_HTTP;
  }
}

}  // namespace

CURLcode ApplyWebProxy(CURL* curl, const WebProxy& proxy) {
  if (curl == nullptr) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };

  // The record alone decides: no_proxy and the *_proxy variables of the environment are not
  // consulted again by libcurl.
  set(curl_easy_setopt(curl, CURLOPT_NOPROXY, ""));
  // Clear what an earlier call may have left on a reused handle.
  set(curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, nullptr));
  if (!proxy.use_proxy || proxy.host.empty()) {
    set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    return rc;
  }

  // An IPv6 address goes in brackets, or libcurl would read its last group as the port.
  std::string host = proxy.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  set(curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_PROXYTYPE, CurlProxyType(proxy.type)));
  if (proxy.port > 0 && proxy.port <= 65535) {
    set(curl_easy_setopt(curl, CURLOPT_PROXYPORT, proxy.port));
  }
  if (proxy.need_auth) {
    // Set apart rather than as "user:password", so a colon in either stays intact.
    set(curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY)));
  }
  return rc;
}

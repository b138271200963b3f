#ifndef SKYRELAY_SETTINGS_WEBPROXY_H
#define SKYRELAY_SETTINGS_WEBPROXY_H

#include <string>

// A web proxy setting as the whole connector passes it around. When use_proxy is false no other
// field counts. The preferences file stores the type as its number.
struct WebProxy {
  enum ProxyType { WEB_PROXY_HTTP = 0, WEB_PROXY_SOCKS4 = 1, WEB_PROXY_SOCKS5 = 2 };

  bool use_proxy = false;
  bool need_auth = false;
  ProxyType type = WEB_PROXY_HTTP;
  std::string host;
  long port = 0;
  std::string user;
  std::string password;
  // Hosts that go direct: entries each followed by ";".
  std::string bypass_list;
};

#endif  // SKYRELAY_SETTINGS_WEBPROXY_H

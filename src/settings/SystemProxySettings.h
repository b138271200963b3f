#ifndef SKYRELAY_SETTINGS_SYSTEMPROXYSETTINGS_H
#define SKYRELAY_SETTINGS_SYSTEMPROXYSETTINGS_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The system's web proxy settings in the shape the discovery reads: three manual proxies, an
// auto-configuration script and the hosts exempt from the proxy. Values are kept as given; the
// discovery decides what counts (an entry with enabled 0, an empty host or a port of 0 is unused).
struct SystemProxyEntry {
  long enabled = 0;
  std::string host;
  long port = 0;
};

struct SystemProxySettings {
  SystemProxyEntry http;
  SystemProxyEntry https;
  SystemProxyEntry socks;
  long pac_enabled = 0;
  std::string pac_url;
  std::vector<std::string> exceptions;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Fills the settings from the proxy variables (each in lower case, else in upper case):
//   http_proxy  -> the HTTP proxy, https_proxy -> the HTTPS proxy (both "[http://]host[:port]"),
//   all_proxy   -> the SOCKS proxy when it has a socks, socks5 or socks5h scheme,
//   no_proxy    -> the exceptions (comma-separated; a leading "." becomes "*."),
//   SKYRELAY_PAC_URL -> the auto-configuration script's URL.
// User information in a proxy URL is dropped; a missing port is 80 for http, 443 for https and
// 1080 for SOCKS; a port that is not a number from 1 to 65535 leaves the entry unused.
SystemProxySettings ReadSystemProxySettings(const EnvironmentLookup& lookup);

// ReadSystemProxySettings over the process's environment.
SystemProxySettings ReadSystemProxySettingsFromEnvironment();

#endif  // SKYRELAY_SETTINGS_SYSTEMPROXYSETTINGS_H

/*
 * Turns the proxy environment variables into SystemProxySettings through a lookup function, which
 * is getenv for ReadSystemProxySettingsFromEnvironment and can be any function for a caller of
 * ReadSystemProxySettings. Each variable is looked up in lower case first, then in upper case.
 * http_proxy and https_proxy go through ReadHttpEntry. all_proxy is kept only with a SOCKS scheme,
 * no_proxy is split into exceptions, and the auto-configuration URL is copied trimmed. A variable
 * that is unset, blank or refused leaves its part of the settings at the defaults, and a refused
 * one is logged as a warning.
 */
#include "settings/SystemProxySettings.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdlib>

#include "base/Logger.h"
#include "base/StringUtility.h"
#include "settings/ProxyAddress.h"

namespace {

using boost::algorithm::trim_copy;

// A lower-case variable that is set, even to an empty string, hides the upper-case one; the
// callers then treat a blank value as unset.
std::optional<std::string> Lookup(const EnvironmentLookup& lookup, const std::string& lower,
                                  const std::string& upper) {
  auto value = lookup(lower);
  if (!value) value = lookup(upper);
  return value;
}

// Reads "[scheme://][user[:password]@]host[:port][/...]". scheme_out gets the lower-case scheme,
// empty when none is written. False for a value without a host.
bool ParseProxyUrl(const std::string& value, std::string& scheme_out, SystemProxyEntry& entry) {
  std::string rest = trim_copy(value);
  scheme_out.clear();
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    scheme_out = base::StringUtility::ToLower(rest.substr(0, scheme_end));
    rest = rest.substr(scheme_end + 3);
  }
  // The path is cut first, then the last '@' ends any user information, so "u@x@proxy:3128/p"
  // leaves "proxy:3128".
  rest = rest.substr(0, rest.find('/'));
  const auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);

  long default_port = 80;
  if (scheme_out == "https") {
    default_port = 443;
  } else if (scheme_out.rfind("socks", 0) == 0) {
    default_port = 1080;
  }
  std::string host;
  long port = 0;
  SplitProxyAddress(rest, default_port, host, port);
  if (host.empty()) return false;
  // A port that is not usable stays 0, which leaves the entry unused.
  entry.enabled = 1;
  entry.host = host;
  entry.port = port;
  return true;
}

void ReadHttpEntry(const EnvironmentLookup& lookup, const std::string& lower,
                   const std::string& upper, SystemProxyEntry& entry) {
  const auto value = Lookup(lookup, lower, upper);
  if (!value || trim_copy(*value).empty()) return;
  std::string scheme;
  SystemProxyEntry parsed;
  // The value is parsed into a scratch entry, so a refused value leaves the caller's entry as it
  // was.
  if (!ParseProxyUrl(*value, scheme, parsed)) {
    SKY_LOG(warning) << "Ignoring " << lower << ": no proxy host in it";
    return;
  }
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    SKY_LOG(warning) << "Ignoring " << lower << ": unsupported proxy scheme " << scheme;
    return;
  }
  entry = parsed;
}

}  // namespace

SystemProxySettings ReadSystemProxySettings(const EnvironmentLookup& lookup) {
  SystemProxySettings settings;
  ReadHttpEntry(lookup, "http_proxy", "HTTP_PROXY", settings.http);
  ReadHttpEntry(lookup, "https_proxy", "HTTPS_PROXY", settings.https);

  if (const auto all = Lookup(lookup, "all_proxy", "ALL_PROXY"); all && !trim_copy(*all).empty()) {
    std::string scheme;
    SystemProxyEntry parsed;
    if (ParseProxyUrl(*all, scheme, parsed) &&
        (scheme == "socks" || scheme == "socks5" || scheme == "socks5h")) {
      settings.socks = parsed;
    } else {
      SKY_LOG(warning) << "Ignoring all_proxy: only a socks5:// proxy is used from it";
    }
  }

  // An empty no_proxy simply yields no items. Example: " .corp, ,localhost" gives "*.corp" and
  // "localhost".
  if (const auto no_proxy = Lookup(lookup, "no_proxy", "NO_PROXY")) {
    std::vector<std::string> items;
    boost::algorithm::split(items, *no_proxy, boost::algorithm::is_any_of(","));
    for (std::string& item : items) {
      boost::algorithm::trim(item);
      if (item.empty()) continue;
      if (item.front() == '.') item = "*" + item;
      settings.exceptions.push_back(item);
    }
  }

  // This variable is read only by this exact name, with no lower-case form.
  if (const auto pac = lookup("SKYRELAY_PAC_URL"); pac && !trim_copy(*pac).empty()) {
    settings.pac_enabled = 1;
    settings.pac_url = trim_copy(*pac);
  }
  return settings;
}

SystemProxySettings ReadSystemProxySettingsFromEnvironment() {
  // getenv's pointer is copied into a std::string at once.
  return ReadSystemProxySettings([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

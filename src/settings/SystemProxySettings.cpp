#include "settings/SystemProxySettings.h"

#include <cstdlib>

#include "base/Logger.h"
#include "base/StringUtility.h"

namespace {

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::optional<std::string> Lookup(const EnvironmentLookup& lookup, const std::string& lower,
                                  const std::string& upper) {
  auto value = lookup(lower);
  if (!value) value = lookup(upper);
  return value;
}

// A port of 1 to 65535 written in decimal digits only; 0 for anything else.
long ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const long port = std::strtol(text.c_str(), nullptr, 10);
  return port <= 65535 ? port : 0;
}

// Reads "[scheme://][user[:password]@]host[:port][/...]". scheme_out gets the lower-case scheme,
// empty when none is written. False for a value without a host.
bool ParseProxyUrl(const std::string& value, std::string& scheme_out, SystemProxyEntry& entry) {
  std::string rest = Trim(value);
  scheme_out.clear();
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    scheme_out = base::StringUtility::ToLower(rest.substr(0, scheme_end));
    rest = rest.substr(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  const auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);

  std::string host;
  std::string port;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') {
      has_port = true;
      port = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port = rest.substr(colon + 1);
    }
  }
  if (host.empty()) return false;

  entry.enabled = 1;
  entry.host = host;
  if (has_port) {
    entry.port = ParsePort(port);
  } else if (scheme_out == "https") {
    entry.port = 443;
  } else if (scheme_out.rfind("socks", 0) == 0) {
    entry.port = 1080;
  } else {
    entry.port = 80;
  }
  return true;
}

void ReadHttpEntry(const EnvironmentLookup& lookup, const std::string& lower, const std::string& upper,
                   SystemProxyEntry& entry) {
  const auto value = Lookup(lookup, lower, upper);
  if (!value || Trim(*value).empty()) return;
  std::string scheme;
  SystemProxyEntry parsed;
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

  if (const auto all = Lookup(lookup, "all_proxy", "ALL_PROXY"); all && !Trim(*all).empty()) {
    std::string scheme;
    SystemProxyEntry parsed;
    if (ParseProxyUrl(*all, scheme, parsed) &&
        (scheme == "socks" || scheme == "socks5" || scheme == "socks5h")) {
      settings.socks = parsed;
    } else {
      SKY_LOG(warning) << "Ignoring all_proxy: only a socks5:// proxy is used from it";
    }
  }

  if (const auto no_proxy = Lookup(lookup, "no_proxy", "NO_PROXY")) {
    std::string::size_type start = 0;
    while (start <= no_proxy->size()) {
      auto end = no_proxy->find(',', start);
      if (end == std::string::npos) end = no_proxy->size();
      std::string item = Trim(no_proxy->substr(start, end - start));
      if (!item.empty() && item.front() == '.') item = "*" + item;
      if (!item.empty()) settings.exceptions.push_back(item);
      start = end + 1;
    }
  }

  if (const auto pac = lookup("SKYRELAY_PAC_URL"); pac && !Trim(*pac).empty()) {
    settings.pac_enabled = 1;
    settings.pac_url = Trim(*pac);
  }
  return settings;
}

SystemProxySettings ReadSystemProxySettingsFromEnvironment() {
  return ReadSystemProxySettings([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

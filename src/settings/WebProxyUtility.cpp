#include "settings/WebProxyUtility.h"

#include <pacparser.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/LogText.h"
#include "base/FileSystemTool.h"
#include "base/Logger.h"
#include "base/SimpleUrlFetcher.h"
#include "base/StringUtility.h"
#include "base/Url.h"
#include "settings/ProxyAddress.h"

namespace {

using boost::algorithm::trim_copy;

// Longest host, script URL or exception taken from the settings, in bytes.
const std::string::size_type kMaxSettingLength = 255;

struct DiscoveryState {
  // Guards everything below and every use of pacparser, whose evaluator is process-wide.
  std::recursive_mutex mutex;
  WebProxyUtility::Options options = WebProxyUtility::DefaultOptions();
  WebProxy cache;
  std::optional<std::chrono::steady_clock::time_point> cache_time;
};

DiscoveryState& State() {
  static DiscoveryState state;
  return state;
}

bool UsableText(const std::string& text) {
  return !text.empty() && text.size() <= kMaxSettingLength;
}

bool ParseManualProxy(const SystemProxyEntry& entry, WebProxy::ProxyType type, WebProxy& proxy) {
  if (entry.enabled == 0 || entry.enabled < INT_MIN || entry.enabled > INT_MAX) return false;
  if (!UsableText(entry.host)) return false;
  if (entry.port <= 0 || entry.port > INT_MAX) return false;
  proxy.use_proxy = true;
  proxy.type = type;
  proxy.host = entry.host;
  proxy.port = entry.port;
  proxy.need_auth = false;
  return true;
}

int LogPacParserError(const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  const std::string line = trim_copy(std::string(text));
  if (!line.empty()) SKY_LOG(warning) << "Proxy auto-configuration: " << base::LogText(line);
  return 0;
}

// Evaluates the script in the file for url; the empty string when it gives no answer.
std::string EvaluatePacFile(const std::string& script_path, const std::string& url) {
  base::Url parsed;
  pacparser_set_error_printer(LogPacParserError);
  if (!pacparser_init()) return std::string();
  std::string answer;
  try {
    if (pacparser_parse_pac_file(script_path.c_str()) && parsed.Parse(url)) {
      const char* result = pacparser_find_proxy(url.c_str(), parsed.GetHost().c_str());
      if (result != nullptr) answer = result;
    }
  } catch (...) {
    answer.clear();
  }
  pacparser_cleanup();
  return answer;
}

bool ParseAutoProxyConfiguration(const SystemProxySettings& settings, const std::string& url,
                                 const base::CurlSettings& fetch, WebProxy& proxy) {
  if (settings.pac_enabled == 0 || !UsableText(settings.pac_url)) return false;

  std::filesystem::path script;
  if (base::FileSystemTool::GetTempFilePath(script) != 0) {
    SKY_LOG(warning) << "No temporary file for the proxy auto-configuration script";
    return false;
  }
  std::string answer;
  {
    base::SimpleUrlFetcher fetcher(fetch);
    if (fetcher.FetchAsFile(settings.pac_url, script.string())) {
      answer = EvaluatePacFile(script.string(), url);
    } else {
      // The URL may carry credentials, so it stays out of the log.
      SKY_LOG(warning) << "Cannot download the proxy auto-configuration script";
    }
  }
  base::FileSystemTool::RemoveFile(script);

  if (answer.empty()) return false;
  if (!WebProxyUtility::ParsePacAnswer(answer, proxy)) {
    SKY_LOG(warning) << "Unusable proxy auto-configuration answer: " << base::LogText(answer);
    return false;
  }
  return true;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// pacparser keeps a small copy of every URL it is asked about (tens of bytes per discovery, about
// once every five minutes); that is the library's, not ours, so the leak checker leaves it out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpacparser.so\n"; }
#endif

WebProxyUtility::Options WebProxyUtility::DefaultOptions() {
  Options options;
  options.settings_source = [] { return ReadSystemProxySettingsFromEnvironment(); };
  options.clock = [] { return std::chrono::steady_clock::now(); };
  options.fetch.connect_timeout = std::chrono::seconds(10);
  options.fetch.transfer_timeout = std::chrono::seconds(30);
  options.fetch.follow_redirects = true;
  return options;
}

void WebProxyUtility::Configure(const Options& options) {
  DiscoveryState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  const Options defaults = DefaultOptions();
  state.options = options;
  if (!state.options.settings_source) state.options.settings_source = defaults.settings_source;
  if (!state.options.clock) state.options.clock = defaults.clock;
  state.cache = WebProxy();
  state.cache_time.reset();
}

bool WebProxyUtility::DiscoverProxyServer(const std::string& url, WebProxy& proxy) {
  DiscoveryState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);

  if (state.cache_time) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(state.options.clock() - *state.cache_time);
    // Whole minutes: fresh for less than five minutes (and while the stamp lies ahead).
    if (elapsed.count() / 60 <= 4) {
      proxy = state.cache;
      return true;
    }
  }

  SystemProxySettings settings;
  try {
    settings = state.options.settings_source();
  } catch (const std::exception& e) {
    SKY_LOG(warning) << "Cannot read the system's proxy settings: " << e.what();
  }
  for (const std::string& host : settings.exceptions) {
    if (UsableText(host)) proxy.bypass_list += host + ";";
  }

  try {
    if (!ParseAutoProxyConfiguration(settings, url, state.options.fetch, proxy) &&
        !ParseManualProxy(settings.http, WebProxy::WEB_PROXY_HTTP, proxy) &&
        !ParseManualProxy(settings.https, WebProxy::WEB_PROXY_HTTP, proxy) &&
        !ParseManualProxy(settings.socks, WebProxy::WEB_PROXY_SOCKS5, proxy)) {
      proxy.use_proxy = false;
    }
    state.cache = proxy;
    state.cache_time = state.options.clock();
  } catch (const std::exception& e) {
    SKY_LOG(warning) << "Web proxy discovery failed: " << e.what();
    return true;
  }
  if (proxy.use_proxy) {
    SKY_LOG(debug) << "Web proxy in force: " << proxy.host << ":" << proxy.port << " (type "
                   << static_cast<int>(proxy.type) << ")";
  } else {
    SKY_LOG(debug) << "No web proxy in force";
  }
  return true;
}

bool WebProxyUtility::ParsePacAnswer(const std::string& answer, WebProxy& proxy) {
  std::vector<std::string> entries;
  boost::algorithm::split(entries, answer, boost::algorithm::is_any_of(";"));
  for (std::string& entry : entries) {
    boost::algorithm::trim(entry);
    if (entry.empty()) continue;

    const auto blank = entry.find_first_of(" \t");
    const std::string keyword = base::StringUtility::ToLower(entry.substr(0, blank));
    if (blank == std::string::npos) {
      if (keyword == "direct") {
        proxy.use_proxy = false;
        return true;
      }
      continue;
    }
    WebProxy::ProxyType type;
    long default_port;
    if (keyword == "proxy" || keyword == "http") {
      type = WebProxy::WEB_PROXY_HTTP;
      default_port = 80;
    } else if (keyword == "socks" || keyword == "socks5") {
      type = WebProxy::WEB_PROXY_SOCKS5;
      default_port = 1080;
    } else if (keyword == "socks4") {
      type = WebProxy::WEB_PROXY_SOCKS4;
      default_port = 1080;
    } else {
      // HTTPS proxies (TLS to the proxy) and unknown keywords: try the next entry.
      continue;
    }
    std::string host;
    long port = 0;
    if (!SplitProxyAddress(trim_copy(entry.substr(blank)), default_port, host, port)) continue;
    proxy.use_proxy = true;
    proxy.type = type;
    proxy.host = host;
    proxy.port = port;
    proxy.need_auth = false;
    return true;
  }
  return false;
}

bool WebProxyUtility::ShouldUrlBypass(const std::string& url, const std::string& bypass_list) {
  base::Url parsed;
  if (!parsed.Parse(url)) return false;
  const std::string host = base::StringUtility::ToLower(parsed.GetHost());
  const std::string bare = host.rfind("www.", 0) == 0 ? host.substr(4) : host;
  const std::string starred = bare.size() > 3 ? "*." + bare : host;

  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, bypass_list, boost::algorithm::is_any_of(";"));
  for (const std::string& entry : pieces) {
    const std::string piece = base::StringUtility::ToLower(trim_copy(entry));
    if (piece.empty()) continue;
    if (piece == host || piece == bare || piece == starred) return true;
  }
  return false;
}

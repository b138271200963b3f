#include "settings/WebProxyUtility.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/BoundedHelper.h"
#include "base/LogText.h"
#include "base/FileSystemTool.h"
#include "base/Logger.h"
#include "base/OwnWebAddress.h"
#include "base/SimpleUrlFetcher.h"
#include "base/StringUtility.h"
#include "base/Url.h"
#include "settings/ProxyAddress.h"

namespace {

using boost::algorithm::trim_copy;

// Longest host, script URL or exception taken from the settings, in bytes.
const std::string::size_type kMaxSettingLength = 255;

struct DiscoveryState {
  // Guards everything below: one discovery at a time. A script runs in a process of its own within
  // bounds, so no discovery holds it longer than a download and those bounds.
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

// Whether a proxy at host:port leads to the own page: by its text (a loopback address, localhost),
// or, for a name at the page's port, by where it resolves (every address it gives is the page's).
// The name is resolved as a connection would resolve it, within the fetch settings' bounds and cut
// by their stop; one that does not resolve in time is not the page.
bool NamesOwnPage(const std::string& host, long port, const base::CurlSettings& settings) {
  if (port <= 0 || port > 65535) return false;
  if (base::IsOwnWebAddress(host, static_cast<unsigned short>(port))) return true;
  if (port != base::OwnWebPort() || host.empty() || host.find_first_of(":[]/@?#%") != std::string::npos) return false;
  std::string address;
  return base::LeadsOnlyToOwnPage("http://" + host + ":" + std::to_string(port) + "/", settings, address);
}

base::CurlSettings FetchSettings() {
  std::lock_guard<std::recursive_mutex> lock(State().mutex);
  return State().options.fetch;
}

// A proxy there would be this process's own page, which answers as to an administrator and is no
// proxy: every call through it would fail. The next choice is taken instead.
void WarnOwnPage(const char* source, const std::string& host, long port) {
  SKY_LOG(warning) << source << " names " << base::LogText(host) << ":" << port
                   << ", this connector's own web user interface, as the web proxy; it is not used as a proxy";
}

bool ParseManualProxy(const SystemProxyEntry& entry, WebProxy::ProxyType type, const char* source,
                      WebProxy& proxy) {
  if (entry.enabled == 0 || entry.enabled < INT_MIN || entry.enabled > INT_MAX) return false;
  if (!UsableText(entry.host)) return false;
  if (entry.port <= 0 || entry.port > INT_MAX) return false;
  if (NamesOwnPage(entry.host, entry.port, FetchSettings())) {
    WarnOwnPage(source, entry.host, entry.port);
    return false;
  }
  proxy.use_proxy = true;
  proxy.type = type;
  proxy.host = entry.host;
  proxy.port = entry.port;
  proxy.need_auth = false;
  return true;
}

std::string EvaluatorPath(const WebProxyUtility::Options& options) {
  if (!options.pac_evaluator.empty()) return options.pac_evaluator;
  return base::HelperBesideExecutable("skyrelay-pac");
}

// Runs the script in the file through the evaluator program (a process of its own, limited in CPU
// time and address space, killed past the time limit or on a stop), so that no script can hold this
// process, its locks or its memory. True when the script answered; answer then holds its answer.
bool EvaluatePacFile(const std::string& script_path, const std::string& url,
                     const WebProxyUtility::Options& options, std::string& answer) {
  base::Url parsed;
  if (!parsed.Parse(url)) return false;
  const std::string evaluator = EvaluatorPath(options);
  const int script = ::open(script_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (script < 0) {
    SKY_LOG(warning) << "Cannot start the proxy auto-configuration evaluator";
    return false;
  }
  base::HelperBounds bounds;
  bounds.time_limit = options.pac_time_limit;
  bounds.cpu_seconds = options.pac_cpu_seconds;
  bounds.memory_mib = options.pac_memory_mib;
  const base::HelperRun run =
      base::RunBoundedHelper(evaluator, {url, parsed.GetHost()}, script, bounds, options.fetch.cancel);
  ::close(script);
  switch (run.end) {
    case base::HelperRun::End::kAnswered:
      answer = run.answer;
      return true;
    case base::HelperRun::End::kStopped:
      return false;
    case base::HelperRun::End::kNotStarted:
      SKY_LOG(error) << "The proxy auto-configuration evaluator " << base::LogText(evaluator) << " "
                     << run.errors << "; it is not run";
      return false;
    case base::HelperRun::End::kTooLong:
      SKY_LOG(warning) << "The proxy auto-configuration script's answer is too long";
      return false;
    case base::HelperRun::End::kPastBound:
      SKY_LOG(warning) << "The proxy auto-configuration script ran past its bound ("
                       << options.pac_time_limit.count() << " ms, " << options.pac_cpu_seconds << " s of CPU, "
                       << options.pac_memory_mib << " MiB) and was stopped";
      return false;
    case base::HelperRun::End::kFailed:
      break;
  }
  SKY_LOG(warning) << "Proxy auto-configuration: " << base::LogText(run.errors, 1024);
  return false;
}

// The first usable entry of a script's answer decides; own_page tells whether an entry naming the
// own web user interface was passed over (and warned about).
bool ParsePacEntries(const std::string& answer, WebProxy& proxy, bool& own_page) {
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
    if (NamesOwnPage(host, port, FetchSettings())) {
      if (!own_page) WarnOwnPage("The proxy auto-configuration script", host, port);
      own_page = true;
      continue;
    }
    proxy.use_proxy = true;
    proxy.type = type;
    proxy.host = host;
    proxy.port = port;
    proxy.need_auth = false;
    return true;
  }
  return false;
}

bool ParseAutoProxyConfiguration(const SystemProxySettings& settings, const std::string& url,
                                 const WebProxyUtility::Options& options, WebProxy& proxy) {
  if (settings.pac_enabled == 0 || !UsableText(settings.pac_url)) return false;

  std::filesystem::path script;
  if (base::FileSystemTool::GetTempFilePath(script) != 0) {
    SKY_LOG(warning) << "No temporary file for the proxy auto-configuration script";
    return false;
  }
  std::string answer;
  {
    base::SimpleUrlFetcher fetcher(options.fetch);
    if (fetcher.FetchAsFile(settings.pac_url, script.string())) {
      if (!EvaluatePacFile(script.string(), url, options, answer)) answer.clear();
    } else {
      // The URL may carry credentials, so it stays out of the log.
      SKY_LOG(warning) << "Cannot download the proxy auto-configuration script";
    }
  }
  base::FileSystemTool::RemoveFile(script);

  if (answer.empty()) return false;
  bool own_page = false;
  if (!ParsePacEntries(answer, proxy, own_page)) {
    // An answer that named only the own page was warned about already.
    if (!own_page) SKY_LOG(warning) << "Unusable proxy auto-configuration answer: " << base::LogText(answer);
    return false;
  }
  return true;
}

}  // namespace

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
    // Whole minutes: fresh for less than five minutes (and while the stamp lies ahead). A proxy
    // found before the own page had its port is looked for again.
    if (elapsed.count() / 60 <= 4 && !NamesOwnWebPage(state.cache)) {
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
    if (!ParseAutoProxyConfiguration(settings, url, state.options, proxy) &&
        !ParseManualProxy(settings.http, WebProxy::WEB_PROXY_HTTP, "The HTTP proxy setting (http_proxy)", proxy) &&
        !ParseManualProxy(settings.https, WebProxy::WEB_PROXY_HTTP, "The HTTPS proxy setting (https_proxy)",
                          proxy) &&
        !ParseManualProxy(settings.socks, WebProxy::WEB_PROXY_SOCKS5, "The SOCKS proxy setting (all_proxy)",
                          proxy)) {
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
  bool own_page = false;
  return ParsePacEntries(answer, proxy, own_page);
}

bool WebProxyUtility::NamesOwnWebPage(const WebProxy& proxy) {
  return proxy.use_proxy && NamesOwnPage(proxy.host, proxy.port, FetchSettings());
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

#ifndef SKYRELAY_SETTINGS_WEBPROXYUTILITY_H
#define SKYRELAY_SETTINGS_WEBPROXYUTILITY_H

#include <chrono>
#include <functional>
#include <string>

#include "base/CurlSetup.h"
#include "settings/SystemProxySettings.h"
#include "settings/WebProxy.h"

// Finds the web proxy in force from the system's proxy settings: an auto-configuration script
// first, then the manual HTTP, HTTPS and SOCKS proxies, else none. Results are kept process-wide
// for less than five minutes.
class WebProxyUtility {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    // Where the system's settings come from; by default the proxy environment variables.
    std::function<SystemProxySettings()> settings_source;
    // Time source of the discovery cache; by default the steady clock.
    Clock clock;
    // How auto-configuration scripts are downloaded (CA bundle, time-outs, redirects); its cancel
    // flag also stops a script's evaluation.
    base::CurlSettings fetch;
    // Scripts run in the evaluator program (skyrelay-pac; empty: the one beside this executable),
    // a process of its own with at most this much CPU time and address space, killed past the time
    // limit. A script past a bound counts as a script that gave no answer.
    std::string pac_evaluator;
    std::chrono::milliseconds pac_time_limit{std::chrono::seconds(5)};
    long pac_cpu_seconds = 2;
    long pac_memory_mib = 256;
  };
  static Options DefaultOptions();
  // Replaces the options for the whole process and empties the discovery cache.
  static void Configure(const Options& options);

  // Fills proxy with the proxy in force for url (only a script looks at the URL) and appends the
  // settings' exceptions to its bypass_list. Always returns true; failures fall through to the next
  // source, or to no proxy.
  static bool DiscoverProxyServer(const std::string& url, WebProxy& proxy);

  // True when the URL's host is on the bypass list ("a;b;..."): the host itself, the host without a
  // leading "www.", or "*." followed by that, compared in any letter case.
  static bool ShouldUrlBypass(const std::string& url, const std::string& bypass_list);

  // Reads a script's answer ("PROXY host:port; SOCKS host:port; DIRECT"): the first usable entry
  // decides. True when one did; an answer with no usable entry leaves proxy as it was. An entry that
  // leads to this connector's own web user interface is not usable (one warning says so).
  static bool ParsePacAnswer(const std::string& answer, WebProxy& proxy);

  // Whether the record's proxy is this connector's own web user interface, which is never a proxy:
  // its address, or a name at the page's port that resolves only to the page's addresses (resolved
  // within the fetch settings' bounds, cut by their stop).
  static bool NamesOwnWebPage(const WebProxy& proxy);
};

#endif  // SKYRELAY_SETTINGS_WEBPROXYUTILITY_H

// The proxy environment: each input line is the value of one variable (an empty line leaves it
// unset), read into the system's settings, which the discovery then turns into the proxy in force.
// Auto-configuration stays off so that nothing is fetched.

#include <optional>

#include "fuzz/FuzzSupport.h"
#include "settings/ProxyAddress.h"
#include "settings/SystemProxySettings.h"
#include "settings/WebProxyUtility.h"

namespace {

const char* const kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "SKYRELAY_PAC_URL"};
const size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::vector<std::string> values = fuzz::Split(fuzz::Text(data, size), '\n', kCount);
  SystemProxySettings settings = ReadSystemProxySettings([&](const std::string& name) -> std::optional<std::string> {
    for (size_t i = 0; i < kCount; ++i) {
      if (name == kNames[i] && !values[i].empty()) return values[i];
    }
    return std::nullopt;
  });
  settings.pac_enabled = 0;

  WebProxyUtility::Options options = WebProxyUtility::DefaultOptions();
  options.settings_source = [&settings] { return settings; };
  WebProxyUtility::Configure(options);
  WebProxy proxy;
  WebProxyUtility::DiscoverProxyServer("https://www.example.test/x", proxy);
  WebProxyUtility::ShouldUrlBypass("https://www.example.test/x", proxy.bypass_list);

  std::string host;
  long port = 0;
  SplitProxyAddress(values[0], 80, host, port);
  return 0;
}

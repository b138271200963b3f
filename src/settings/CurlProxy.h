#ifndef SKYRELAY_SETTINGS_CURLPROXY_H
#define SKYRELAY_SETTINGS_CURLPROXY_H

#include <curl/curl.h>

#include "settings/WebProxy.h"

// Makes a curl handle go through the given proxy, or connect directly when use_proxy is false
// (then neither the proxy environment variables nor an earlier proxy on the handle apply).
// Credentials are set only when need_auth is true. Returns CURLE_OK or the first refused option.
CURLcode ApplyWebProxy(CURL* curl, const WebProxy& proxy);

#endif  // SKYRELAY_SETTINGS_CURLPROXY_H

// preferences.xml: read (an unreadable file is moved aside), then the proxy id and the stored
// sign-in and proxy values asked for.

#include "fuzz/FuzzSupport.h"
#include "settings/XmlPreferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  static fuzz::ScratchFile file("preferences.xml");
  XmlPreferences preferences(file.Write(fuzz::Text(data, size)), XmlPreferences::Options());
  preferences.GetProxyId();
  for (const char* key : {KEY_PROXY_USE_PROXY, KEY_PROXY_PROXY_TYPE, KEY_PROXY_HOST, KEY_PROXY_PORT,
                          KEY_PROXY_NEED_AUTH, KEY_PROXY_USER, KEY_PROXY_PASSWD,
                          "preferences.authentication.userid", "preferences.authentication.printtoken",
                          "preferences.authentication.xmpptoken", "preferences", ""}) {
    preferences.GetSettings(key);
  }
  return 0;
}

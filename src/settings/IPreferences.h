#ifndef SKYRELAY_SETTINGS_IPREFERENCES_H
#define SKYRELAY_SETTINGS_IPREFERENCES_H

#include <map>
#include <string>

#include "settings/WebProxy.h"

extern const char* const SETTINGS_FILE_NAME;
extern const char* const KEY_PROXY_ID;
extern const char* const KEY_PROXY_USE_PROXY;
extern const char* const KEY_PROXY_PROXY_TYPE;
extern const char* const KEY_PROXY_HOST;
extern const char* const KEY_PROXY_PORT;
extern const char* const KEY_PROXY_NEED_AUTH;
extern const char* const KEY_PROXY_USER;
extern const char* const KEY_PROXY_PASSWD;

// The connector's read-write preferences (preferences.xml): its proxy id, the stored sign-in, and
// the web proxy in force for the outside services.
class IPreferences {
 public:
  virtual ~IPreferences();

  // The web proxy in force, from a five-minute cache or a new discovery. Always true.
  virtual bool GetWebProxy(WebProxy& proxy) = 0;
  // Stores the record (all but its bypass list) under "preferences.proxy" and saves.
  virtual void SetWebProxy(const WebProxy& proxy) = 0;
  // Discovers the system's proxy, bypassing the cache, and stores it as above.
  virtual void SetWebProxy() = 0;
  // This installation's id: a random UUID, made and saved when missing.
  virtual std::string GetProxyId() = 0;
  // The value under the dotted key; empty when the key is empty, absent or unreadable.
  virtual std::string GetSettings(const std::string& key) = 0;
  // Puts the value under the dotted key and saves; errors are logged, never thrown.
  virtual void SetSettings(const std::string& key, const std::string& value) = 0;
  // Puts every value and saves once: true when the file holds them all. When it could not be
  // written, nothing changes (file and memory keep the old values) and the error is logged.
  virtual bool SetSettings(const std::map<std::string, std::string>& values) = 0;
  // Reads the file again.
  virtual void Refresh() = 0;

  // The process-wide instance, made (and its file loaded or created) on the first call.
  static IPreferences* Instance();
  // True when the process's real user id is 0.
  static bool CheckUserAsRoot();
};

#endif  // SKYRELAY_SETTINGS_IPREFERENCES_H

#ifndef SKYRELAY_SETTINGS_ICONFIG_H
#define SKYRELAY_SETTINGS_ICONFIG_H

#include <string>
#include <vector>

// Keys of config.xml and the defaults that a getter writes back when its key is missing or empty.
extern const char* const CONFIG_FILE_NAME;
// Environment variable that, when set, names the configuration file in place of the one beside the
// executable.
extern const char* const CONFIG_FILE_ENV;

extern const char* const KEY_CLOUD_PRINT_SERVICE_URL;
extern const char* const DEFAULT_CLOUD_PRINT_SERVICE_URL;
extern const char* const KEY_TAVEX_EPRINT_SERVICE_URL;
extern const char* const DEFAULT_TAVEX_EPRINT_SERVICE_URL;
extern const char* const KEY_PROXY_LOG_LEVEL;
extern const char* const DEFAULT_PROXY_LOG_LEVEL;
extern const char* const KEY_USE_WEBPROXY;
extern const char* const DEFAULT_USE_WEBPROXY;
extern const char* const KEY_WEBPROXY_TYPE;
extern const char* const DEFAULT_WEBPROXY_TYPE;
extern const char* const KEY_WEBPROXY_HOST;
extern const char* const DEFAULT_WEBPROXY_HOST;
extern const char* const KEY_WEBPROXY_PORT;
extern const char* const DEFAULT_WEBPROXY_PORT;
extern const char* const KEY_AUTHENTICATION_WEBPROXY;
extern const char* const DEFAULT_AUTHENTICATION_WEBPROXY;
extern const char* const KEY_AUTHENTICATION_USERNAME;
extern const char* const DEFAULT_AUTHENTICATION_USERNAME;
extern const char* const KEY_AUTHENTICATION_PASSWORD;
extern const char* const DEFAULT_AUTHENTICATION_PASSWORD;
extern const char* const KEY_Software_Reg_Key_Path;
extern const char* const DEFAULT_Software_Reg_Key_Path;

extern const char* const KEY_SIGNIN_URL;
extern const char* const DEFAULT_SIGNIN_URL;
extern const char* const KEY_XMPP_HOST;
extern const char* const DEFAULT_XMPP_HOST;
extern const char* const KEY_XMPP_PORT;
extern const char* const DEFAULT_XMPP_PORT;
extern const char* const KEY_XMPP_AUTH_NAMESPACE;
extern const char* const DEFAULT_XMPP_AUTH_NAMESPACE;
extern const char* const KEY_PUSH_CHANNEL;
extern const char* const DEFAULT_PUSH_CHANNEL;
extern const char* const KEY_WEBUI_PORT;
extern const char* const DEFAULT_WEBUI_PORT;
extern const char* const KEY_WEBUI_ADMIN_GROUP;
extern const char* const DEFAULT_WEBUI_ADMIN_GROUP;
extern const char* const KEY_CA_FILE;
extern const char* const DEFAULT_CA_FILE;
extern const char* const KEY_PLUGIN_CONFIG_PATH;
extern const char* const DEFAULT_PLUGIN_CONFIG_PATH;
extern const char* const KEY_KEEPALIVE_IDLE;
extern const char* const DEFAULT_KEEPALIVE_IDLE;
// Bounds of every other request to the cloud services.
extern const char* const KEY_REQUEST_TIME_LIMIT;
extern const char* const DEFAULT_REQUEST_TIME_LIMIT;
extern const char* const KEY_REQUEST_MIN_RATE;
extern const char* const DEFAULT_REQUEST_MIN_RATE;
extern const char* const KEY_REQUEST_MIN_RATE_WINDOW;
extern const char* const DEFAULT_REQUEST_MIN_RATE_WINDOW;

// Bounds of a job's downloads (ticket and document).
extern const char* const KEY_MAX_DOCUMENT_MIB;
extern const char* const DEFAULT_MAX_DOCUMENT_MIB;
extern const char* const KEY_FREE_SPACE_RESERVE_MIB;
extern const char* const DEFAULT_FREE_SPACE_RESERVE_MIB;
extern const char* const KEY_DOWNLOAD_TIME_LIMIT;
extern const char* const DEFAULT_DOWNLOAD_TIME_LIMIT;
extern const char* const KEY_DOWNLOAD_MIN_RATE;
extern const char* const DEFAULT_DOWNLOAD_MIN_RATE;
extern const char* const KEY_DOWNLOAD_MIN_RATE_WINDOW;
extern const char* const DEFAULT_DOWNLOAD_MIN_RATE_WINDOW;

// Bound of the job journal: jobs handed to the print system and not yet ended at the cloud.
extern const char* const KEY_JOURNAL_MAX_ENTRIES;
extern const char* const DEFAULT_JOURNAL_MAX_ENTRIES;

// The connector's configuration (config.xml). A getter that finds its key missing or empty writes
// the default back and saves the file at once. Getters may throw the XML writer's error when that
// save fails; the default is then still returned by the next call.
class IConfig {
 public:
  virtual ~IConfig();

  virtual std::string GetCloudPrintServiceUrl() = 0;
  virtual std::string GetTavexEPrintServiceUrl() = 0;
  virtual std::string GetLogLevel() = 0;
  // True only for the exact value "true".
  virtual bool GetUseWebProxy() = 0;
  // "HTTP", "SOCKS4" or "SOCKS5".
  virtual std::string GetWebProxyType() = 0;
  virtual std::string GetWebProxyHost() = 0;
  // Leading decimal digits of the value (as atoi reads them); 0 when there are none.
  virtual long GetWebProxyPort() = 0;
  virtual bool GetAuthenticationWebProxy() = 0;
  virtual std::string GetAuthenticationWebProxyUsername() = 0;
  virtual std::string GetAuthenticationWebProxyPassword() = 0;
  virtual std::string GetSoftwareRegKeyPath() = 0;

  // Addresses and files that tests and the demo move.
  virtual std::string GetSignInUrl() = 0;
  virtual std::string GetXmppHost() = 0;
  // The two ports below: -1 when the value is not a plain decimal number from 0 to 65535.
  virtual long GetXmppPort() = 0;
  virtual std::string GetXmppAuthNamespace() = 0;
  virtual std::string GetPushChannel() = 0;
  virtual long GetWebUiPort() = 0;
  // The groups (names separated by blanks or commas) whose members may use the web user interface
  // besides root and the connector's user; empty: the groups that administer CUPS.
  virtual std::string GetWebUiAdminGroup() = 0;
  // The CA bundle every TLS peer is verified against.
  virtual std::string GetCaFile() = 0;
  virtual std::string GetPluginConfigPath() = 0;
  // Seconds a kept connection may have been idle and still carry a request; -1 when the value is not
  // a plain decimal number.
  virtual long GetKeepAliveIdle() = 0;
  // Every request to the cloud services other than a job's downloads, read as the download bounds
  // below: the time one may take (seconds), and the lowest rate (bytes per second) held over a
  // window (seconds).
  virtual long GetRequestTimeLimitSeconds() = 0;
  virtual long GetRequestMinRate() = 0;
  virtual long GetRequestMinRateWindowSeconds() = 0;

  // A job's downloads, each value a plain decimal number up to 2147483647 (else -1): the largest document (MiB),
  // the free space kept on the temporary folder's file system while one is written (MiB), the time
  // one download may take (seconds), and the lowest rate (bytes per second) held over a window
  // (seconds).
  virtual long GetMaxDocumentMiB() = 0;
  virtual long GetFreeSpaceReserveMiB() = 0;
  virtual long GetDownloadTimeLimitSeconds() = 0;
  virtual long GetDownloadMinRate() = 0;
  virtual long GetDownloadMinRateWindowSeconds() = 0;

  // The most jobs the job journal holds; -1 when the value is not a plain decimal number up to
  // 2147483647.
  virtual long GetJournalMaxEntries() = 0;

  // The value of key as the file holds it ("" when absent), without writing a default back: for
  // saying which value was refused.
  virtual std::string GetText(const char* key) = 0;
  // The file's path as messages name it.
  virtual std::string GetFilePath() = 0;
  // What the reading of the file set aside (an element that is there twice: the first counts), one
  // line each, for the start to show.
  virtual std::vector<std::string> GetReadWarnings() = 0;

  // The process-wide instance, made (and its file loaded) on the first call. When making it throws,
  // the error passes to the caller and the next call tries again.
  static IConfig* Instance();
};

#endif  // SKYRELAY_SETTINGS_ICONFIG_H

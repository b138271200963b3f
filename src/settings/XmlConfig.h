#ifndef SKYRELAY_SETTINGS_XMLCONFIG_H
#define SKYRELAY_SETTINGS_XMLCONFIG_H

#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "settings/IConfig.h"

// IConfig over config.xml, read once at construction. A missing file is created with the service
// addresses and the log level; one that cannot be created (its folder missing or not writable)
// throws, so that a mistyped path never runs on the public defaults. A missing key is filled in with
// its default and saved; when the existing file cannot be written, the values read (and the
// defaults) stay in force and the failure is logged.
class XmlConfig : public IConfig {
 public:
  // The configuration file: $SKYRELAY_CONFIG_FILE when set, else config.xml beside the executable.
  XmlConfig();
  // kReadOnly: a missing file throws, and nothing is ever written (the user mode, which only looks).
  enum Access { kReadWrite, kReadOnly };
  explicit XmlConfig(const std::filesystem::path& path, Access access = kReadWrite);

  std::string GetCloudPrintServiceUrl() override;
  std::string GetTavexEPrintServiceUrl() override;
  std::string GetLogLevel() override;
  bool GetUseWebProxy() override;
  std::string GetWebProxyType() override;
  std::string GetWebProxyHost() override;
  long GetWebProxyPort() override;
  bool GetAuthenticationWebProxy() override;
  std::string GetAuthenticationWebProxyUsername() override;
  std::string GetAuthenticationWebProxyPassword() override;
  std::string GetSoftwareRegKeyPath() override;

  std::string GetSignInUrl() override;
  std::string GetXmppHost() override;
  long GetXmppPort() override;
  std::string GetXmppAuthNamespace() override;
  std::string GetPushChannel() override;
  long GetWebUiPort() override;
  std::string GetWebUiAdminGroup() override;
  std::string GetCaFile() override;
  std::string GetPluginConfigPath() override;
  long GetMaxDocumentMiB() override;
  long GetFreeSpaceReserveMiB() override;
  long GetDownloadTimeLimitSeconds() override;
  long GetDownloadMinRate() override;
  long GetDownloadMinRateWindowSeconds() override;
  long GetJournalMaxEntries() override;
  long GetKeepAliveIdle() override;
  long GetRequestTimeLimitSeconds() override;
  long GetRequestMinRate() override;
  long GetRequestMinRateWindowSeconds() override;
  std::string GetText(const char* key) override;
  std::string GetFilePath() override;
  std::vector<std::string> GetReadWarnings() override;

  void LoadSettings();
  void LoadSettings(const std::filesystem::path& path);
  void SaveSettings();
  void SaveSettings(const std::filesystem::path& path);

  // Where the default constructor finds the file.
  static std::filesystem::path DefaultFilePath();

 private:
  std::string GetValue(const char* key, const char* default_value);
  // A warning for each element of node (at key) that is there again, naming both values; only the
  // first counts, as the getters read it.
  static void NoteRepeatedKeys(const std::filesystem::path& path, const boost::property_tree::ptree& node,
                               const std::string& key, std::vector<std::string>& warnings);
  // What atoi reads; only for the keys nothing reads.
  long GetNumber(const char* key, const char* default_value);
  // Decimal digits only (blanks around them allowed), 0 to highest; -1 for anything else.
  long GetPlainNumber(const char* key, const char* default_value, long highest);
  // A bound (a size, a time, a rate, a count): a plain number up to 2147483647, which every size type
  // and time unit it becomes holds, or -1. The caller refuses 0 where it must be positive.
  long GetBound(const char* key, const char* default_value);
  // A port: a plain number from 0 to 65535, or -1.
  long GetPort(const char* key, const char* default_value);
  bool GetFlag(const char* key, const char* default_value);
  // Saves the defaults just filled in; a failure is logged, never thrown.
  void WriteBack(const std::filesystem::path& path);

  std::filesystem::path m_path;
  Access m_access = kReadWrite;
  std::vector<std::string> m_warnings;
  boost::property_tree::ptree m_tree;
  std::recursive_mutex m_mutex;
};

#endif  // SKYRELAY_SETTINGS_XMLCONFIG_H

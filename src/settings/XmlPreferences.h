#ifndef SKYRELAY_SETTINGS_XMLPREFERENCES_H
#define SKYRELAY_SETTINGS_XMLPREFERENCES_H

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "settings/IPreferences.h"

// IPreferences over preferences.xml. The file holds the sign-in tokens, so it is written atomically
// with mode 0600. A file that cannot be read is moved aside (and logged), never overwritten.
class XmlPreferences : public IPreferences {
 public:
  struct Options {
    // The address whose proxy every outside request uses.
    std::string discovery_url = "https://www.google.com";
    // How long a discovered proxy stays in force.
    std::chrono::steady_clock::duration proxy_cache_lifetime = std::chrono::seconds(300);
    // Time source of the proxy cache; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
  };

  // The file in the application-data folder: the system's when running as root, else the user's.
  XmlPreferences();
  XmlPreferences(const std::filesystem::path& path, const Options& options);

  bool GetWebProxy(WebProxy& proxy) override;
  void SetWebProxy(const WebProxy& proxy) override;
  void SetWebProxy() override;
  std::string GetProxyId() override;
  std::string GetSettings(const std::string& key) override;
  void SetSettings(const std::string& key, const std::string& value) override;
  bool SetSettings(const std::map<std::string, std::string>& values) override;
  void Refresh() override;

  void LoadSettings();
  void LoadSettings(const std::filesystem::path& path);
  // True when the file was written; failures are logged.
  bool SaveSettings();
  bool SaveSettings(const std::filesystem::path& path);

  static std::filesystem::path DefaultFilePath();

 private:
  std::chrono::steady_clock::time_point Now() const;
  // Moves an unreadable file aside; true when nothing is in the way of writing a new one.
  bool MoveAside(const std::filesystem::path& path);

  std::filesystem::path m_path;
  Options m_options;
  boost::property_tree::ptree m_tree;
  // Set while an unreadable file could not be moved aside: it is then never overwritten.
  bool m_keep_file = false;

  std::optional<std::chrono::steady_clock::time_point> m_proxy_refresh_time;
  WebProxy m_cached_proxy;
  // Guards the proxy cache and every discovery.
  std::recursive_mutex m_proxy_mutex;
  // Guards the tree and the file.
  std::recursive_mutex m_tree_mutex;
};

#endif  // SKYRELAY_SETTINGS_XMLPREFERENCES_H

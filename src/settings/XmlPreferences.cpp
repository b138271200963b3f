/*
 * Keeps the process's preferences in a property tree mirrored to preferences.xml, with one
 * process-wide instance built from the default path. LoadSettings decides the tree's fate. A
 * readable file replaces the tree, and an unreadable one is renamed aside; if the rename fails,
 * m_keep_file blocks saves to that path. A missing file is rewritten from the tree in memory or,
 * on first start, seeded with the proxy keys and a new random proxy id. Every setter edits the
 * tree under m_tree_mutex and then calls SaveSettings, while the discovered web proxy is cached
 * separately under m_proxy_mutex.
 */
#include "settings/XmlPreferences.h"

#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <ctime>

#include "base/FileSystemTool.h"
#include "base/Logger.h"
#include "settings/SettingsFile.h"
#include "settings/WebProxyUtility.h"

const char* const SETTINGS_FILE_NAME = "preferences.xml";
const char* const KEY_PROXY_ID = "preferences.proxy_id";
const char* const KEY_PROXY_USE_PROXY = "preferences.proxy.use_proxy";
const char* const KEY_PROXY_PROXY_TYPE = "preferences.proxy.type";
const char* const KEY_PROXY_HOST = "preferences.proxy.host";
const char* const KEY_PROXY_PORT = "preferences.proxy.port";
const char* const KEY_PROXY_NEED_AUTH = "preferences.proxy.need_auth";
const char* const KEY_PROXY_USER = "preferences.proxy.user";
const char* const KEY_PROXY_PASSWD = "preferences.proxy.password";

namespace {

// A random UUID in its hyphenated text form, different on each call.
std::string NewProxyId() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// Flags go into the tree as the words "true" and "false" rather than 1 and 0.
const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

IPreferences::~IPreferences() = default;

// A function-local static: built, and its file loaded, on the first call; the same object is
// returned to every later caller.
IPreferences* IPreferences::Instance() {
  static XmlPreferences instance;
  return &instance;
}

// Root here means the real user id is 0, as getuid reports it.
bool IPreferences::CheckUserAsRoot() { return ::getuid() == 0; }

std::filesystem::path XmlPreferences::DefaultFilePath() {
  std::filesystem::path folder;
  const bool root = CheckUserAsRoot();
  const int rc = root ? base::FileSystemTool::GetAppDataFolder(folder)
                      : base::FileSystemTool::GetAppDataFolderPerUser(folder);
  // The error is only logged: with an empty folder the result is the bare file name, which
  // resolves against the current working directory.
  if (rc != 0 || folder.empty()) {
    SKY_LOG(error) << "Preferences: the application-data folder is not available";
  }
  return folder / SETTINGS_FILE_NAME;
}

XmlPreferences::XmlPreferences() : XmlPreferences(DefaultFilePath(), Options()) {}

XmlPreferences::XmlPreferences(const std::filesystem::path& path, const Options& options)
    : m_path(path), m_options(options) {
  LoadSettings();
}

std::chrono::steady_clock::time_point XmlPreferences::Now() const {
  // An Options clock replaces the steady clock, so the cache age checked in GetWebProxy can be
  // driven from outside.
  return m_options.clock ? m_options.clock() : std::chrono::steady_clock::now();
}

void XmlPreferences::Refresh() { LoadSettings(); }

void XmlPreferences::LoadSettings() { LoadSettings(m_path); }

void XmlPreferences::LoadSettings(const std::filesystem::path& path) {
  std::lock_guard<std::recursive_mutex> lock(m_tree_mutex);
  // An error of the query other than "no such file" throws.
  if (std::filesystem::exists(path)) {
    try {
      boost::property_tree::ptree tree;
      // Parsed into a scratch tree and swapped in only on success, so a failed read leaves the
      // tree in memory intact for the recovery below.
      ReadSettingsFile(path, "preferences", tree, true);
      m_tree.swap(tree);
      // A good read clears any earlier keep flag, so saves to this path work again.
      m_keep_file = false;
      return;
    } catch (const std::exception& e) {
      SKY_LOG(warning) << "Preferences: failed to load preferences.xml: " << e.what();
    }
    // Losing the file would lose the proxy id and the sign-in: keep it for the administrator.
    if (!MoveAside(path)) {
      // The tree keeps whatever it held (empty on a first load, with no defaults filled in), and
      // SaveSettings refuses m_path until a later load succeeds.
      m_keep_file = true;
      return;
    }
    m_keep_file = false;
    // With nothing in memory, control falls through to the fresh defaults below.
    if (!m_tree.empty()) {
      // Read again while running: what this process holds is the best copy left.
      SaveSettings(path);
      return;
    }
  } else if (!m_tree.empty()) {
    // The file vanished while running: write back what this process holds rather than starting
    // over with a new proxy id, which would orphan the printers registered under the old one.
    SKY_LOG(warning) << "Preferences: " << path.string() << " is gone; writing it again";
    SaveSettings(path);
    return;
  }
  // The id key is put first so it leads the element order; the put of the new id below replaces
  // its value in place.
  m_tree.put(KEY_PROXY_ID, "");
  m_tree.put(KEY_PROXY_USE_PROXY, BoolText(false));
  m_tree.put(KEY_PROXY_PROXY_TYPE, 0);
  m_tree.put(KEY_PROXY_HOST, "");
  m_tree.put(KEY_PROXY_PORT, 0);
  m_tree.put(KEY_PROXY_NEED_AUTH, BoolText(false));
  m_tree.put(KEY_PROXY_USER, "");
  m_tree.put(KEY_PROXY_PASSWD, "");
  m_tree.put(KEY_PROXY_ID, NewProxyId());
  // A failed first save is only logged; the defaults and the new id stay in memory.
  SaveSettings(path);
}

bool XmlPreferences::MoveAside(const std::filesystem::path& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // A compact UTC stamp of the form YYYYMMDDTHHMMSSZ, 16 characters, well within the buffer.
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path target = path;
  target += std::string(".unreadable-") + stamp;
  // When the stamped name is taken, suffixes -1 to -99 are tried in turn; the loop stops at the
  // first free name or after -99.
  for (int n = 1; std::filesystem::exists(target) && n < 100; ++n) {
    target = path;
    target += std::string(".unreadable-") + stamp + "-" + std::to_string(n);
  }
  std::error_code error;
  // The error_code overload makes a failed rename return false instead of throwing.
  std::filesystem::rename(path, target, error);
  if (error) {
    SKY_LOG(error) << "Preferences: cannot move the unreadable " << path.string() << " aside ("
                   << error.message() << "); it is kept and not written";
    return false;
  }
  SKY_LOG(error) << "Preferences: unreadable " << path.string() << " moved to " << target.string()
                 << "; starting with new preferences";
  return true;
}

bool XmlPreferences::SaveSettings() { return SaveSettings(m_path); }

bool XmlPreferences::SaveSettings(const std::filesystem::path& path) {
  std::lock_guard<std::recursive_mutex> lock(m_tree_mutex);
  // The guard covers only the configured file, so saving a copy to another path still works.
  if (m_keep_file && path == m_path) {
    SKY_LOG(error) << "Preferences: not saved, the unreadable " << path.string() << " is kept";
    return false;
  }
  // Errors of these queries throw to the caller.
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder)) {
    std::filesystem::create_directories(folder);
  }
  try {
    // On failure the tree in memory is left as it is; only the single-key setter is affected by
    // that, since the map setter rolls back.
    WriteSettingsFile(path, m_tree);
    return true;
  } catch (const std::exception& e) {
    SKY_LOG(error) << "Preferences: failed to save preferences.xml: " << e.what();
    return false;
  }
}

std::string XmlPreferences::GetProxyId() {
  std::lock_guard<std::recursive_mutex> lock(m_tree_mutex);
  const auto id = m_tree.get_optional<std::string>(KEY_PROXY_ID);
  // A missing or empty id is replaced and saved; the new id is returned even when the save fails,
  // so the file may not hold it on the next start.
  if (id && !id->empty()) return *id;
  const std::string fresh = NewProxyId();
  m_tree.put(KEY_PROXY_ID, fresh);
  SaveSettings();
  return fresh;
}

std::string XmlPreferences::GetSettings(const std::string& key) {
  // An empty path would name the root itself, so it returns early instead.
  if (key.empty()) return std::string();
  std::lock_guard<std::recursive_mutex> lock(m_tree_mutex);
  try {
    // A missing key yields the empty string, and any exception from the lookup does the same.
    return m_tree.get<std::string>(key, std::string());
  } catch (...) {
    return std::string();
  }
}

void XmlPreferences::SetSettings(const std::string& key, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(m_tree_mutex);
  try {
    // Unlike the map overload, the new value stays in memory even when the save fails.
    m_tree.put(key, value);
    SaveSettings();
  } catch (const std::exception& e) {
    SKY_LOG(error) << "Preferences: cannot store " << key << ": " << e.what();
  } catch (...) {
    SKY_LOG(error) << "Preferences: cannot store " << key;
  }
}

bool XmlPreferences::SetSettings(const std::map<std::string, std::string>& values) {
  std::lock_guard<std::recursive_mutex> lock(m_tree_mutex);
  // A full copy of the tree is the rollback point if any put or the save fails.
  const boost::property_tree::ptree before = m_tree;
  bool saved = false;
  try {
    for (const auto& value : values) m_tree.put(value.first, value.second);
    saved = SaveSettings();
  } catch (const std::exception& e) {
    SKY_LOG(error) << "Preferences: cannot store the settings: " << e.what();
  }
  // What this process holds stays what the file holds.
  if (!saved) m_tree = before;
  return saved;
}

// Stores the proxy in the file only: GetWebProxy answers from its own discovery cache and never
// reads these keys.
void XmlPreferences::SetWebProxy(const WebProxy& proxy) {
  std::lock_guard<std::recursive_mutex> lock(m_tree_mutex);
  m_tree.put(KEY_PROXY_USE_PROXY, BoolText(proxy.use_proxy));
  m_tree.put(KEY_PROXY_PROXY_TYPE, static_cast<int>(proxy.type));
  m_tree.put(KEY_PROXY_HOST, proxy.host);
  m_tree.put(KEY_PROXY_PORT, proxy.port);
  m_tree.put(KEY_PROXY_NEED_AUTH, BoolText(proxy.need_auth));
  m_tree.put(KEY_PROXY_USER, proxy.user);
  m_tree.put(KEY_PROXY_PASSWD, proxy.password);
  SaveSettings();
}

void XmlPreferences::SetWebProxy() {
  WebProxy proxy;
  {
    std::lock_guard<std::recursive_mutex> lock(m_proxy_mutex);
    WebProxyUtility::DiscoverProxyServer(m_options.discovery_url, proxy);
  }
  // The proxy lock is released before this call takes the tree lock, so here the two are never
  // held together.
  SetWebProxy(proxy);
}

bool XmlPreferences::GetWebProxy(WebProxy& proxy) {
  std::lock_guard<std::recursive_mutex> lock(m_proxy_mutex);
  // The own web user interface is never kept as the proxy in force, were it found before it had
  // its port.
  if (!m_proxy_refresh_time || Now() - *m_proxy_refresh_time > m_options.proxy_cache_lifetime ||
      WebProxyUtility::NamesOwnWebPage(m_cached_proxy)) {
    // Each discovery fills a fresh record, so a caller's reused record never adds to the result.
    WebProxy found;
    WebProxyUtility::DiscoverProxyServer(m_options.discovery_url, found);
    m_cached_proxy = found;
    m_proxy_refresh_time = Now();
  }
  proxy = m_cached_proxy;
  // Always true: a failed discovery still hands back the empty record it left.
  return true;
}

/*
 * Keeps the connector's settings in a property tree read from an XML file whose root element is
 * config, and hands out each setting through a getter that pairs a dotted key with the text of its
 * default. Every getter goes through GetValue under the recursive mutex. A missing or empty value
 * takes the default, which is put into the tree and written back to the file unless the object is
 * read-only. LoadSettings fills the tree at construction, from the file or by making the file, and
 * records each element that repeats as a read warning. Numbers are read either the atoi way or as
 * plain decimals with a ceiling, where -1 marks a bad value.
 */
#include "settings/XmlConfig.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <boost/property_tree/xml_parser.hpp>

#include "base/FileSystemTool.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "settings/SettingsFile.h"

// Each key is a ptree path under the root element: "config.webproxy.proxyhost" is the text of
// <proxyhost> inside <webproxy> inside <config>.
const char* const CONFIG_FILE_NAME = "config.xml";
const char* const CONFIG_FILE_ENV = "SKYRELAY_CONFIG_FILE";

const char* const KEY_CLOUD_PRINT_SERVICE_URL = "config.cloudprint_service_url";
const char* const DEFAULT_CLOUD_PRINT_SERVICE_URL = "https://www.google.com/cloudprint";
const char* const KEY_TAVEX_EPRINT_SERVICE_URL = "config.tavexeprint_service_url";
// The maker's e-mail print service has no public address; the installer or the administrator sets
// the real one.
const char* const DEFAULT_TAVEX_EPRINT_SERVICE_URL = "http://eprint.tavex.invalid";
const char* const KEY_PROXY_LOG_LEVEL = "config.log.level";
const char* const DEFAULT_PROXY_LOG_LEVEL = "error";
const char* const KEY_USE_WEBPROXY = "config.webproxy.usewebproxy";
const char* const DEFAULT_USE_WEBPROXY = "false";
const char* const KEY_WEBPROXY_TYPE = "config.webproxy.proxytype";
const char* const DEFAULT_WEBPROXY_TYPE = "HTTP";
const char* const KEY_WEBPROXY_HOST = "config.webproxy.proxyhost";
const char* const DEFAULT_WEBPROXY_HOST = "proxy.tavex.invalid";
const char* const KEY_WEBPROXY_PORT = "config.webproxy.proxyport";
const char* const DEFAULT_WEBPROXY_PORT = "81";
const char* const KEY_AUTHENTICATION_WEBPROXY = "config.webproxy.authentication";
const char* const DEFAULT_AUTHENTICATION_WEBPROXY = "false";
const char* const KEY_AUTHENTICATION_USERNAME = "config.webproxy.username";
const char* const DEFAULT_AUTHENTICATION_USERNAME = "";
const char* const KEY_AUTHENTICATION_PASSWORD = "config.webproxy.password";
const char* const DEFAULT_AUTHENTICATION_PASSWORD = "";
const char* const KEY_Software_Reg_Key_Path = "config.software_reg_key_path";
const char* const DEFAULT_Software_Reg_Key_Path = "SOFTWARE\\Tavex\\Tavex AiO software\\";

const char* const KEY_SIGNIN_URL = "config.signin_url";
const char* const DEFAULT_SIGNIN_URL = "https://www.google.com/accounts/ClientLogin";
const char* const KEY_XMPP_HOST = "config.xmpp.host";
const char* const DEFAULT_XMPP_HOST = "talk.google.com";
const char* const KEY_XMPP_PORT = "config.xmpp.port";
const char* const DEFAULT_XMPP_PORT = "5222";
const char* const KEY_XMPP_AUTH_NAMESPACE = "config.xmpp.auth_namespace";
const char* const DEFAULT_XMPP_AUTH_NAMESPACE = "http://www.google.com/talk/protocol/auth";
const char* const KEY_PUSH_CHANNEL = "config.xmpp.push_channel";
const char* const DEFAULT_PUSH_CHANNEL = "cloudprint.google.com";
const char* const KEY_WEBUI_PORT = "config.webui.port";
const char* const DEFAULT_WEBUI_PORT = "8000";
// Empty: CUPS's own administrators (its SystemGroup).
const char* const KEY_WEBUI_ADMIN_GROUP = "config.webui.admin_group";
const char* const DEFAULT_WEBUI_ADMIN_GROUP = "";
const char* const KEY_CA_FILE = "config.ca_file";
const char* const DEFAULT_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";
const char* const KEY_PLUGIN_CONFIG_PATH = "config.plugin_config_path";
const char* const DEFAULT_PLUGIN_CONFIG_PATH = "/etc/tavex/AiO_Printers/configuration.plist";
const char* const KEY_MAX_DOCUMENT_MIB = "config.download.max_document_mib";
const char* const DEFAULT_MAX_DOCUMENT_MIB = "512";
const char* const KEY_FREE_SPACE_RESERVE_MIB = "config.download.free_space_reserve_mib";
const char* const DEFAULT_FREE_SPACE_RESERVE_MIB = "64";
const char* const KEY_DOWNLOAD_TIME_LIMIT = "config.download.time_limit_seconds";
const char* const DEFAULT_DOWNLOAD_TIME_LIMIT = "60";
const char* const KEY_DOWNLOAD_MIN_RATE = "config.download.min_rate_bytes";
const char* const DEFAULT_DOWNLOAD_MIN_RATE = "1024";
const char* const KEY_DOWNLOAD_MIN_RATE_WINDOW = "config.download.min_rate_seconds";
const char* const DEFAULT_DOWNLOAD_MIN_RATE_WINDOW = "15";
const char* const KEY_JOURNAL_MAX_ENTRIES = "config.journal.max_entries";
const char* const DEFAULT_JOURNAL_MAX_ENTRIES = "2000";
// Below nginx's default idle time-out (75 s); a server that closes sooner costs a new connection.
const char* const KEY_KEEPALIVE_IDLE = "config.network.keepalive_idle";
const char* const DEFAULT_KEEPALIVE_IDLE = "60";
// Job lists, printer lists, reports, registrations, sign-in and e-mail print answers are a few KiB:
// a stalled cloud holds the one worker thread tens of seconds, not libcurl's minutes.
const char* const KEY_REQUEST_TIME_LIMIT = "config.network.time_limit_seconds";
const char* const DEFAULT_REQUEST_TIME_LIMIT = "30";
const char* const KEY_REQUEST_MIN_RATE = "config.network.min_rate_bytes";
const char* const DEFAULT_REQUEST_MIN_RATE = "1024";
const char* const KEY_REQUEST_MIN_RATE_WINDOW = "config.network.min_rate_seconds";
const char* const DEFAULT_REQUEST_MIN_RATE_WINDOW = "15";

IConfig::~IConfig() = default;

// The instance is a function-local static, built on the first call with thread-safe
// initialization. If its constructor throws, the exception reaches that caller and the next call
// tries to build it again.
IConfig* IConfig::Instance() {
  static XmlConfig instance;
  return &instance;
}

// A non-empty environment value wins. If the executable's folder cannot be found, the bare file
// name is used, a relative path that resolves against the working directory.
std::filesystem::path XmlConfig::DefaultFilePath() {
  const char* configured = std::getenv(CONFIG_FILE_ENV);
  if (configured != nullptr && *configured != '\0') return configured;
  std::filesystem::path folder;
  if (base::FileSystemTool::GetExecutableFolder(folder) != 0) return CONFIG_FILE_NAME;
  return folder / CONFIG_FILE_NAME;
}

namespace {

// What fixes a config.xml that cannot be read, by what stands at its path; empty when the cause (a
// file that is not XML) says it already.
std::string UnreadRemedy(const std::filesystem::path& path, bool configured) {
  const std::string env = CONFIG_FILE_ENV;
  // The error_code keeps a failing query from throwing inside the catch handler that calls this; a
  // query that fails counts as not a folder.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return configured ? "; point " + env + " at a file, not a folder"
                      : "; move that folder away, or point " + env + " at a file";
  }
  // A file of another user (the daemon's is root's, mode 0600), or a folder on its path closed.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) {
    return "; give this user read access to it, or point " + env +
           " at a config.xml of this user's (one that does not exist is made)";
  }
  // Any other cause adds no remedy: a parse error, a missing file, or an access check that passes
  // or fails with another errno.
  return "";
}

}  // namespace

// Only this constructor, which Instance uses, wraps a load failure. The message gains which
// setting chose the file and, from UnreadRemedy, what fixes it. What is rethrown is always a
// std::runtime_error, whatever type was caught.
XmlConfig::XmlConfig() : m_path(DefaultFilePath()) {
  try {
    LoadSettings();
  } catch (const std::exception& e) {
    // Say which setting chose the file, and what fixes it.
    const char* configured_env = std::getenv(CONFIG_FILE_ENV);
    const bool configured = configured_env != nullptr && *configured_env != '\0';
    throw std::runtime_error(std::string(e.what()) +
                             (configured ? std::string(" (the file that ") + CONFIG_FILE_ENV + " names)"
                                         : std::string(" (config.xml beside the program; ") + CONFIG_FILE_ENV +
                                               " can name another file)") +
                             UnreadRemedy(m_path, configured));
  }
}

// For an explicit path, a load failure propagates unchanged, and with kReadOnly a missing file
// throws instead of being made.
XmlConfig::XmlConfig(const std::filesystem::path& path, Access access) : m_path(path), m_access(access) {
  LoadSettings();
}

void XmlConfig::LoadSettings() { LoadSettings(m_path); }

void XmlConfig::LoadSettings(const std::filesystem::path& path) {
  // The lock is held for the whole load so getters never see a half-replaced tree. The mutex is
  // recursive because SaveSettings takes it again on the same thread.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // An error of the query other than "no such file" throws.
  if (std::filesystem::exists(path)) {
    // A folder is refused here with EISDIR rather than handed to the XML reader.
    if (std::filesystem::is_directory(path)) {
      throw std::runtime_error("\"" + path.string() + "\" cannot be read: " + std::strerror(EISDIR));
    }
    // The file is read into a local tree, which is swapped in only after parsing and the repeat
    // check. A file that fails to parse therefore leaves the current tree and warnings untouched.
    boost::property_tree::ptree tree;
    ReadSettingsFile(path, "config", tree);
    std::vector<std::string> warnings;
    NoteRepeatedKeys(path, tree, "", warnings);
    m_tree.swap(tree);
    m_warnings.swap(warnings);
    return;
  }
  if (m_access == kReadOnly) {
    throw boost::property_tree::xml_parser_error(std::string("cannot be opened: ") + std::strerror(ENOENT),
                                                 path.string(), 0);
  }
  // Only these three defaults are put before the first save. Every other key is added, and
  // written, by the getter that first asks for it.
  m_tree.put(KEY_CLOUD_PRINT_SERVICE_URL, DEFAULT_CLOUD_PRINT_SERVICE_URL);
  m_tree.put(KEY_TAVEX_EPRINT_SERVICE_URL, DEFAULT_TAVEX_EPRINT_SERVICE_URL);
  m_tree.put(KEY_PROXY_LOG_LEVEL, DEFAULT_PROXY_LOG_LEVEL);
  // Unlike a later write-back, this one must succeed: a file that cannot be made is most often a
  // mistyped path, and going on would run on the public services' addresses without a word.
  try {
    SaveSettings(path);
  } catch (const std::exception& e) {
    std::error_code ec;
    // A bare file name has an empty parent, which stands for the working directory.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    std::string why = e.what();
    // The checks go from the outermost cause inward, and when none applies the save's own error
    // text is kept. access checks with the real user and group IDs, not the effective ones.
    if (!std::filesystem::exists(folder, ec)) {
      why = "its folder \"" + folder.string() + "\" does not exist";
    } else if (!std::filesystem::is_directory(folder, ec)) {
      why = "\"" + folder.string() + "\" is not a folder";
    } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      why = "its folder \"" + folder.string() + "\" cannot be written: " + std::strerror(errno);
    }
    throw std::runtime_error("\"" + path.string() + "\" does not exist and cannot be made: " + why);
  }
}

namespace {

// A value as the file holds it: the text, or for an element of elements its children in short XML.
std::string Shown(const boost::property_tree::ptree& node) {
  // A leaf returns its text as is. An element that holds only attributes or comments has children
  // but shows as an empty string, because those children are skipped.
  if (node.empty()) return node.data();
  std::string text;
  for (const auto& child : node) {
    if (child.first == "<xmlcomment>" || child.first == "<xmlattr>") continue;
    text += "<" + child.first + ">" + Shown(child.second) + "</" + child.first + ">";
    // The length is checked after each child, so the text can pass 256 bytes by up to one child's
    // rendering; LogText shortens it again for the message.
    if (text.size() > 256) break;
  }
  return text;
}

}  // namespace

void XmlConfig::NoteRepeatedKeys(const std::filesystem::path& path, const boost::property_tree::ptree& node,
                                 const std::string& key, std::vector<std::string>& warnings) {
  // seen is kept per level, so the same name under two different parents is no repeat. Names are
  // compared exactly as written, letter case included.
  std::set<std::string> seen;
  for (const auto& child : node) {
    if (child.first == "<xmlcomment>" || child.first == "<xmlattr>") continue;
    const std::string child_key = key.empty() ? child.first : key + "." + child.first;
    // Example: for <config><xmpp><port>1</port><port>2</port></xmpp></config>, the second port
    // warns about config.xmpp.port and quotes "1" (find returns the first element) and "2".
    if (!seen.insert(child.first).second) {
      const std::string first = base::LogText(Shown(node.find(child.first)->second), 96);
      warnings.push_back(base::LogText(child_key, 128) + " is in \"" + path.string() + "\" twice (\"" + first +
                         "\" and \"" + base::LogText(Shown(child.second), 96) + "\"): the first (\"" + first +
                         "\") counts; delete the other");
      continue;  // what an ignored element holds does not count either
    }
    // Recursion descends only into first occurrences and builds the dotted key one level at a
    // time; comment and attribute nodes never count as repeats.
    NoteRepeatedKeys(path, child.second, child_key, warnings);
  }
}

void XmlConfig::WriteBack(const std::filesystem::path& path) {
  // A read-only config still takes the defaults into its tree; they are just never written.
  if (m_access == kReadOnly) return;
  // The values are in force whether or not they reach the file: a read-only install folder or a
  // full disk must not stop the connector.
  try {
    SaveSettings(path);
  } catch (const std::exception& e) {
    SKY_LOG(error) << "Config: the filled-in defaults are not saved, the connector goes on with them: "
                   << e.what();
  }
}

void XmlConfig::SaveSettings() { SaveSettings(m_path); }

void XmlConfig::SaveSettings(const std::filesystem::path& path) {
  // WriteSettingsFile's errors pass through: LoadSettings turns them into a fatal error, and
  // WriteBack turns them into a log line.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  WriteSettingsFile(path, m_tree);
}

std::string XmlConfig::GetValue(const char* key, const char* default_value) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const auto value = m_tree.get_optional<std::string>(key);
  // Example with default "8000": a missing key is put, written back and "8000" returned, and a key
  // present but empty is overwritten the same way. A key present and empty with an empty default
  // returns "" with no write.
  if (value && !value->empty()) return *value;
  // An empty value with an empty default is already what would be written back.
  if (value && *default_value == '\0') return std::string();
  // A missing key with an empty default still gets an empty element put and saved. put sets the
  // first element on that path.
  m_tree.put(key, std::string(default_value));
  // Each fill costs one full save of the file, and a save that fails is only logged.
  WriteBack(m_path);
  return default_value;
}

long XmlConfig::GetNumber(const char* key, const char* default_value) {
  const std::string text = GetValue(key, default_value);
  // What atoi reads (blanks, a sign, decimal digits up to the first other character), without its
  // undefined result for values beyond an int: those give 0.
  errno = 0;
  // Example: " 81x" gives 81, while "abc" and "" give 0. "-5" gives -5, so the caller must check
  // the range.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return value;
}

// Plain decimal only: spaces are trimmed at both ends, and a sign, a tab, an inner blank or any
// other character gives -1, as does a value of spaces only. 0 is accepted.
long XmlConfig::GetPlainNumber(const char* key, const char* default_value, long highest) {
  const std::string text = GetValue(key, default_value);
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return -1;
  const std::size_t last = text.find_last_not_of(' ');
  long value = 0;
  for (std::size_t i = first; i <= last; ++i) {
    // "81x" is refused, not read as 81; so is a value past the highest, not wrapped.
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
    // Example with highest 65535: "65535" passes, "65536" gives -1 at its last digit, and "080"
    // reads as 80.
    if (value > highest) return -1;
  }
  return value;
}

long XmlConfig::GetBound(const char* key, const char* default_value) {
  // The ceiling is INT_MAX, so any plain decimal that fits an int is accepted; -1 tells the caller
  // the value is not a number.
  return GetPlainNumber(key, default_value, INT_MAX);
}

long XmlConfig::GetPort(const char* key, const char* default_value) {
  // The ceiling is 65535. 0 is not refused here.
  return GetPlainNumber(key, default_value, 65535);
}

bool XmlConfig::GetFlag(const char* key, const char* default_value) {
  // Only the exact lower-case "true" is true; "True", "yes" or "1" read as false.
  return GetValue(key, default_value) == "true";
}

std::string XmlConfig::GetCloudPrintServiceUrl() {
  return GetValue(KEY_CLOUD_PRINT_SERVICE_URL, DEFAULT_CLOUD_PRINT_SERVICE_URL);
}
std::string XmlConfig::GetTavexEPrintServiceUrl() {
  return GetValue(KEY_TAVEX_EPRINT_SERVICE_URL, DEFAULT_TAVEX_EPRINT_SERVICE_URL);
}
std::string XmlConfig::GetLogLevel() {
  return GetValue(KEY_PROXY_LOG_LEVEL, DEFAULT_PROXY_LOG_LEVEL);
}
bool XmlConfig::GetUseWebProxy() { return GetFlag(KEY_USE_WEBPROXY, DEFAULT_USE_WEBPROXY); }
std::string XmlConfig::GetWebProxyType() {
  return GetValue(KEY_WEBPROXY_TYPE, DEFAULT_WEBPROXY_TYPE);
}
std::string XmlConfig::GetWebProxyHost() {
  return GetValue(KEY_WEBPROXY_HOST, DEFAULT_WEBPROXY_HOST);
}
// The port is read the atoi way, not strictly like GetPort: "81x" gives 81, and a value over 65535
// is passed on as it is.
long XmlConfig::GetWebProxyPort() { return GetNumber(KEY_WEBPROXY_PORT, DEFAULT_WEBPROXY_PORT); }
bool XmlConfig::GetAuthenticationWebProxy() {
  return GetFlag(KEY_AUTHENTICATION_WEBPROXY, DEFAULT_AUTHENTICATION_WEBPROXY);
}
std::string XmlConfig::GetAuthenticationWebProxyUsername() {
  return GetValue(KEY_AUTHENTICATION_USERNAME, DEFAULT_AUTHENTICATION_USERNAME);
}
std::string XmlConfig::GetAuthenticationWebProxyPassword() {
  return GetValue(KEY_AUTHENTICATION_PASSWORD, DEFAULT_AUTHENTICATION_PASSWORD);
}
std::string XmlConfig::GetSoftwareRegKeyPath() {
  return GetValue(KEY_Software_Reg_Key_Path, DEFAULT_Software_Reg_Key_Path);
}

std::string XmlConfig::GetSignInUrl() { return GetValue(KEY_SIGNIN_URL, DEFAULT_SIGNIN_URL); }
std::string XmlConfig::GetXmppHost() { return GetValue(KEY_XMPP_HOST, DEFAULT_XMPP_HOST); }
// A strict port: -1 for text that is not a plain decimal up to 65535.
long XmlConfig::GetXmppPort() { return GetPort(KEY_XMPP_PORT, DEFAULT_XMPP_PORT); }
std::string XmlConfig::GetXmppAuthNamespace() {
  return GetValue(KEY_XMPP_AUTH_NAMESPACE, DEFAULT_XMPP_AUTH_NAMESPACE);
}
std::string XmlConfig::GetPushChannel() { return GetValue(KEY_PUSH_CHANNEL, DEFAULT_PUSH_CHANNEL); }
long XmlConfig::GetWebUiPort() { return GetPort(KEY_WEBUI_PORT, DEFAULT_WEBUI_PORT); }
// An empty element stays empty and is not rewritten, because the default is empty too.
std::string XmlConfig::GetWebUiAdminGroup() { return GetValue(KEY_WEBUI_ADMIN_GROUP, DEFAULT_WEBUI_ADMIN_GROUP); }
std::string XmlConfig::GetCaFile() { return GetValue(KEY_CA_FILE, DEFAULT_CA_FILE); }
std::string XmlConfig::GetPluginConfigPath() {
  return GetValue(KEY_PLUGIN_CONFIG_PATH, DEFAULT_PLUGIN_CONFIG_PATH);
}
long XmlConfig::GetMaxDocumentMiB() { return GetBound(KEY_MAX_DOCUMENT_MIB, DEFAULT_MAX_DOCUMENT_MIB); }
long XmlConfig::GetFreeSpaceReserveMiB() {
  return GetBound(KEY_FREE_SPACE_RESERVE_MIB, DEFAULT_FREE_SPACE_RESERVE_MIB);
}
long XmlConfig::GetDownloadTimeLimitSeconds() {
  return GetBound(KEY_DOWNLOAD_TIME_LIMIT, DEFAULT_DOWNLOAD_TIME_LIMIT);
}
long XmlConfig::GetDownloadMinRate() { return GetBound(KEY_DOWNLOAD_MIN_RATE, DEFAULT_DOWNLOAD_MIN_RATE); }
long XmlConfig::GetDownloadMinRateWindowSeconds() {
  return GetBound(KEY_DOWNLOAD_MIN_RATE_WINDOW, DEFAULT_DOWNLOAD_MIN_RATE_WINDOW);
}
// The same plain decimal number as a port (the caller checks the range).
long XmlConfig::GetKeepAliveIdle() { return GetPort(KEY_KEEPALIVE_IDLE, DEFAULT_KEEPALIVE_IDLE); }
long XmlConfig::GetRequestTimeLimitSeconds() {
  return GetBound(KEY_REQUEST_TIME_LIMIT, DEFAULT_REQUEST_TIME_LIMIT);
}
long XmlConfig::GetRequestMinRate() { return GetBound(KEY_REQUEST_MIN_RATE, DEFAULT_REQUEST_MIN_RATE); }
long XmlConfig::GetRequestMinRateWindowSeconds() {
  return GetBound(KEY_REQUEST_MIN_RATE_WINDOW, DEFAULT_REQUEST_MIN_RATE_WINDOW);
}
long XmlConfig::GetJournalMaxEntries() { return GetBound(KEY_JOURNAL_MAX_ENTRIES, DEFAULT_JOURNAL_MAX_ENTRIES); }

// This read has no default: a missing key gives "" and is neither put into the tree nor written
// back.
std::string XmlConfig::GetText(const char* key) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_tree.get<std::string>(key, std::string());
}

std::string XmlConfig::GetFilePath() { return m_path.string(); }

// Returns a copy of the warnings from the last file that was read; a load that made the file
// leaves the previous list in place.
std::vector<std::string> XmlConfig::GetReadWarnings() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_warnings;
}

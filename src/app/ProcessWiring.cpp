#include "app/ProcessWiring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/CurlSetup.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "printing/AiOPluginHelper.h"
#include "service/ServiceProxy.h"
#include "settings/IConfig.h"
#include "settings/IPreferences.h"
#include "settings/WebProxy.h"
#include "settings/WebProxyUtility.h"
#include "settings/XmlConfig.h"
#include "web/LoginGCP.h"
#include "web/WebServer.h"
#include "web/print_admins.h"

namespace {

bool PreferencesWebProxy(WebProxy& proxy) { return IPreferences::Instance()->GetWebProxy(proxy); }

// Ends the start with the key, the value as written and what it should be.
[[noreturn]] void Refuse(IConfig& config, const char* key, const std::string& expected) {
  throw std::runtime_error(std::string(key) + " in \"" + config.GetFilePath() + "\" is not " + expected + ": \"" +
                           base::LogText(config.GetText(key), 64) + "\"");
}

// A port number from config.xml; a value out of range, or not a number, is a clear error at start,
// not a silent wrap.
std::uint16_t Port(IConfig& config, long value, const char* key, long lowest) {
  if (value < lowest || value > 65535) {
    Refuse(config, key, "a port number (" + std::to_string(lowest) + " to 65535)");
  }
  return static_cast<std::uint16_t>(value);
}

// A bound from config.xml: a positive number, or a clear error at start.
long Positive(IConfig& config, long value, const char* key) {
  if (value < 1) Refuse(config, key, "a positive number");
  return value;
}

// Every TLS peer is verified against the CA file: one that cannot be read, or that holds no
// certificate, would make every request fail as if the network were down.
void RequireCaFile(IConfig& config, const std::string& path) {
  const std::string what =
      std::string(KEY_CA_FILE) + " \"" + base::LogText(path, 256) + "\" in \"" + config.GetFilePath() + "\" ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error(what + "cannot be read: " + std::strerror(errno));
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) throw std::runtime_error(what + "is not a file");
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
  X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) : nullptr;
  const int loaded = lookup ? X509_load_cert_crl_file(lookup, path.c_str(), X509_FILETYPE_PEM) : 0;
  ERR_clear_error();
  if (loaded <= 0) throw std::runtime_error(what + "holds no CA certificate (a PEM bundle is expected)");
}

// An hour is far beyond any server's idle time-out; more is a mistake.
const long kMaxKeepAliveIdle = 3600;

// Set when the process stops: every transfer of the cloud service client, of the sign-in and of proxy
// discovery ends.
std::atomic<bool> g_cancel_transfers{false};

}  // namespace

aio::ProxyOptions MakeProxyOptions(IConfig& config) {
  aio::ProxyOptions options;
  IConfig* settings = &config;
  options.eprint_service_url = [settings]() { return settings->GetTavexEPrintServiceUrl(); };
  options.talk.server_host = config.GetXmppHost();
  options.talk.server_port = Port(config, config.GetXmppPort(), KEY_XMPP_PORT, 1);
  options.talk.auth_namespace = config.GetXmppAuthNamespace();
  options.talk.ca_file = config.GetCaFile();
  options.talk.web_proxy = &PreferencesWebProxy;
  options.push_channel = config.GetPushChannel();
  options.journal_max_entries =
      static_cast<size_t>(Positive(config, config.GetJournalMaxEntries(), KEY_JOURNAL_MAX_ENTRIES));
  return options;
}

std::chrono::seconds KeepAliveIdle(IConfig& config) {
  const long seconds = config.GetKeepAliveIdle();
  if (seconds < 0 || seconds > kMaxKeepAliveIdle) {
    Refuse(config, KEY_KEEPALIVE_IDLE, "a number of seconds (0 to " + std::to_string(kMaxKeepAliveIdle) + ")");
  }
  return std::chrono::seconds(seconds);
}

std::vector<std::string> WebUiAdminGroups(IConfig& config) {
  std::vector<std::string> groups;
  std::string name;
  for (char c : config.GetWebUiAdminGroup() + " ") {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!name.empty()) groups.push_back(name);
      name.clear();
    } else {
      name += c;
    }
  }
  if (groups.empty()) {
    groups = http::server::print_admins::cups_system_groups(http::server::print_admins::cups_files_conf());
  }
  return groups;
}

std::string WebUiPort(IConfig& config) {
  return std::to_string(Port(config, config.GetWebUiPort(), KEY_WEBUI_PORT, 0));
}

void WireProcess(IConfig& config, const std::atomic<bool>* cancel) {
  const std::string ca_file = config.GetCaFile();
  RequireCaFile(config, ca_file);
  const std::chrono::seconds keep_alive_idle = KeepAliveIdle(config);

  ServiceProxy::Options service = ServiceProxy::DefaultOptions();
  service.curl.ca_file = ca_file;
  service.curl.cancel = cancel;
  ServiceProxy::DownloadLimits& downloads = service.downloads;
  downloads.max_document_bytes =
      static_cast<std::uint64_t>(Positive(config, config.GetMaxDocumentMiB(), KEY_MAX_DOCUMENT_MIB)) << 20;
  downloads.free_space_reserve =
      static_cast<std::uint64_t>(Positive(config, config.GetFreeSpaceReserveMiB(), KEY_FREE_SPACE_RESERVE_MIB)) << 20;
  downloads.time_limit =
      std::chrono::seconds(Positive(config, config.GetDownloadTimeLimitSeconds(), KEY_DOWNLOAD_TIME_LIMIT));
  downloads.min_rate = Positive(config, config.GetDownloadMinRate(), KEY_DOWNLOAD_MIN_RATE);
  downloads.min_rate_window =
      std::chrono::seconds(Positive(config, config.GetDownloadMinRateWindowSeconds(), KEY_DOWNLOAD_MIN_RATE_WINDOW));
  service.curl.keep_alive_idle = keep_alive_idle;
  // Every other request: job and printer lists, reports, registrations, e-mail print requests.
  service.curl.transfer_timeout =
      std::chrono::seconds(Positive(config, config.GetRequestTimeLimitSeconds(), KEY_REQUEST_TIME_LIMIT));
  service.curl.min_rate = Positive(config, config.GetRequestMinRate(), KEY_REQUEST_MIN_RATE);
  service.curl.stall_timeout =
      std::chrono::seconds(Positive(config, config.GetRequestMinRateWindowSeconds(), KEY_REQUEST_MIN_RATE_WINDOW));
  ServiceProxy::GetInstance().SetOptions(service);

  // The sign-in keeps its own short time-outs (the user waits for it), within the request bounds.
  LoginGCP* login = LoginGCP::GetInstance();
  login->SetSignInUrl(config.GetSignInUrl());
  base::CurlSettings signin = login->GetCurlSettings();
  signin.transfer_timeout = std::min(signin.transfer_timeout, service.curl.transfer_timeout);
  signin.min_rate = service.curl.min_rate;
  signin.stall_timeout = std::min(signin.stall_timeout, service.curl.stall_timeout);
  signin.ca_file = ca_file;
  signin.cancel = cancel;
  signin.keep_alive_idle = keep_alive_idle;
  login->SetCurlSettings(signin);
  login->SetProxySource([](const std::string&) {
    WebProxy proxy;
    PreferencesWebProxy(proxy);
    return proxy;
  });

  // A proxy auto-configuration script is fetched on the way to the cloud: a stop cuts it short too.
  WebProxyUtility::Options discovery = WebProxyUtility::DefaultOptions();
  discovery.fetch.cancel = cancel;
  discovery.fetch.keep_alive_idle = keep_alive_idle;
  discovery.fetch.transfer_timeout = std::min(discovery.fetch.transfer_timeout, service.curl.transfer_timeout);
  discovery.fetch.min_rate = service.curl.min_rate;
  discovery.fetch.stall_timeout = std::min(discovery.fetch.stall_timeout, service.curl.stall_timeout);
  WebProxyUtility::Configure(discovery);

  const std::string web_port = WebUiPort(config);
  http::server::WebServer::Instance()->SetPort(web_port);
  // Known before anything is fetched (a stored sign-in starts the service before the page listens).
  base::SetOwnWebPort(static_cast<unsigned short>(std::stoul(web_port)));
  const bool groups_set = config.GetWebUiAdminGroup().find_first_not_of(" ,\t") != std::string::npos;
  const std::string groups_origin = groups_set ? std::string(KEY_WEBUI_ADMIN_GROUP) + " in " + config.GetFilePath()
                                               : "SystemGroup in " + http::server::print_admins::cups_files_conf();
  const std::vector<std::string> groups = WebUiAdminGroups(config);
  for (const std::string& group : http::server::print_admins(groups).missing_groups()) {
    // Its members would be refused without a word; root still may use the page. Said where the
    // default settings show it, as the other start-up lines.
    const std::string text = "the group " + base::LogText(group, 64) + " that may use the web user interface (" +
                             groups_origin + ") does not exist: no one is admitted as its member; create the "
                             "group or name another there";
    std::cerr << "skyrelay: " << text << std::endl;
    SKY_LOG(error) << text;
  }
  http::server::WebServer::Instance()->SetAdminGroups(groups);

  aio::AiOPluginHelper::SetConfigurationPath(config.GetPluginConfigPath(),
                                             std::string(KEY_PLUGIN_CONFIG_PATH) + " in " + config.GetFilePath());
}

ProxyMaster::Parts MakeProcessParts() {
  IConfig& config = *IConfig::Instance();
  WireProcess(config, &g_cancel_transfers);
  http::server::WebServer::Instance()->SetPortSetting(std::string(KEY_WEBUI_PORT) + " in " +
                                                      XmlConfig::DefaultFilePath().string());
  ProxyMaster::Parts parts;
  parts.options = MakeProxyOptions(config);
  parts.config = &config;
  parts.preferences = IPreferences::Instance();
  parts.login = LoginGCP::GetInstance();
  parts.web_server = http::server::WebServer::Instance();
  parts.cancel_transfers = []() { g_cancel_transfers = true; };
  return parts;
}

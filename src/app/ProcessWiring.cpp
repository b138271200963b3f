#include "app/ProcessWiring.h"

#include <stdexcept>
#include <string>

#include "base/CurlSetup.h"
#include "printing/AiOPluginHelper.h"
#include "service/ServiceProxy.h"
#include "settings/IConfig.h"
#include "settings/IPreferences.h"
#include "settings/WebProxy.h"
#include "web/LoginGCP.h"
#include "web/WebServer.h"

namespace {

bool PreferencesWebProxy(WebProxy& proxy) { return IPreferences::Instance()->GetWebProxy(proxy); }

// A port number from config.xml; a value out of range is a clear error at start, not a silent wrap.
std::uint16_t Port(long value, const char* key, long lowest) {
  if (value < lowest || value > 65535) {
    throw std::runtime_error(std::string(key) + " in config.xml is not a port number: " +
                             std::to_string(value));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

aio::ProxyOptions MakeProxyOptions(IConfig& config) {
  aio::ProxyOptions options;
  IConfig* settings = &config;
  options.eprint_service_url = [settings]() { return settings->GetTavexEPrintServiceUrl(); };
  options.talk.server_host = config.GetXmppHost();
  options.talk.server_port = Port(config.GetXmppPort(), KEY_XMPP_PORT, 1);
  options.talk.auth_namespace = config.GetXmppAuthNamespace();
  options.talk.ca_file = config.GetCaFile();
  options.talk.web_proxy = &PreferencesWebProxy;
  options.push_channel = config.GetPushChannel();
  return options;
}

ProxyMaster::Parts MakeProcessParts() {
  IConfig& config = *IConfig::Instance();
  base::CurlSettings curl;
  curl.ca_file = config.GetCaFile();

  ServiceProxy::Options service = ServiceProxy::DefaultOptions();
  service.curl = curl;
  ServiceProxy::GetInstance().SetOptions(service);

  LoginGCP* login = LoginGCP::GetInstance();
  login->SetSignInUrl(config.GetSignInUrl());
  login->SetCurlSettings(curl);
  login->SetProxySource([](const std::string&) {
    WebProxy proxy;
    PreferencesWebProxy(proxy);
    return proxy;
  });

  http::server::WebServer* web_server = http::server::WebServer::Instance();
  web_server->SetPort(std::to_string(Port(config.GetWebUiPort(), KEY_WEBUI_PORT, 0)));

  aio::AiOPluginHelper::SetConfigurationPath(config.GetPluginConfigPath());

  ProxyMaster::Parts parts;
  parts.options = MakeProxyOptions(config);
  parts.config = &config;
  parts.preferences = IPreferences::Instance();
  parts.login = login;
  parts.web_server = web_server;
  return parts;
}

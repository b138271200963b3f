// config.xml: read, every key asked for (a missing one is written back with its default). A file
// that is not a config.xml throws the XML reader's error, which start-up reports and ends with;
// anything else thrown is a finding.

#include <memory>

#include <boost/property_tree/xml_parser.hpp>

#include "fuzz/FuzzSupport.h"
#include "settings/XmlConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  static fuzz::ScratchFile file("config.xml");
  const std::string& path = file.Write(fuzz::Text(data, size));
  std::unique_ptr<XmlConfig> made;
  try {
    made.reset(new XmlConfig(path));
  } catch (const boost::property_tree::xml_parser_error&) {
    return 0;
  }
  XmlConfig& config = *made;
  config.GetCloudPrintServiceUrl();
  config.GetTavexEPrintServiceUrl();
  config.GetLogLevel();
  config.GetUseWebProxy();
  config.GetWebProxyType();
  config.GetWebProxyHost();
  config.GetWebProxyPort();
  config.GetAuthenticationWebProxy();
  config.GetAuthenticationWebProxyUsername();
  config.GetAuthenticationWebProxyPassword();
  config.GetSoftwareRegKeyPath();
  config.GetSignInUrl();
  config.GetXmppHost();
  config.GetXmppPort();
  config.GetXmppAuthNamespace();
  config.GetPushChannel();
  config.GetWebUiPort();
  config.GetCaFile();
  config.GetPluginConfigPath();
  return 0;
}

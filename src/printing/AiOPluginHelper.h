#ifndef SKYRELAY_PRINTING_AIOPLUGINHELPER_H
#define SKYRELAY_PRINTING_AIOPLUGINHELPER_H

#include <string>

#include "printing/Configuration.h"

namespace aio {

// The one plug-in configuration, loaded and opened on first use and again when its file changes.
extern mac::Configuration g_model_configuration;

// Default place of the plug-in configuration file.
extern const char kDefaultPluginConfigurationPath[];

class AiOPluginHelper {
 public:
  // True with serial and pid (lower-case hexadecimal, at least 4 digits) filled when a configured
  // plug-in recognised the device behind device_uri. The configuration file is read again (and its
  // plug-ins opened again) only when it changed since the last call.
  static bool GetServiceNumber(const std::string& device_uri, std::string& serial, std::string& pid);

  // Where the configuration is read from (the "config.plugin_config_path" setting; setting names it
  // and its file in the warning about a missing one). Changing it releases the loaded
  // configuration; the next GetServiceNumber loads the new file.
  static void SetConfigurationPath(const std::string& path,
                                   const std::string& setting = "config.plugin_config_path in config.xml");
  static std::string GetConfigurationPath();
};

// One plug-in's answer for one device URI.
bool GetPrinterModelAndTSNFromSDK(const std::string& plugin_path, const std::string& device_uri, int& model,
                                  std::string& serial);
// The USB product id of a model code from the configuration, "0000" when no descriptor lists it.
std::string GetPIDFromModel(int model, int plugin_count);

}  // namespace aio

#endif  // SKYRELAY_PRINTING_AIOPLUGINHELPER_H

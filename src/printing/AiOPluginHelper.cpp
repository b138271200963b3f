#include "printing/AiOPluginHelper.h"

#include <cstdio>

#include "printing/AiOPluginProxyCWrapper.h"

namespace aio {

const char kDefaultPluginConfigurationPath[] = "/etc/tavex/AiO_Printers/configuration.plist";

mac::Configuration g_model_configuration;

namespace {
std::string& ConfigurationPath() {
  static std::string path = kDefaultPluginConfigurationPath;
  return path;
}
}  // namespace

void AiOPluginHelper::SetConfigurationPath(const std::string& path) {
  ConfigurationPath() = path;
  g_model_configuration.Unload();
}

std::string AiOPluginHelper::GetConfigurationPath() { return ConfigurationPath(); }

bool GetPrinterModelAndTSNFromSDK(const std::string& plugin_path, const std::string& device_uri, int& model,
                                  std::string& serial) {
  AiOPluginContext* context = g_model_configuration.GetAiOContext(plugin_path);
  if (context == nullptr) return false;
  char buffer[AIO_PLUGIN_SERIAL_BUFFER_SIZE];
  if (AiOPlugin_GetModelAndSerialNumberFromURI(context, device_uri.c_str(), &model, buffer) != 0) return false;
  serial = buffer;
  return true;
}

std::string GetPIDFromModel(int model, int plugin_count) {
  for (int index = 0; index < plugin_count; ++index) {
    for (const mac::PrinterDescriptor& descriptor : g_model_configuration.GetPrinterDescriptorsPerPlugin(index)) {
      if (descriptor.modelType == model) {
        char text[16];
        std::snprintf(text, sizeof(text), "%04x", static_cast<unsigned int>(descriptor.modelPID));
        return text;
      }
    }
  }
  return "0000";
}

bool AiOPluginHelper::GetServiceNumber(const std::string& device_uri, std::string& serial, std::string& pid) {
  if (!g_model_configuration.IsLoaded()) g_model_configuration.LoadConfigurationFile(ConfigurationPath());
  if (g_model_configuration.IsLoaded() && !g_model_configuration.Initialized()) {
    g_model_configuration.InitializeContext();
  }
  if (!g_model_configuration.IsLoaded() || !g_model_configuration.Initialized()) return false;
  std::vector<std::string> paths = g_model_configuration.GetPluginPath();
  for (const std::string& path : paths) {
    int model = -1;
    std::string answer;
    if (GetPrinterModelAndTSNFromSDK(path, device_uri, model, answer) && model >= 0) {
      serial = answer;
      pid = GetPIDFromModel(model, static_cast<int>(paths.size()));
      return true;
    }
  }
  return false;
}

}  // namespace aio

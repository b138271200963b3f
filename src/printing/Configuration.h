#ifndef SKYRELAY_PRINTING_CONFIGURATION_H
#define SKYRELAY_PRINTING_CONFIGURATION_H

#include <string>
#include <vector>

#include "printing/AiOPluginABI.h"

namespace aio {
namespace mac {

// One printer model that a device plug-in serves.
struct PrinterDescriptor {
  int modelType = 0;  // the model code the plug-in reports
  int modelVID = 0;   // USB vendor id
  int modelPID = 0;   // USB product id
  std::string modelName;
};

struct AiOContextDescriptor {
  std::string plugin_path;
  AiOPluginContext* context = nullptr;
};

// The plug-in configuration file (a property list, XML or binary): which device plug-ins to use and
// the printer models each one serves. Root dictionary keys, in any order:
//   kConfig_NumPluginsToUse                integer N > 0
//   kConfig_Path_AiOPlugin                 array of at least N strings: the plug-ins' paths
//   kConfig_PrinterDescriptorArrayNumItems array of at least N integers, each 1 or more
//   kConfig_PrinterDescriptorArray         array of dictionaries: the descriptors of plug-in 0, then
//                                          those of plug-in 1, ...; keys modelName (string),
//                                          modelPID, modelVID, modelType (integers), in any order
// Used by the worker thread only.
class Configuration {
 public:
  Configuration();
  ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Reads the file; true when everything was found. Releases any open contexts first.
  bool LoadConfigurationFile(const std::string& path);
  bool IsLoaded() const { return m_loaded; }
  // Forgets the loaded file and releases the contexts.
  void Unload();

  // Opens one context per plug-in path; all or none.
  bool InitializeContext();
  bool Initialized() const { return m_contexts_initialized; }
  void CleanAndUninitializeContext();

  // The context of that plug-in path; null when not initialised or not configured.
  AiOPluginContext* GetAiOContext(const std::string& path) const;
  std::vector<std::string> GetPluginPath() const { return m_plugin_paths; }
  std::vector<PrinterDescriptor> GetPrinterDescriptorsPerPlugin(int index) const;

 private:
  bool m_loaded = false;
  std::vector<std::string> m_plugin_paths;
  std::vector<std::vector<PrinterDescriptor>> m_descriptor_groups;
  bool m_contexts_initialized = false;
  std::vector<AiOContextDescriptor> m_contexts;
};

}  // namespace mac
}  // namespace aio

#endif  // SKYRELAY_PRINTING_CONFIGURATION_H

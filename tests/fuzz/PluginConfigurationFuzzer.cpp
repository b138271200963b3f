// The device plug-ins' configuration file (XML or binary property list).

#include "fuzz/FuzzSupport.h"
#include "printing/Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  static fuzz::ScratchFile file("configuration.plist");
  aio::mac::Configuration config;
  if (config.LoadConfigurationFile(file.Write(fuzz::Text(data, size)))) {
    for (size_t i = 0; i < config.GetPluginPath().size(); ++i) {
      config.GetPrinterDescriptorsPerPlugin(static_cast<int>(i));
    }
  }
  return 0;
}

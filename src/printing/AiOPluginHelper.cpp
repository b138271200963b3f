/*
 * Finds which device a printer URI names by asking each configured device plug-in in turn, and
 * turns the reported model into a product id. GetServiceNumber first calls RefreshConfiguration,
 * which compares a stat-based stamp of the file with the last one seen. Only on a difference does
 * it unload or reload the shared configuration and open its plug-in contexts. Each plug-in path's
 * context is then asked for a model and serial. SetConfigurationPath forgets the stamp so that the
 * next query reads the new file.
 */
#include "printing/AiOPluginHelper.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Logger.h"
#include "printing/AiOPluginProxyCWrapper.h"

namespace aio {

const char kDefaultPluginConfigurationPath[] = "/etc/tavex/AiO_Printers/configuration.plist";

mac::Configuration g_model_configuration;

namespace {

// A function-local static, so the default is in place on first use whatever order globals in other
// files are initialised in.
std::string& ConfigurationPath() {
  static std::string path = kDefaultPluginConfigurationPath;
  return path;
}

std::string& ConfigurationSetting() {
  static std::string setting = "config.plugin_config_path in config.xml";
  return setting;
}

// What tells one version of the file from another without reading it.
struct FileStamp {
  // Stays false when stat fails, so two stamps of a missing file compare equal and the warning is
  // not repeated.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  // Modification and change times with nanoseconds, together with device and inode, so a rewrite
  // within the same second or a file renamed over this one still changes the stamp.
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size && mtime_s == o.mtime_s &&
           mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
  }
};

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st;
  // On failure every field keeps its default, and errno is left for the caller to read.
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_s = st.st_mtim.tv_sec;
  stamp.mtime_ns = st.st_mtim.tv_nsec;
  stamp.ctime_s = st.st_ctim.tv_sec;
  stamp.ctime_ns = st.st_ctim.tv_nsec;
  return stamp;
}

// The file as it was last read (or found missing); nothing read yet while seen is false.
struct LoadedFile {
  bool seen = false;
  FileStamp stamp;
};

LoadedFile& Loaded() {
  static LoadedFile loaded;
  return loaded;
}

// Every enumerated printer asks: the file is read, and its plug-ins opened, only when it changed
// since the last look, and a missing file is reported once, not at every printer.
void RefreshConfiguration() {
  const std::string& path = ConfigurationPath();
  const FileStamp stamp = StampOf(path);
  // Saved right after stat, before any later call can overwrite errno, for the warning below.
  const int error = errno;
  LoadedFile& loaded = Loaded();
  // An unchanged stamp returns at once, whether the last look loaded the file, found it missing or
  // failed to parse it. A broken file is therefore not read again until it changes.
  if (loaded.seen && loaded.stamp == stamp) return;
  loaded.seen = true;
  loaded.stamp = stamp;
  if (!stamp.exists) {
    // Also closes the plug-in contexts of any earlier file.
    g_model_configuration.Unload();
    // Printing does not need it; the e-mail print service's records do (the serial number
    // "0000000" stands in for a missing one at registration).
    SKY_LOG(warning) << "Failed to open the configuration file at path: " << path
                     << " (" << ConfigurationSetting() << ": " << std::strerror(error)
                     << "); without the device plug-ins the printers have no service number: they are "
                        "registered with the e-mail print service under the serial number 0000000 and "
                        "without their product id, and print as cloud printers all the same; install the "
                        "maker's device plug-ins, or point that setting at their configuration file";
    return;
  }
  // Contexts are opened only after a complete load. If either step fails, GetServiceNumber answers
  // false until the file changes.
  if (g_model_configuration.LoadConfigurationFile(path)) g_model_configuration.InitializeContext();
}

}  // namespace

void AiOPluginHelper::SetConfigurationPath(const std::string& path, const std::string& setting) {
  ConfigurationPath() = path;
  ConfigurationSetting() = setting;
  g_model_configuration.Unload();
  // Clearing seen forces the next refresh to read the file, even if the new path stamps the same
  // as the old one.
  Loaded() = LoadedFile();
}

std::string AiOPluginHelper::GetConfigurationPath() { return ConfigurationPath(); }

bool GetPrinterModelAndTSNFromSDK(const std::string& plugin_path, const std::string& device_uri, int& model,
                                  std::string& serial) {
  AiOPluginContext* context = g_model_configuration.GetAiOContext(plugin_path);
  if (context == nullptr) return false;
  char buffer[AIO_PLUGIN_SERIAL_BUFFER_SIZE];
  // The wrapper zeroes and terminates buffer. Any nonzero code, from the plug-in or from a missing
  // table, counts as no answer.
  if (AiOPlugin_GetModelAndSerialNumberFromURI(context, device_uri.c_str(), &model, buffer) != 0) return false;
  serial = buffer;
  return true;
}

std::string GetPIDFromModel(int model, int plugin_count) {
  // Every plug-in's group is scanned, not only the group of the plug-in that answered. The first
  // descriptor with that model code wins.
  for (int index = 0; index < plugin_count; ++index) {
    for (const mac::PrinterDescriptor& descriptor : g_model_configuration.GetPrinterDescriptorsPerPlugin(index)) {
      if (descriptor.modelType == model) {
        char text[16];
        // Pads to four lower-case digits: modelPID 0x2B gives "002b". Larger values give more
        // digits, and a negative one gives its unsigned value in hex, which still fits text.
        std::snprintf(text, sizeof(text), "%04x", static_cast<unsigned int>(descriptor.modelPID));
        return text;
      }
    }
  }
  return "0000";
}

bool AiOPluginHelper::GetServiceNumber(const std::string& device_uri, std::string& serial, std::string& pid) {
  RefreshConfiguration();
  // Both checks are needed: a loaded file whose plug-ins failed to open has no contexts to ask.
  if (!g_model_configuration.IsLoaded() || !g_model_configuration.Initialized()) return false;
  std::vector<std::string> paths = g_model_configuration.GetPluginPath();
  for (const std::string& path : paths) {
    // Starts at -1, and a negative model counts as no answer, so the next plug-in is tried.
    int model = -1;
    std::string answer;
    if (GetPrinterModelAndTSNFromSDK(path, device_uri, model, answer) && model >= 0) {
      serial = answer;
      // The number of paths bounds the descriptor groups scanned, one group per plug-in.
      pid = GetPIDFromModel(model, static_cast<int>(paths.size()));
      return true;
    }
  }
  return false;
}

}  // namespace aio

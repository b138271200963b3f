#ifndef SKYRELAY_TESTS_PRINTING_SUPPORT_TESTPLUGINS_H
#define SKYRELAY_TESTS_PRINTING_SUPPORT_TESTPLUGINS_H

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/TempFolder.h"

#ifndef AIO_TEST_PLUGIN_PATH
#error "AIO_TEST_PLUGIN_PATH names the built test plug-in"
#endif

namespace testsupport {

// One answer of a test plug-in: device URI -> result, model code, serial number.
struct PluginAnswer {
  std::string uri;
  int result;
  int model;
  std::string serial;
};

struct DescriptorSpec {
  std::string name;
  int pid;
  int vid;
  int type;
};

// Copies of the test plug-in in a private folder, each with its own answer table, and the
// configuration file that lists them. Every instance makes fresh copies, so each test loads plug-ins
// of its own (a loaded plug-in stays loaded for the life of the process).
class TestPlugins {
 public:
  TestPlugins() : m_dir("skyplug") { chmod(m_dir.path().c_str(), 0755); }

  // Adds a plug-in copy and returns its path.
  std::string AddPlugin(const std::string& name, const std::vector<PluginAnswer>& answers) {
    std::string path = dir() / (name + ".so");
    std::filesystem::copy_file(AIO_TEST_PLUGIN_PATH, path);
    chmod(path.c_str(), 0755);
    SetAnswers(path, answers);
    return path;
  }

  static void SetAnswers(const std::string& plugin_path, const std::vector<PluginAnswer>& answers) {
    std::ofstream table(plugin_path + ".table");
    for (const PluginAnswer& a : answers) table << a.uri << '\t' << a.result << '\t' << a.model << '\t' << a.serial << '\n';
  }

  // Writes an XML configuration listing the plug-ins with their descriptors and returns its path.
  std::string WriteConfiguration(const std::vector<std::string>& paths,
                                 const std::vector<std::vector<DescriptorSpec>>& groups) {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>kConfig_NumPluginsToUse</key><integer>" << paths.size() << "</integer>"
        << "<key>kConfig_Path_AiOPlugin</key><array>";
    for (const auto& p : paths) xml << "<string>" << p << "</string>";
    xml << "</array><key>kConfig_PrinterDescriptorArrayNumItems</key><array>";
    for (const auto& g : groups) xml << "<integer>" << g.size() << "</integer>";
    xml << "</array><key>kConfig_PrinterDescriptorArray</key><array>";
    for (const auto& g : groups) {
      for (const auto& d : g) {
        xml << "<dict><key>modelName</key><string>" << d.name << "</string><key>modelPID</key><integer>" << d.pid
            << "</integer><key>modelVID</key><integer>" << d.vid << "</integer><key>modelType</key><integer>"
            << d.type << "</integer></dict>";
      }
    }
    xml << "</array></dict></plist>\n";
    return WriteFile("configuration.plist", xml.str());
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir() / name;
    test_support::WriteFile(path, content);
    return path;
  }

  // What a loaded copy has seen: live instances, entry 4 calls, entry 5 calls, entry 46 calls.
  struct Counts {
    int alive = -1, initialized = -1, terminated = -1, lookups = -1;
  };
  static Counts CountsOf(const std::string& plugin_path) {
    Counts counts;
    void* library = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return counts;
    using Fn = void (*)(int*, int*, int*, int*);
    auto fn = reinterpret_cast<Fn>(dlsym(library, "AiOTestPlugin_GetCounts"));
    if (fn) fn(&counts.alive, &counts.initialized, &counts.terminated, &counts.lookups);
    dlclose(library);  // drops only the reference taken here
    return counts;
  }

  const std::filesystem::path& dir() const { return m_dir.path(); }

 private:
  test_support::TempFolder m_dir;
};

}  // namespace testsupport

#endif  // SKYRELAY_TESTS_PRINTING_SUPPORT_TESTPLUGINS_H

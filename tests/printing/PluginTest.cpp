/*
 * Exercises the plug-in configuration reader, the C bridge that opens plug-in libraries, and the
 * service-number helper built on both. Configuration tests write plist files, XML or binary,
 * through TestPlugins and check what LoadConfigurationFile accepts. Bridge tests load the
 * TestPlugins libraries and read their counters of live instances, initialisations, terminations
 * and lookups. The helper tests set the process-wide configuration path, which the ServiceNumber
 * fixture puts back to the default after each test so no later test reads a temporary file.
 * Loading only reads the file: contexts open in InitializeContext or, for the helper, on lookup.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "base/LogCapture.h"
#include "printing/AiOPluginHelper.h"
#include "printing/AiOPluginProxyCWrapper.h"
#include "printing/Configuration.h"
#include "printing/support/TestPlugins.h"

using aio::mac::Configuration;
using testsupport::DescriptorSpec;
using testsupport::PluginAnswer;
using testsupport::TestPlugins;

namespace {

// Wraps already paired keys and values in an XML plist whose root is a dictionary; the pairs may
// come in any order.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// Three descriptors, each with its keys in a different order; kCounts assigns the first to plug-in
// 0 and the other two to plug-in 1.
const char kDescriptorA[] =
    "<dict><key>modelType</key><integer>7</integer><key>modelVID</key><integer>1234</integer>"
    "<key>modelName</key><string>AiO 500</string><key>modelPID</key><integer>1056</integer></dict>";
const char kDescriptorB[] =
    "<dict><key>modelName</key><string>AiO 700</string><key>modelPID</key><integer>291</integer>"
    "<key>modelVID</key><integer>1234</integer><key>modelType</key><integer>9</integer></dict>";
const char kDescriptorC[] =
    "<dict><key>modelName</key><string>AiO 900</string><key>modelPID</key><integer>65535</integer>"
    "<key>modelVID</key><integer>1234</integer><key>modelType</key><integer>11</integer></dict>";

const std::string kPaths = "<key>kConfig_Path_AiOPlugin</key><array><string>/p/one</string><string>/p/two</string></array>";
// Per-plug-in descriptor counts {1, 2}: their sum, 3, must equal the number of entries in
// kDescriptors, and each plug-in takes its run of descriptors in array order.
const std::string kCounts =
    "<key>kConfig_PrinterDescriptorArrayNumItems</key><array><integer>1</integer><integer>2</integer></array>";
const std::string kDescriptors = std::string("<key>kConfig_PrinterDescriptorArray</key><array>") + kDescriptorA +
                                 kDescriptorB + kDescriptorC + "</array>";
const std::string kTwo = "<key>kConfig_NumPluginsToUse</key><integer>2</integer>";

}  // namespace

TEST(PluginConfiguration, ValidFileLoadsGroupsInPluginOrderWithKeysInAnyOrder) {
  TestPlugins files;
  // Keys of the root and of the descriptors deliberately out of the usual order.
  std::string path = files.WriteFile("c.plist", Plist(kDescriptors + kCounts + kTwo + kPaths));
  Configuration config;
  ASSERT_TRUE(config.LoadConfigurationFile(path));
  EXPECT_TRUE(config.IsLoaded());
  EXPECT_EQ(config.GetPluginPath(), (std::vector<std::string>{"/p/one", "/p/two"}));
  // Grouping follows the counts: index 0 gets kDescriptorA and index 1 gets B then C, so second[1]
  // is the AiO 900 entry.
  auto first = config.GetPrinterDescriptorsPerPlugin(0);
  auto second = config.GetPrinterDescriptorsPerPlugin(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].modelName, "AiO 500");
  EXPECT_EQ(first[0].modelType, 7);
  EXPECT_EQ(first[0].modelVID, 1234);
  EXPECT_EQ(first[0].modelPID, 1056);
  EXPECT_EQ(second[1].modelName, "AiO 900");
  // An index below zero, or equal to the plug-in count, gives an empty list rather than an error.
  EXPECT_TRUE(config.GetPrinterDescriptorsPerPlugin(-1).empty());
  EXPECT_TRUE(config.GetPrinterDescriptorsPerPlugin(2).empty());
  // Nothing is opened by loading.
  EXPECT_FALSE(config.Initialized());
  // No context exists for a configured path until InitializeContext runs.
  EXPECT_EQ(config.GetAiOContext("/p/one"), nullptr);
}

TEST(PluginConfiguration, BinaryPlistLoadsAndGarbageIsRefused) {
  TestPlugins files;
  std::string xml = Plist(kTwo + kPaths + kCounts + kDescriptors);
  plist_t root = nullptr;
  // The XML is parsed into a libplist tree and written out again as a binary plist, so the same
  // content goes through the binary reader.
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bin, &length);
  plist_free(root);
  std::string path = files.WriteFile("b.plist", std::string(bin, length));
  free(bin);
  Configuration config;
  ASSERT_TRUE(config.LoadConfigurationFile(path));
  EXPECT_EQ(config.GetPrinterDescriptorsPerPlugin(1).size(), 2u);
  // A binary header followed by garbage is refused, and the failed load leaves the object unloaded
  // even though it held a good file just before.
  EXPECT_FALSE(config.LoadConfigurationFile(files.WriteFile("g.plist", "bplist00\x01\x02garbage")));
  EXPECT_FALSE(config.IsLoaded());
}

// The file of the body with its marker character turned into a NUL byte: libplist keeps such a
// string whole, and reading it as a C string aborted the process.
std::string WithNul(const std::string& body, char marker) {
  // The marker must appear in the body, or find returns npos; only its first occurrence becomes
  // the NUL.
  std::string data = Plist(body);
  data[data.find(marker)] = '\0';
  return data;
}

TEST(PluginConfiguration, StringWithANulByteIsRefusedAndTheProcessLives) {
  // The '~' in "/p/t~wo" is the byte replaced, putting a NUL inside a plug-in path string.
  const std::string kPathsWithMarker =
      "<key>kConfig_Path_AiOPlugin</key><array><string>/p/one</string><string>/p/t~wo</string></array>";
  // Here the third descriptor's model name "AiO~9" carries the marker instead.
  const std::string kDescriptorsWithMarker = std::string("<key>kConfig_PrinterDescriptorArray</key><array>") +
                                             kDescriptorA + kDescriptorB +
                                             "<dict><key>modelName</key><string>AiO~9</string><key>modelPID</key>"
                                             "<integer>1</integer><key>modelVID</key><integer>1</integer>"
                                             "<key>modelType</key><integer>1</integer></dict></array>";
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"in a plug-in path", WithNul(kTwo + kPathsWithMarker + kCounts + kDescriptors, '~')},
      {"in a model name", WithNul(kTwo + kPaths + kCounts + kDescriptorsWithMarker, '~')},
  };
  TestPlugins files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configuration config;
    // Both cases must be refused outright, leaving nothing loaded and no plug-in paths, rather
    // than cutting the string at the NUL.
    EXPECT_FALSE(config.LoadConfigurationFile(files.WriteFile("nul.plist", c.content)));
    EXPECT_FALSE(config.IsLoaded());
    EXPECT_TRUE(config.GetPluginPath().empty());
  }
}

// Each case breaks one rule: the root must be a dictionary; NumPluginsToUse a positive integer;
// the path array must hold that many strings; each descriptor count must be positive and their sum
// must match the descriptor array; each descriptor must be a dictionary with a string name and
// integer PID.
TEST(PluginConfiguration, BadFilesAreRefused) {
  // In the overflow case 2147483647 + 2 does not fit a 32-bit int, so the sum cannot simply be
  // compared with the three descriptors.
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"not a plist", "<key>kConfig_NumPluginsToUse</key><integer>2</integer>"},
      {"empty file", ""},
      {"root not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
      {"zero plug-ins", Plist("<key>kConfig_NumPluginsToUse</key><integer>0</integer>" + kPaths + kCounts + kDescriptors)},
      {"negative count", Plist("<key>kConfig_NumPluginsToUse</key><integer>-1</integer>" + kPaths + kCounts + kDescriptors)},
      {"missing count", Plist(kPaths + kCounts + kDescriptors)},
      {"count not an integer", Plist("<key>kConfig_NumPluginsToUse</key><string>2</string>" + kPaths + kCounts + kDescriptors)},
      {"missing paths", Plist(kTwo + kCounts + kDescriptors)},
      {"too few paths", Plist(kTwo + "<key>kConfig_Path_AiOPlugin</key><array><string>/p/one</string></array>" + kCounts + kDescriptors)},
      {"paths not an array", Plist(kTwo + "<key>kConfig_Path_AiOPlugin</key><string>/p/one</string>" + kCounts + kDescriptors)},
      {"path not a string", Plist(kTwo + "<key>kConfig_Path_AiOPlugin</key><array><string>/p</string><integer>1</integer></array>" + kCounts + kDescriptors)},
      {"descriptor count zero", Plist(kTwo + kPaths + "<key>kConfig_PrinterDescriptorArrayNumItems</key><array><integer>1</integer><integer>0</integer></array>" + kDescriptors)},
      {"descriptor counts whose sum overflows", Plist(kTwo + kPaths + "<key>kConfig_PrinterDescriptorArrayNumItems</key><array><integer>2147483647</integer><integer>2</integer></array>" + kDescriptors)},
      {"too few descriptors", Plist(kTwo + kPaths + kCounts + "<key>kConfig_PrinterDescriptorArray</key><array>" + kDescriptorA + kDescriptorB + "</array>")},
      {"descriptor without PID", Plist(kTwo + kPaths + kCounts + "<key>kConfig_PrinterDescriptorArray</key><array>" + kDescriptorA + kDescriptorB +
                                       "<dict><key>modelName</key><string>X</string><key>modelVID</key><integer>1</integer><key>modelType</key><integer>1</integer></dict></array>")},
      {"descriptor name not a string", Plist(kTwo + kPaths + kCounts + "<key>kConfig_PrinterDescriptorArray</key><array>" + kDescriptorA + kDescriptorB +
                                             "<dict><key>modelName</key><integer>3</integer><key>modelPID</key><integer>1</integer><key>modelVID</key><integer>1</integer><key>modelType</key><integer>1</integer></dict></array>")},
      {"descriptor not a dictionary", Plist(kTwo + kPaths + kCounts + "<key>kConfig_PrinterDescriptorArray</key><array>" + kDescriptorA + kDescriptorB + "<string>x</string></array>")},
  };
  TestPlugins files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = files.WriteFile("bad.plist", c.content);
    Configuration config;
    EXPECT_FALSE(config.LoadConfigurationFile(path));
    EXPECT_FALSE(config.IsLoaded());
    // A refused file leaves nothing to initialise, so InitializeContext fails too.
    EXPECT_FALSE(config.InitializeContext());
  }
  Configuration config;
  // A path with no file behind it is refused like a bad file.
  EXPECT_FALSE(config.LoadConfigurationFile(files.dir() / "missing.plist"));
}

TEST(PluginBridge, ContextsOpenAndReleaseOncePerPlugin) {
  TestPlugins plugins;
  std::string one = plugins.AddPlugin("one", {});
  std::string two = plugins.AddPlugin("two", {});
  Configuration config;
  // Two plug-ins with one descriptor each; a descriptor spec lists name, PID, VID and model type,
  // as in the specs matching kDescriptorA further down.
  ASSERT_TRUE(config.LoadConfigurationFile(plugins.WriteConfiguration({one, two}, {{{"A", 1, 1, 1}}, {{"B", 2, 2, 2}}})));
  ASSERT_TRUE(config.InitializeContext());
  EXPECT_TRUE(config.Initialized());
  ASSERT_NE(config.GetAiOContext(one), nullptr);
  ASSERT_NE(config.GetAiOContext(two), nullptr);
  // Each path gets its own context, and a path not in the configuration gets none.
  EXPECT_NE(config.GetAiOContext(one), config.GetAiOContext(two));
  EXPECT_EQ(config.GetAiOContext(one + "x"), nullptr);
  auto counts = TestPlugins::CountsOf(one);
  EXPECT_EQ(counts.alive, 1);  // the instance was released, the interface kept
  EXPECT_EQ(counts.initialized, 1);
  EXPECT_EQ(counts.terminated, 0);
  // Cleaning terminates and drops every context, so each plug-in ends with no live instance and
  // exactly one initialise and one terminate.
  config.CleanAndUninitializeContext();
  EXPECT_FALSE(config.Initialized());
  EXPECT_EQ(config.GetAiOContext(one), nullptr);
  for (const std::string& p : {one, two}) {
    counts = TestPlugins::CountsOf(p);
    EXPECT_EQ(counts.alive, 0) << p;
    EXPECT_EQ(counts.initialized, 1) << p;
    EXPECT_EQ(counts.terminated, 1) << p;
  }
}

TEST(PluginBridge, OneUnloadablePluginReleasesTheOthers) {
  TestPlugins plugins;
  std::string one = plugins.AddPlugin("first", {});
  std::string missing = plugins.dir() / "absent.so";
  Configuration config;
  ASSERT_TRUE(config.LoadConfigurationFile(plugins.WriteConfiguration({one, missing}, {{{"A", 1, 1, 1}}, {{"B", 2, 2, 2}}})));
  // The second path names no file, so initialisation fails as a whole while the configuration
  // stays loaded.
  EXPECT_FALSE(config.InitializeContext());
  EXPECT_TRUE(config.IsLoaded());
  // The first plug-in, opened before the failure, is terminated again, so no context remains for
  // either path.
  EXPECT_EQ(config.GetAiOContext(one), nullptr);
  EXPECT_EQ(config.GetAiOContext(missing), nullptr);
  auto counts = TestPlugins::CountsOf(one);
  EXPECT_EQ(counts.alive, 0);
  EXPECT_EQ(counts.terminated, 1);
}

TEST(PluginBridge, OnlyTrustedFilesAreLoaded) {
  TestPlugins plugins;
  std::string writable = plugins.AddPlugin("writable", {});
  // Mode 0757 gives others write permission and 0775 below gives the group write permission; both
  // libraries are refused before they are loaded.
  chmod(writable.c_str(), 0757);
  std::string group_writable = plugins.AddPlugin("groupwritable", {});
  chmod(group_writable.c_str(), 0775);
  std::string fine = plugins.AddPlugin("fine", {});
  EXPECT_EQ(AiOPlugin_CreateContext(writable.c_str()), nullptr);
  EXPECT_EQ(AiOPlugin_CreateContext(group_writable.c_str()), nullptr);
  // A relative path and a directory are refused as well.
  EXPECT_EQ(AiOPlugin_CreateContext("relative/fine.so"), nullptr);
  EXPECT_EQ(AiOPlugin_CreateContext(plugins.dir().c_str()), nullptr);  // a folder
  EXPECT_EQ(TestPlugins::CountsOf(writable).initialized, -1);  // never loaded
  AiOPluginContext* context = AiOPlugin_CreateContext(fine.c_str());
  ASSERT_NE(context, nullptr);
  // Releasing the accepted context, and releasing null, must both return normally.
  AiOPlugin_ReleaseContext(context);
  AiOPlugin_ReleaseContext(nullptr);
}

TEST(PluginBridge, WrapperWithoutContextAnswers18) {
  int model = 5;
  char serial[AIO_PLUGIN_SERIAL_BUFFER_SIZE];
  // A null context and a context whose members are null and zero both give 18, and the serial
  // buffer is left holding an empty string.
  EXPECT_EQ(AiOPlugin_GetModelAndSerialNumberFromURI(nullptr, "usb://x", &model, serial), 18);
  AiOPluginContext empty{nullptr, 0};
  EXPECT_EQ(AiOPlugin_GetModelAndSerialNumberFromURI(&empty, "usb://x", &model, serial), 18);
  EXPECT_EQ(serial[0], '\0');
}

class ServiceNumber : public ::testing::Test {
 protected:
  // The configuration path is process-wide, so it is reset after every test whether the test
  // passed or not.
  void TearDown() override { aio::AiOPluginHelper::SetConfigurationPath(aio::kDefaultPluginConfigurationPath); }
  TestPlugins plugins;
};

TEST_F(ServiceNumber, AnswersFromTheFirstPluginThatRecognisesTheDevice) {
  std::string long_serial(300, 'S');
  // Each entry maps a URI to the model code and serial the plug-in reports; the edge cases are a
  // negative code, an empty serial, a code listed in no descriptor and a 300-character serial.
  std::string first = plugins.AddPlugin("first", {{"usb://Tavex/AiO500?serial=A1", 0, 7, "SN-500"},
                                                  {"usb://Tavex/Neg", 0, -1, "NEG"},
                                                  {"usb://Tavex/Empty", 0, 9, ""},
                                                  {"usb://Tavex/Unlisted", 0, 42, "SN-42"},
                                                  {"usb://Tavex/Long", 0, 11, long_serial}});
  std::string second = plugins.AddPlugin("second", {{"usb://Tavex/Neg", 0, 9, "FROM-SECOND"},
                                                    {"socket://10.0.0.7", 0, 11, "SN-NET"},
                                                    {"usb://Tavex/AiO500?serial=A1", 0, 9, "NEVER"}});
  // The product id comes from the descriptor whose model type equals the reported code, as four
  // lowercase hex digits: 1056 gives "0420", 291 gives "0123" and 65535 gives "ffff", while code
  // 42 matches no descriptor and gives "0000".
  aio::AiOPluginHelper::SetConfigurationPath(plugins.WriteConfiguration(
      {first, second}, {{{"AiO 500", 1056, 1234, 7}}, {{"AiO 700", 291, 1234, 9}, {"AiO 900", 65535, 1234, 11}}}));

  struct Case {
    const char* uri;
    bool found;
    std::string serial;
    std::string pid;
  } cases[] = {
      {"usb://Tavex/AiO500?serial=A1", true, "SN-500", "0420"},
      {"socket://10.0.0.7", true, "SN-NET", "ffff"},     // only the second plug-in knows it
      {"usb://Tavex/Neg", true, "FROM-SECOND", "0123"},  // a negative model code counts as unknown
      {"usb://Tavex/Empty", true, "", "0123"},
      {"usb://Tavex/Unlisted", true, "SN-42", "0000"},
      {"usb://Tavex/Long", true, std::string(127, 'S'), "ffff"},  // cut to the buffer, terminated
      {"usb://Other/Printer", false, "", ""},
  };
  // Plug-ins are asked in configuration order and the first usable answer wins, so the AiO500 URI
  // never reaches the second plug-in's "NEVER".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // The "unchanged" seeds show that a found answer overwrites both outputs, even with an empty
    // serial.
    std::string serial = "unchanged", pid = "unchanged";
    ASSERT_EQ(aio::AiOPluginHelper::GetServiceNumber(c.uri, serial, pid), c.found);
    if (c.found) {
      EXPECT_EQ(serial, c.serial);
      EXPECT_EQ(pid, c.pid);
    }
  }
  // Contexts are opened once and kept across calls.
  EXPECT_EQ(TestPlugins::CountsOf(first).initialized, 1);
  EXPECT_EQ(TestPlugins::CountsOf(second).initialized, 1);
  // All seven URIs, the unknown one included, were put to the first plug-in once each.
  EXPECT_EQ(TestPlugins::CountsOf(first).lookups, 7);
}

TEST_F(ServiceNumber, NoConfigurationMeansNoAnswerAndIsRetried) {
  std::string path = plugins.dir() / "later.plist";
  aio::AiOPluginHelper::SetConfigurationPath(path);
  std::string serial, pid;
  // With no file at the path the lookup fails without error; the file that appears later is read
  // on the next call, PID 16 giving "0010".
  EXPECT_FALSE(aio::AiOPluginHelper::GetServiceNumber("usb://x", serial, pid));
  std::string plugin = plugins.AddPlugin("late", {{"usb://x", 0, 1, "LATE"}});
  std::string written = plugins.WriteConfiguration({plugin}, {{{"A", 16, 1, 1}}});
  // rename moves the finished file into place in one step, so the helper never reads it half
  // written.
  ASSERT_EQ(rename(written.c_str(), path.c_str()), 0);
  ASSERT_TRUE(aio::AiOPluginHelper::GetServiceNumber("usb://x", serial, pid));
  EXPECT_EQ(serial, "LATE");
  EXPECT_EQ(pid, "0010");
}

// Every enumerated printer asks for its service number: the file is read again only when it changed,
// and a missing file is reported once, as a warning that says why and what it costs.
TEST_F(ServiceNumber, ConfigurationIsReadOnlyWhenItChangedAndAMissingOneWarnsOnce) {
  const std::string path = plugins.dir() / "configuration.plist";
  aio::AiOPluginHelper::SetConfigurationPath(path);
  std::string serial, pid;
  {
    test_support::LogCapture capture;
    // Five failed lookups against the missing file.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(aio::AiOPluginHelper::GetServiceNumber("usb://x", serial, pid));
    const std::string text = capture.Text();
    const std::string line = "Failed to open the configuration file at path: " + path;
    ASSERT_NE(text.find(line), std::string::npos);
    // find equal to rfind means the line occurs exactly once across the five calls.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find(line + " (config.plugin_config_path in config.xml: No such file or directory); without the "
                               "device plug-ins the printers have no service number: they are registered with "
                               "the e-mail print service under the serial number 0000000 and without their "
                               "product id, and print as cloud printers all the same; install the maker's "
                               "device plug-ins, or point that setting at their configuration file\n"),
              std::string::npos)
        << text;
    // The last "warning " at or before the line sits at offset 0: the capture opens with that
    // warning and no other warning comes before the message.
    EXPECT_EQ(text.rfind("warning ", text.find(line)), 0u) << text;
    // A missing configuration is never logged at error level.
    EXPECT_EQ(text.find("error "), std::string::npos) << text;
  }

  const std::string first = plugins.AddPlugin("one", {{"usb://x", 0, 1, "FIRST"}});
  const std::string second = plugins.AddPlugin("two", {{"usb://x", 0, 2, "SECOND"}});
  std::string written = plugins.WriteConfiguration({first}, {{{"A", 16, 1, 1}}});
  ASSERT_EQ(rename(written.c_str(), path.c_str()), 0);
  {
    test_support::LogCapture capture;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(aio::AiOPluginHelper::GetServiceNumber("usb://x", serial, pid));
      EXPECT_EQ(serial, "FIRST");
    }
    const std::string text = capture.Text();
    // Equal find and rfind allow at most one "Read ", since both are npos when nothing was read,
    // so five lookups may not read the file twice.
    EXPECT_EQ(text.find("Read "), text.rfind("Read "));  // one read of the file
  }
  // The plug-in was initialised once for all five lookups.
  EXPECT_EQ(TestPlugins::CountsOf(first).initialized, 1);

  // Replaced: the new file and its plug-in are taken at the next call.
  written = plugins.WriteConfiguration({second}, {{{"B", 2, 1, 2}}});
  // The replacement names the other plug-in and takes effect at the next call, its PID 2 giving
  // "0002".
  ASSERT_EQ(rename(written.c_str(), path.c_str()), 0);
  ASSERT_TRUE(aio::AiOPluginHelper::GetServiceNumber("usb://x", serial, pid));
  EXPECT_EQ(serial, "SECOND");
  EXPECT_EQ(pid, "0002");
  EXPECT_EQ(TestPlugins::CountsOf(second).initialized, 1);
}

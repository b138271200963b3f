/*
 * Runs PrintBackendCUPS against a private CUPS server from PrivateCups, whose queues include three
 * Tavex printers and others that must not qualify. The suite shares one server, one plug-in and
 * one configuration path through static members made in SetUpTestSuite and freed in
 * TearDownTestSuite. TMPDIR points at an empty folder, so leftover PPD copies can be found. The
 * last test stops and restarts the server; a separate bare server checks the empty case.
 */
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "base/System.h"
#include "base/Utility.h"
#include "printing/AiOPluginHelper.h"
#include "printing/PrintBackendCUPS.h"
#include "printing/support/PrivateCups.h"
#include "printing/support/TestPlugins.h"

using aio::PrintBackendCUPS;
using aio::PrinterBasicInfo;
using testsupport::PrivateCups;
using testsupport::TestPlugins;

namespace {

// Indexes records by queue name; with a duplicate name the last record wins.
std::map<std::string, PrinterBasicInfo> ByName(const std::vector<PrinterBasicInfo>& printers) {
  std::map<std::string, PrinterBasicInfo> result;
  for (const PrinterBasicInfo& p : printers) result[p.printer_name] = p;
  return result;
}

bool FolderIsEmpty(const std::string& folder) {
  return std::filesystem::is_empty(folder);
}

}  // namespace

class PrintBackendCUPSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cups = new PrivateCups();
    plugins = new TestPlugins();
    // Where the PPD's private temporary files go; set after the test bed's own folders are made.
    const char* tmpdir = getenv("TMPDIR");
    // The earlier TMPDIR, or null when it was unset, so TearDownTestSuite can restore or remove
    // it.
    saved_tmpdir = tmpdir ? new std::string(tmpdir) : nullptr;
    temp = new test_support::TempFolder("skytmp");
    setenv("TMPDIR", temp->path().c_str(), 1);
    std::string out = cups->dir() + "/out/";
    // The plug-in answers for URIs built from the server's out folder and the queue name; the 700
    // reports an empty serial and Tavex_Stopped matches neither URI.
    plugin = plugins->AddPlugin("plugin", {{"skytest:" + out + "Tavex_AiO_500", 0, 7, "SN-500"},
                                           {"skytest:" + out + "Tavex_AiO_700", 0, 9, ""}});
    aio::AiOPluginHelper::SetConfigurationPath(
        plugins->WriteConfiguration({plugin}, {{{"AiO 500", 1056, 1234, 7}, {"AiO 700", 291, 1234, 9}}}));
  }
  static void TearDownTestSuite() {
    // The configuration path is reset before the plug-in files it names are deleted, and TMPDIR is
    // restored last.
    aio::AiOPluginHelper::SetConfigurationPath(aio::kDefaultPluginConfigurationPath);
    delete plugins;
    delete cups;
    delete temp;
    if (saved_tmpdir != nullptr) {
      setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    delete saved_tmpdir;
  }

  static test_support::TempFolder* temp;
  static std::string* saved_tmpdir;
  static PrivateCups* cups;
  static TestPlugins* plugins;
  static std::string plugin;
  PrintBackendCUPS backend;
};

test_support::TempFolder* PrintBackendCUPSTest::temp = nullptr;
std::string* PrintBackendCUPSTest::saved_tmpdir = nullptr;
PrivateCups* PrintBackendCUPSTest::cups = nullptr;
TestPlugins* PrintBackendCUPSTest::plugins = nullptr;
std::string PrintBackendCUPSTest::plugin;

TEST_F(PrintBackendCUPSTest, OnlyTheMakersRealQueuesQualify) {
  // An lpoptions instance of a qualifying queue is no printer of its own.
  ASSERT_EQ(cups->Tool({"lpoptions", "-p", "Tavex_AiO_500/draft", "-o", "media=A4"}), 0);
  // Pre-filled with three records to show the call replaces the vector's contents.
  std::vector<PrinterBasicInfo> printers(3);  // replaced, not appended to
  ASSERT_TRUE(backend.EnumeratePrinters(printers));
  std::vector<std::string> names;
  for (const PrinterBasicInfo& p : printers) names.push_back(p.printer_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Tavex_AiO_500", "Tavex_AiO_700", "Tavex_Stopped"}));

  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"Tavex_AiO_500", true}, {"Tavex_Stopped", true}, {"tavex_aio_500", false},
               {"Tavex_AiO_Fax", false}, {"Acme_Laser", false}, {"Raw_Queue", false}, {"Nowhere", false}};
  // IsValidPrinter agrees with enumeration, is case-sensitive and still accepts a stopped queue.
  for (const Case& c : cases) EXPECT_EQ(backend.IsValidPrinter(c.name), c.valid) << c.name;

  // The one-request listing of the printer checks qualifies the same printers, with CUPS's clocks.
  std::map<std::string, aio::PrinterState> states;
  ASSERT_TRUE(backend.GetPrinterStates(states));
  std::vector<std::string> listed;
  // std::map iterates in key order, so listed comes out sorted and can be compared with the sorted
  // names directly.
  for (const auto& entry : states) {
    listed.push_back(entry.first);
    EXPECT_TRUE(entry.second.exists);
    EXPECT_GT(entry.second.config_change_time, 0);
    EXPECT_GT(entry.second.state_change_time, 0);
    // The server's clock never reads earlier than the last configuration change.
    EXPECT_GE(entry.second.server_time, entry.second.config_change_time);
  }
  EXPECT_EQ(listed, names);
}

TEST_F(PrintBackendCUPSTest, RecordsCarryStatusFieldsAndPluginAnswers) {
  std::vector<PrinterBasicInfo> printers;
  ASSERT_TRUE(backend.EnumeratePrinters(printers));
  auto by_name = ByName(printers);
  const PrinterBasicInfo& main = by_name["Tavex_AiO_500"];
  EXPECT_EQ(main.printer_description, "Tavex AiO 500 in the office");
  EXPECT_EQ(main.printer_status, 0);
  EXPECT_TRUE(main.is_default);
  EXPECT_EQ(main.OptionValue("drivername", "-"), "Tavex AiO 500");
  EXPECT_EQ(main.OptionValue("location", "-"), "Office");
  // The serial and product id come from the plug-in: code 7 matches AiO 500, whose PID 1056 is
  // "0420" in hex.
  EXPECT_EQ(main.OptionValue("tavexserialnumber", "-"), "SN-500");
  EXPECT_EQ(main.OptionValue("printerpid", "-"), "0420");

  const PrinterBasicInfo& other = by_name["Tavex_AiO_700"];
  EXPECT_FALSE(other.is_default);
  EXPECT_EQ(other.printer_description, "Tavex_AiO_700");  // lpadmin names it after the queue
  EXPECT_EQ(other.OptionValue("location", "-"), "");
  // An empty plug-in serial becomes "0000000"; code 9 matches AiO 700, PID 291 giving "0123".
  EXPECT_EQ(other.OptionValue("tavexserialnumber", "-"), "0000000");  // recognised, empty serial
  EXPECT_EQ(other.OptionValue("printerpid", "-"), "0123");

  const PrinterBasicInfo& stopped = by_name["Tavex_Stopped"];
  EXPECT_EQ(stopped.printer_status, 1);
  // Unknown to the plug-in: no serial number or product id, but the e-mail print keys.
  EXPECT_EQ(stopped.options.count("tavexserialnumber"), 0u);
  EXPECT_EQ(stopped.options.count("printerpid"), 0u);
  EXPECT_EQ(stopped.options.count("QuenRegisterKey"), 1u);
}

TEST_F(PrintBackendCUPSTest, EmailPrintKeysAreStableAndRelated) {
  std::vector<PrinterBasicInfo> first, second;
  ASSERT_TRUE(backend.EnumeratePrinters(first));
  ASSERT_TRUE(backend.EnumeratePrinters(second));
  auto a = ByName(first), b = ByName(second);
  for (const auto& entry : a) {
    SCOPED_TRACE(entry.first);
    const PrinterBasicInfo& p = entry.second;
    std::string key = p.OptionValue("QuenRegisterKey", "");
    // The register key is the MD5 hex digest of queue name, MAC address and "skytest", hence 32
    // characters and different per queue.
    EXPECT_EQ(key, base::Utility::Md5Generate(p.printer_name + base::System::GetMacAddress() + "skytest"));
    ASSERT_EQ(key.size(), 32u);
    // The retrieve key is the base64 form of the register key.
    EXPECT_EQ(base::Base64::base64_decode(p.OptionValue("QuenRetriveKey", "")), key);
    std::string del = p.OptionValue("QuenDeleteKey", "");
    EXPECT_EQ(del.substr(0, 2), "<~");
    EXPECT_EQ(del.substr(del.size() - 2), "~>");
    // The delete key is 44 characters long, its "<~" and "~>" delimiters included.
    EXPECT_EQ(del.size(), 44u);
    // A second enumeration yields the same options, keys included.
    EXPECT_EQ(b[entry.first].options, p.options);
  }
  EXPECT_NE(a["Tavex_AiO_500"].options["QuenRegisterKey"], a["Tavex_AiO_700"].options["QuenRegisterKey"]);
}

TEST_F(PrintBackendCUPSTest, KeyHelpers) {
  struct Case {
    const char* uri;
    const char* type;
  } cases[] = {{"usb://Tavex/AiO?serial=1", "usb"}, {"dnssd://x._ipp._tcp.local/", "dnssd"},
               {"socket://10.0.0.1:9100", "socket"}, {"no-colon-here", "usb"}, {":odd", ""}};
  // The connection type is the text before the first colon; a URI with no colon counts as usb and
  // a leading colon gives an empty type.
  for (const Case& c : cases) EXPECT_EQ(PrintBackendCUPS::GetConnectionTypeString(c.uri), c.type) << c.uri;
  // An empty queue name gives an empty key.
  EXPECT_EQ(PrintBackendCUPS::GenerateQuenRegisterKey("", "usb"), "");
}

TEST_F(PrintBackendCUPSTest, CapabilitiesAreThePpdTextAndLeaveNoFile) {
  aio::PrinterCapsAndDefaults caps;
  caps.defaults = "stale";
  ASSERT_TRUE(backend.GetPrinterCapsAndDefaults("Tavex_AiO_500", caps));
  EXPECT_NE(caps.capabilities.find("*NickName: \"Tavex AiO 500\""), std::string::npos);
  EXPECT_NE(caps.capabilities.find("*PageSize Photo4x6Borderless"), std::string::npos);
  EXPECT_EQ(caps.caps_mime_type, "application/pagemaker");
  // The stale defaults are cleared, not kept.
  EXPECT_EQ(caps.defaults, "");
  EXPECT_EQ(caps.defaults_mime_type, "");

  aio::PrinterCapsAndDefaults none;
  EXPECT_FALSE(backend.GetPrinterCapsAndDefaults("Raw_Queue", none));  // no PPD
  EXPECT_FALSE(backend.GetPrinterCapsAndDefaults("Nowhere", none));
  // A name with path components is refused like an unknown queue, and each failure leaves the
  // capabilities empty.
  EXPECT_FALSE(backend.GetPrinterCapsAndDefaults("../../etc/passwd", none));
  EXPECT_EQ(none.capabilities, "");

  // Every temporary PPD file is gone again (the private folder itself may stay).
  for (const auto& entry : std::filesystem::directory_iterator(temp->path())) {
    if (entry.is_directory()) {
      EXPECT_TRUE(FolderIsEmpty(entry.path().string())) << entry.path();
    } else {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }
}

// Runs last in this suite: it stops the server.
TEST_F(PrintBackendCUPSTest, ZStoppedServerIsAnErrorNotAnEmptyList) {
  cups->Stop();
  std::vector<PrinterBasicInfo> printers(2);
  EXPECT_FALSE(backend.EnumeratePrinters(printers));
  // A failed enumeration also empties the vector rather than leaving stale records.
  EXPECT_TRUE(printers.empty());
  EXPECT_FALSE(backend.IsValidPrinter("Tavex_AiO_500"));
  // "Could not ask" is not "gone".
  aio::PrinterState state;
  EXPECT_FALSE(backend.GetPrinterState("Tavex_AiO_500", state));
  std::map<std::string, aio::PrinterState> states;
  EXPECT_FALSE(backend.GetPrinterStates(states));
  aio::PrinterCapsAndDefaults caps;
  EXPECT_FALSE(backend.GetPrinterCapsAndDefaults("Tavex_AiO_500", caps));
  // After the restart the same backend object enumerates again without being recreated.
  cups->Restart();
  EXPECT_TRUE(backend.EnumeratePrinters(printers));
  EXPECT_EQ(printers.size(), 3u);
}

TEST(PrintBackendCUPSEmpty, NoQueuesIsSuccessWithAnEmptyList) {
  // A bare server has no queues: the call succeeds and empties the pre-filled vector.
  PrivateCups cups(/*bare=*/true);
  PrintBackendCUPS backend;
  std::vector<PrinterBasicInfo> printers(1);
  EXPECT_TRUE(backend.EnumeratePrinters(printers));
  EXPECT_TRUE(printers.empty());
}

/*
 * Checks XmlConfig, which reads a settings file through a Boost property tree, fills in a default
 * for each key a getter finds empty or absent, and writes the file back. Each test builds its own
 * file in a TempFolder and constructs XmlConfig on it. It then compares getter results with the
 * file's text from ReadFile, or with a single value from ValueInFile. Together the tests fix the
 * defaults and how numbers and booleans are parsed. They also fix which failures throw and with
 * what message, when the file must stay untouched, and what SKYRELAY_CONFIG_FILE and read-only
 * mode change.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/FullDisk.h"
#include "base/TempFolder.h"
#include "settings/XmlConfig.h"

using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

// The declaration the writer puts at the top of every file it saves; expected texts are built on
// it, and inputs that start with it look like saved files.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Parses the file afresh and returns the text at a dotted key, or "<absent>" when the key is
// missing, so a test can tell an absent key from one saved empty, as username and password are.
std::string ValueInFile(const std::filesystem::path& path, const std::string& key) {
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(path.string(), tree);
  return tree.get<std::string>(key, "<absent>");
}

}  // namespace

// A missing file is made at construction, before any getter runs, holding only the two service
// addresses and the log level; other keys appear only when a getter asks for them.
TEST(XmlConfig, MissingFileIsCreatedWithServiceAddressesAndLogLevelOnly) {
  TempFolder folder;
  const auto path = folder / "config.xml";
  XmlConfig config(path);
  EXPECT_EQ(ReadFile(path),
            std::string(kDeclaration) +
                "<config><cloudprint_service_url>https://www.google.com/cloudprint</"
                "cloudprint_service_url>"
                "<tavexeprint_service_url>http://eprint.tavex.invalid</tavexeprint_service_url>"
                "<log><level>error</level></log></config>");
  // 0600 is read and write for the owner only, so other users cannot read the file.
  EXPECT_EQ(test_support::FileMode(path), 0600u);

  // A getter appends its key after the existing ones and rewrites the file.
  EXPECT_EQ(config.GetWebProxyHost(), "proxy.tavex.invalid");
  const std::string text = ReadFile(path);
  // The new element must land right after <log> and just inside </config>, which this one find
  // checks in a single piece.
  EXPECT_NE(text.find("<log><level>error</level></log><webproxy><proxyhost>proxy.tavex.invalid"
                      "</proxyhost></webproxy></config>"),
            std::string::npos);
}

// For each getter, a file lacking its key must yield the default and save that default under the
// key. A fresh XmlConfig on the saved file must then return the same value.
TEST(XmlConfig, EveryGetterWritesItsDefaultBack) {
  const struct {
    const char* key;
    const char* file_value;
    // Each getter's result is turned into a string so that one table holds string, int and bool
    // getters; bools go through std::to_string, so false compares as "0".
    std::function<std::string(XmlConfig&)> get;
    const char* result;
  } cases[] = {
      {"config.cloudprint_service_url", "https://www.google.com/cloudprint",
       [](XmlConfig& c) { return c.GetCloudPrintServiceUrl(); },
       "https://www.google.com/cloudprint"},
      {"config.tavexeprint_service_url", "http://eprint.tavex.invalid",
       [](XmlConfig& c) { return c.GetTavexEPrintServiceUrl(); }, "http://eprint.tavex.invalid"},
      {"config.log.level", "error", [](XmlConfig& c) { return c.GetLogLevel(); }, "error"},
      {"config.webproxy.usewebproxy", "false",
       [](XmlConfig& c) { return std::to_string(c.GetUseWebProxy()); }, "0"},
      {"config.webproxy.proxytype", "HTTP", [](XmlConfig& c) { return c.GetWebProxyType(); },
       "HTTP"},
      {"config.webproxy.proxyport", "81",
       [](XmlConfig& c) { return std::to_string(c.GetWebProxyPort()); }, "81"},
      {"config.webproxy.authentication", "false",
       [](XmlConfig& c) { return std::to_string(c.GetAuthenticationWebProxy()); }, "0"},
      {"config.webproxy.username", "",
       [](XmlConfig& c) { return c.GetAuthenticationWebProxyUsername(); }, ""},
      {"config.webproxy.password", "",
       [](XmlConfig& c) { return c.GetAuthenticationWebProxyPassword(); }, ""},
      {"config.software_reg_key_path", "SOFTWARE\\Tavex\\Tavex AiO software\\",
       [](XmlConfig& c) { return c.GetSoftwareRegKeyPath(); },
       "SOFTWARE\\Tavex\\Tavex AiO software\\"},
      {"config.signin_url", "https://www.google.com/accounts/ClientLogin",
       [](XmlConfig& c) { return c.GetSignInUrl(); },
       "https://www.google.com/accounts/ClientLogin"},
      {"config.xmpp.host", "talk.google.com", [](XmlConfig& c) { return c.GetXmppHost(); },
       "talk.google.com"},
      {"config.xmpp.port", "5222", [](XmlConfig& c) { return std::to_string(c.GetXmppPort()); },
       "5222"},
      {"config.xmpp.auth_namespace", "http://www.google.com/talk/protocol/auth",
       [](XmlConfig& c) { return c.GetXmppAuthNamespace(); },
       "http://www.google.com/talk/protocol/auth"},
      {"config.xmpp.push_channel", "cloudprint.google.com",
       [](XmlConfig& c) { return c.GetPushChannel(); }, "cloudprint.google.com"},
      {"config.webui.port", "8000", [](XmlConfig& c) { return std::to_string(c.GetWebUiPort()); },
       "8000"},
      {"config.ca_file", "/etc/ssl/certs/ca-certificates.crt",
       [](XmlConfig& c) { return c.GetCaFile(); }, "/etc/ssl/certs/ca-certificates.crt"},
      {"config.plugin_config_path", "/etc/tavex/AiO_Printers/configuration.plist",
       [](XmlConfig& c) { return c.GetPluginConfigPath(); },
       "/etc/tavex/AiO_Printers/configuration.plist"},
      {"config.download.max_document_mib", "512",
       [](XmlConfig& c) { return std::to_string(c.GetMaxDocumentMiB()); }, "512"},
      {"config.download.free_space_reserve_mib", "64",
       [](XmlConfig& c) { return std::to_string(c.GetFreeSpaceReserveMiB()); }, "64"},
      {"config.download.time_limit_seconds", "60",
       [](XmlConfig& c) { return std::to_string(c.GetDownloadTimeLimitSeconds()); }, "60"},
      {"config.download.min_rate_bytes", "1024",
       [](XmlConfig& c) { return std::to_string(c.GetDownloadMinRate()); }, "1024"},
      {"config.download.min_rate_seconds", "15",
       [](XmlConfig& c) { return std::to_string(c.GetDownloadMinRateWindowSeconds()); }, "15"},
      {"config.network.keepalive_idle", "60",
       [](XmlConfig& c) { return std::to_string(c.GetKeepAliveIdle()); }, "60"},
      {"config.network.time_limit_seconds", "30",
       [](XmlConfig& c) { return std::to_string(c.GetRequestTimeLimitSeconds()); }, "30"},
      {"config.network.min_rate_bytes", "1024",
       [](XmlConfig& c) { return std::to_string(c.GetRequestMinRate()); }, "1024"},
      {"config.network.min_rate_seconds", "15",
       [](XmlConfig& c) { return std::to_string(c.GetRequestMinRateWindowSeconds()); }, "15"},
      {"config.journal.max_entries", "2000",
       [](XmlConfig& c) { return std::to_string(c.GetJournalMaxEntries()); }, "2000"},
  };
  // A fresh folder per case keeps one getter's write-back from supplying the key to the next case.
  for (const auto& c : cases) {
    TempFolder folder;
    const auto path = folder / "config.xml";
    // The key is empty in the file (or absent, for keys outside "config"'s first three).
    WriteFile(path, std::string(kDeclaration) +
                        "<config><webproxy><proxyport></proxyport></webproxy></config>");
    XmlConfig config(path);
    EXPECT_EQ(c.get(config), c.result) << c.key;
    // The default must be in the file after the first get, not only in memory.
    EXPECT_EQ(ValueInFile(path, c.key), c.file_value) << c.key;
    // A second reader of the file sees the written-back value.
    XmlConfig again(path);
    EXPECT_EQ(c.get(again), c.result) << c.key;
  }
}

// Values already in the file are parsed by fixed rules but never replaced. Booleans count only a
// lowercase "true", so "TRUE" and "1" give 0. The proxy port takes a leading number or 0 ("8080x"
// gives 8080, "x8080" gives 0). Other ports and the bounds need the whole value, allowing
// surrounding spaces, or give -1. The log level keeps its spaces, and entities are decoded.
TEST(XmlConfig, OddValuesFollowTheExactRulesAndStayInTheFile) {
  const struct {
    const char* element;
    std::function<std::string(XmlConfig&)> get;
    const char* result;
  } cases[] = {
      {"<webproxy><usewebproxy>TRUE</usewebproxy></webproxy>",
       [](XmlConfig& c) { return std::to_string(c.GetUseWebProxy()); }, "0"},
      {"<webproxy><usewebproxy>1</usewebproxy></webproxy>",
       [](XmlConfig& c) { return std::to_string(c.GetUseWebProxy()); }, "0"},
      {"<webproxy><authentication>true</authentication></webproxy>",
       [](XmlConfig& c) { return std::to_string(c.GetAuthenticationWebProxy()); }, "1"},
      {"<webproxy><proxyport>8080x</proxyport></webproxy>",
       [](XmlConfig& c) { return std::to_string(c.GetWebProxyPort()); }, "8080"},
      {"<webproxy><proxyport>x8080</proxyport></webproxy>",
       [](XmlConfig& c) { return std::to_string(c.GetWebProxyPort()); }, "0"},
      {"<webui><port> 8081</port></webui>",
       [](XmlConfig& c) { return std::to_string(c.GetWebUiPort()); }, "8081"},
      {"<xmpp><port>99999999999999</port></xmpp>",
       [](XmlConfig& c) { return std::to_string(c.GetXmppPort()); }, "-1"},
      {"<webui><port>81x</port></webui>",
       [](XmlConfig& c) { return std::to_string(c.GetWebUiPort()); }, "-1"},
      {"<webui><port>-81</port></webui>",
       [](XmlConfig& c) { return std::to_string(c.GetWebUiPort()); }, "-1"},
      // Bounds are read whole or not at all, as ports are: the caller refuses -1.
      {"<download><time_limit_seconds>60x</time_limit_seconds></download>",
       [](XmlConfig& c) { return std::to_string(c.GetDownloadTimeLimitSeconds()); }, "-1"},
      {"<network><min_rate_bytes>1.5</min_rate_bytes></network>",
       [](XmlConfig& c) { return std::to_string(c.GetRequestMinRate()); }, "-1"},
      {"<download><max_document_mib>  </max_document_mib></download>",
       [](XmlConfig& c) { return std::to_string(c.GetMaxDocumentMiB()); }, "-1"},
      {"<download><min_rate_bytes>-1024</min_rate_bytes></download>",
       [](XmlConfig& c) { return std::to_string(c.GetDownloadMinRate()); }, "-1"},
      {"<network><time_limit_seconds>99999999999999999999</time_limit_seconds></network>",
       [](XmlConfig& c) { return std::to_string(c.GetRequestTimeLimitSeconds()); }, "-1"},
      {"<download><min_rate_seconds> 15 </min_rate_seconds></download>",
       [](XmlConfig& c) { return std::to_string(c.GetDownloadMinRateWindowSeconds()); }, "15"},
      {"<log><level> error </level></log>", [](XmlConfig& c) { return c.GetLogLevel(); },
       " error "},
      {"<cloudprint_service_url>https://a/b?x=1&amp;y=&lt;2&gt;</cloudprint_service_url>",
       [](XmlConfig& c) { return c.GetCloudPrintServiceUrl(); }, "https://a/b?x=1&y=<2>"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const auto path = folder / "config.xml";
    // The case's element is the only child of <config>, so the getter under test always finds its
    // key present.
    const std::string text = std::string(kDeclaration) + "<config>" + c.element + "</config>";
    WriteFile(path, text);
    XmlConfig config(path);
    EXPECT_EQ(c.get(config), c.result) << c.element;
    // Byte-for-byte equality shows that no default was written back and nothing was reformatted.
    EXPECT_EQ(ReadFile(path), text) << c.element;
  }
}

// An empty file, an unclosed element and plain text each make the constructor throw the Boost XML
// parser error, and the file keeps its content instead of being replaced by defaults.
TEST(XmlConfig, MalformedFileFailsAndIsLeftAlone) {
  for (const char* text : {"", "<config><log>", "not xml at all"}) {
    TempFolder folder;
    const auto path = folder / "config.xml";
    WriteFile(path, text);
    EXPECT_THROW(XmlConfig config(path), boost::property_tree::xml_parser_error) << text;
    EXPECT_EQ(ReadFile(path), text);
  }
}

// A file with indentation and an XML comment is read normally. On a save, the whitespace is
// dropped and the comment stays in front of the element it preceded.
TEST(XmlConfig, HandWrittenLayoutIsReadAndCommentsSurviveASave) {
  TempFolder folder;
  const auto path = folder / "config.xml";
  WriteFile(
      path,
      std::string(kDeclaration) +
          "<config>\n  <!-- local test cloud -->\n"
          "  <cloudprint_service_url>https://127.0.0.1:8443/cloudprint</cloudprint_service_url>\n"
          "</config>\n");
  XmlConfig config(path);
  EXPECT_EQ(config.GetCloudPrintServiceUrl(), "https://127.0.0.1:8443/cloudprint");
  // The missing log level gets its default "error", and the save adds it after the URL.
  EXPECT_EQ(config.GetLogLevel(), "error");
  EXPECT_EQ(ReadFile(path), std::string(kDeclaration) +
                                "<config><!-- local test cloud --><cloudprint_service_url>"
                                "https://127.0.0.1:8443/cloudprint</cloudprint_service_url>"
                                "<log><level>error</level></log></config>");
}

// A config.xml that cannot be written (its folder gone, a full disk) never stops the connector: the
// values read and the defaults filled in stay in force, and the file is left as it was.
TEST(XmlConfig, FailedWriteBackKeepsTheValuesAndTheFile) {
  TempFolder folder;
  const auto sub = folder / "etc";
  std::filesystem::create_directory(sub);
  const auto path = sub / "config.xml";
  WriteFile(path, "<config><xmpp><port>5333</port></xmpp></config>");
  XmlConfig config(path);
  // Removing the folder after construction makes every later write-back fail.
  std::filesystem::remove_all(sub);
  EXPECT_EQ(config.GetXmppHost(), "talk.google.com");
  // 5333 was read before the folder went, so the getter answers from memory; the host above still
  // gets its default despite the failed save.
  EXPECT_EQ(config.GetXmppPort(), 5333);
  // No stray temporary file is left behind either.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

}

// A file that does not exist is made with the defaults; one that cannot be made (most often a
// mistyped path) is an error naming the path and why, never a run on the public defaults.
TEST(XmlConfig, MissingFileThatCannotBeMadeIsAnError) {
  TempFolder folder;
  // A plain file standing where a folder is expected sets up the "is not a folder" case.
  WriteFile(folder / "plain", "a file");
  const struct {
    std::filesystem::path path;
    std::string why;  // empty: made
  } cases[] = {
      {folder / "config.xml", ""},
      {folder / "missing/config.xml", "its folder \"" + (folder / "missing").string() + "\" does not exist"},
      {folder / "plain/config.xml", "\"" + (folder / "plain").string() + "\" is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty why marks the one case that must succeed; the made file holds at least the
    // log-level default.
    if (c.why.empty()) {
      XmlConfig made(c.path);
      EXPECT_EQ(ValueInFile(c.path, "config.log.level"), "error");
      continue;
    }
    try {
      XmlConfig refused(c.path);
      ADD_FAILURE() << "made";
    } catch (const std::runtime_error& e) {
      // The message is the quoted path, a fixed phrase and the cause, e.g.
      // "\"<folder>/missing/config.xml\" does not exist and cannot be made: its folder
      // \"<folder>/missing\" does not exist".
      EXPECT_EQ(std::string(e.what()), "\"" + c.path.string() + "\" does not exist and cannot be made: " + c.why);
    }
    // A refused path must leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(c.path));
  }
}

TEST(XmlConfig, FullDiskKeepsTheValuesAndTheFile) {
  const std::string text = "<config><webui><port>8123</port></webui></config>";
  // FullDisk is given a file name and its text to place; a non-empty Problem() means it could not
  // be set up here, and the test is skipped with that reason.
  test_support::FullDisk disk({{"config.xml", text}});
  if (!disk.Problem().empty()) GTEST_SKIP() << disk.Problem();
  XmlConfig config(disk / "config.xml");
  EXPECT_EQ(config.GetWebUiPort(), 8123);
  // The port read from the file and the default URL are both served even though saving the default
  // cannot succeed, and the file text stays unchanged.
  EXPECT_EQ(config.GetCloudPrintServiceUrl(), "https://www.google.com/cloudprint");
  EXPECT_EQ(ReadFile(disk / "config.xml"), text);
}

TEST(XmlConfig, EnvironmentVariableNamesTheFile) {
  TempFolder folder;
  const auto path = folder / "demo.xml";
  ::setenv("SKYRELAY_CONFIG_FILE", path.c_str(), 1);
  // When set, SKYRELAY_CONFIG_FILE is what DefaultFilePath returns and what the no-argument
  // constructor opens, making the file if it is missing.
  EXPECT_EQ(XmlConfig::DefaultFilePath(), path);
  XmlConfig config;
  ::unsetenv("SKYRELAY_CONFIG_FILE");
  EXPECT_TRUE(std::filesystem::exists(path));
  // Once the variable is unset the default path differs, but its file name is still config.xml.
  EXPECT_NE(XmlConfig::DefaultFilePath(), path);
  EXPECT_EQ(XmlConfig::DefaultFilePath().filename(), "config.xml");
}

// Read only (as the user mode reads the daemon's file): a missing file is not made but refused, with
// why; a missing key gives its default and the file stays as it was.
TEST(XmlConfig, ReadOnlyNeverMakesNorWritesTheFile) {
  TempFolder folder;
  const auto path = folder / "config.xml";
  try {
    // In kReadOnly mode a missing file throws the XML parser error with the path and the system's
    // reason, and nothing is created.
    XmlConfig refused(path, XmlConfig::kReadOnly);
    ADD_FAILURE() << "read";
  } catch (const boost::property_tree::xml_parser_error& e) {
    EXPECT_EQ(std::string(e.what()), path.string() + ": cannot be opened: No such file or directory");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  WriteFile(path, "<config><log><level>info</level></log></config>");
  XmlConfig config(path, XmlConfig::kReadOnly);
  // 8000 is the web UI default, served from memory; the file comparison below shows it was never
  // saved.
  EXPECT_EQ(config.GetWebUiPort(), 8000);
  EXPECT_EQ(config.GetLogLevel(), "info");
  EXPECT_EQ(ReadFile(path), "<config><log><level>info</level></log></config>");
  EXPECT_EQ(config.GetFilePath(), path.string());
}

// A folder in the file's place is refused with the file's name and why; a file that the variable
// names says so. An element that is there twice is read as before: the first counts, and one warning
// names the element, both values and the file, which stays as it was.
TEST(XmlConfig, FolderRepeatedElementAndTheVariableAreNamed) {
  TempFolder folder;
  try {
    // A folder given as the path is refused with a runtime_error that ends in the system's reason.
    XmlConfig refused(folder.path());
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "\"" + folder.path().string() + "\" cannot be read: Is a directory");
  }
  const auto path = folder / "config.xml";
  const struct {
    const char* text;
    const char* level;
    const char* warning;  // PATH: the file
  } repeated[] = {
      {"<config><log><level>debug</level><level>info</level></log></config>", "debug",
       "config.log.level is in \"PATH\" twice (\"debug\" and \"info\"): the first (\"debug\") counts; delete the other"},
      {"<config><log><level>debug</level></log><webui/><log><level>info</level></log></config>", "debug",
       "config.log is in \"PATH\" twice (\"<level>debug</level>\" and \"<level>info</level>\"): the first "
       "(\"<level>debug</level>\") counts; delete the other"},
      {"<config><note>a</note><log><level>info</level></log><note>b</note></config>", "info",
       "config.note is in \"PATH\" twice (\"a\" and \"b\"): the first (\"a\") counts; delete the other"},
  };
  // The repeated element may be a leaf (level), a whole subtree (log, quoted with its child
  // markup) or one no getter reads (note). In each case the first occurrence wins, and exactly one
  // warning results.
  for (const auto& r : repeated) {
    SCOPED_TRACE(r.text);
    WriteFile(path, r.text);
    XmlConfig config(path);
    EXPECT_EQ(config.GetLogLevel(), r.level);
    std::string warning = r.warning;
    warning.replace(warning.find("PATH"), 4, path.string());
    EXPECT_EQ(config.GetReadWarnings(), std::vector<std::string>{warning});
    EXPECT_EQ(ReadFile(path), r.text);
  }
  // Comments may repeat.
  WriteFile(folder / "comments.xml", "<config><!-- a --><!-- b --><log><level>info</level></log></config>");
  XmlConfig comments(folder / "comments.xml");
  EXPECT_EQ(comments.GetLogLevel(), "info");
  EXPECT_TRUE(comments.GetReadWarnings().empty());

  // The line ends with what fixes it, where the cause alone does not say.
  const struct {
    std::filesystem::path path;
    std::string why;
    std::string remedy;
  } named[] = {
      {folder.path(), "\"" + folder.path().string() + "\" cannot be read: Is a directory",
       "; point SKYRELAY_CONFIG_FILE at a file, not a folder"},
      {folder / "missing/config.xml", "its folder \"" + (folder / "missing").string() + "\" does not exist", ""},
  };
  // When the path comes from SKYRELAY_CONFIG_FILE, the message gains a note naming the variable,
  // plus the remedy for a folder, and only the tail of the message is compared.
  for (const auto& n : named) {
    ::setenv("SKYRELAY_CONFIG_FILE", n.path.c_str(), 1);
    try {
      XmlConfig refused;
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      // E.g. for the missing folder the tail is the cause followed by " (the file that
      // SKYRELAY_CONFIG_FILE names)" with no remedy, since the cause already says what to do.
      const std::string tail = n.why + " (the file that SKYRELAY_CONFIG_FILE names)" + n.remedy;
      // A hand-written ends-with check, so any text before the tail is accepted.
      EXPECT_TRUE(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
          << text;
    }
    ::unsetenv("SKYRELAY_CONFIG_FILE");
  }
}

/*
 * Checks XmlPreferences, which keeps a preferences file with a random proxy id, keyed settings and
 * a stored proxy record, and answers GetWebProxy from WebProxyUtility's discovery. The fixture
 * replaces the discovery's settings source and clock with its own members. A test steers the
 * discovered host through host_ and time through now_, and counts discovery calls in discoveries_.
 * XmlPreferences gets the same clock through Options().
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/FullDisk.h"
#include "base/TempFolder.h"
#include "base/OwnWebAddress.h"
#include "settings/WebProxyUtility.h"
#include "settings/XmlPreferences.h"

using std::chrono::seconds;
using test_support::FileMode;
using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// A random (version 4) UUID in lower-case text form.
bool IsProxyId(const std::string& id) {
  // Length 36, the version digit '4' at index 14 and a variant digit of 8, 9, a or b at index 19
  // mark a version 4 UUID, e.g. "xxxxxxxx-xxxx-4xxx-axxx-xxxxxxxxxxxx".
  if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) {
    return false;
  }
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes must sit at 8, 13, 18 and 23, with lowercase hex everywhere else, so upper case
    // fails.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::string("0123456789abcdef").find(id[i]) == std::string::npos) {
      return false;
    }
  }
  return true;
}

class Preferences : public ::testing::Test {
 protected:
  void SetUp() override {
    // The discovery reads injected settings through the same clock as the preferences' cache.
    WebProxyUtility::Options options = WebProxyUtility::DefaultOptions();
    // Each call counts as one discovery and reports an enabled HTTP proxy at host_:3128 that
    // bypasses intranet.test.
    options.settings_source = [this] {
      ++discoveries_;
      SystemProxySettings settings;
      settings.http.enabled = 1;
      settings.http.host = host_;
      settings.http.port = 3128;
      settings.exceptions = {"intranet.test"};
      return settings;
    };
    options.clock = [this] { return now_; };
    WebProxyUtility::Configure(options);
  }
  // Restores the default options so the injected lambdas, which capture this, are not called after
  // the fixture is gone.
  void TearDown() override { WebProxyUtility::Configure(WebProxyUtility::DefaultOptions()); }

  XmlPreferences::Options Options() {
    XmlPreferences::Options options;
    options.clock = [this] { return now_; };
    return options;
  }

  TempFolder folder_;
  // The prefs folder does not exist yet, so constructing XmlPreferences must create it.
  std::filesystem::path path_ = folder_ / "prefs/preferences.xml";
  // Starts an hour past the clock's epoch; tests move it forward in seconds.
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::string host_ = "first.test";
  int discoveries_ = 0;
};

}  // namespace

TEST_F(Preferences, NewFileHoldsAProxyIdAndTheProxyDefaults) {
  XmlPreferences prefs(path_, Options());
  const std::string id = prefs.GetProxyId();
  EXPECT_TRUE(IsProxyId(id)) << id;
  // A new file holds the generated id and a proxy record with the defaults: use_proxy false, type
  // 0, port 0 and an empty host, user and password.
  EXPECT_EQ(ReadFile(path_),
            std::string(kDeclaration) + "<preferences><proxy_id>" + id +
                "</proxy_id><proxy><use_proxy>false</use_proxy><type>0</type><host/>"
                "<port>0</port><need_auth>false</need_auth><user/><password/>"
                "</proxy></preferences>");
  EXPECT_EQ(FileMode(path_), 0600u);

  XmlPreferences reloaded(path_, Options());
  EXPECT_EQ(reloaded.GetProxyId(), id);
}

TEST_F(Preferences, EmptyProxyIdIsMadeOnceAndSaved) {
  std::filesystem::create_directories(path_.parent_path());
  WriteFile(path_, std::string(kDeclaration) + "<preferences><proxy_id></proxy_id></preferences>");
  // An empty proxy_id is treated like a missing one: an id is generated and saved at once, and
  // later gets return it without rewriting the file.
  XmlPreferences prefs(path_, Options());
  const std::string id = prefs.GetProxyId();
  EXPECT_TRUE(IsProxyId(id));
  const std::string saved = ReadFile(path_);
  EXPECT_NE(saved.find("<proxy_id>" + id + "</proxy_id>"), std::string::npos);
  EXPECT_EQ(prefs.GetProxyId(), id);
  EXPECT_EQ(ReadFile(path_), saved);
}

TEST_F(Preferences, SettingsByKey) {
  XmlPreferences prefs(path_, Options());
  const std::string before = ReadFile(path_);
  // An empty key and a missing key both give "" and write nothing.
  EXPECT_EQ(prefs.GetSettings(""), "");
  EXPECT_EQ(prefs.GetSettings("preferences.authentication.userid"), "");
  EXPECT_EQ(ReadFile(path_), before);

  prefs.SetSettings("preferences.authentication.userid", "ann@example.com");
  // Markup characters must survive the save and reload through escaping.
  prefs.SetSettings("preferences.mailaddress", "a<b>&c");
  XmlPreferences reloaded(path_, Options());
  EXPECT_EQ(reloaded.GetSettings("preferences.authentication.userid"), "ann@example.com");
  EXPECT_EQ(reloaded.GetSettings("preferences.mailaddress"), "a<b>&c");
  EXPECT_EQ(FileMode(path_), 0600u);

  // A file that cannot be written: nothing reaches the caller and the process keeps the value.
  std::filesystem::remove_all(path_.parent_path());
  // A plain file where the folder was makes every later save fail.
  WriteFile(path_.parent_path(), "a file where the folder was");
  prefs.SetSettings("preferences.lastuserid", "ann@example.com");
  EXPECT_EQ(prefs.GetSettings("preferences.lastuserid"), "ann@example.com");
}

// A sign-in is stored as one write: on a full disk it is refused whole, the old file stays as it
// was and the process keeps the old values; once there is room it is stored whole.
TEST_F(Preferences, SignInThatCannotBeStoredChangesNothing) {
  std::string old_file;
  {
    XmlPreferences writer(folder_ / "preferences.xml", Options());
    writer.SetSettings("preferences.authentication.userid", "old@example.com");
    old_file = ReadFile(folder_ / "preferences.xml");
  }
  test_support::FullDisk disk({{"preferences.xml", old_file}});
  if (!disk.Problem().empty()) GTEST_SKIP() << disk.Problem();
  XmlPreferences prefs(disk / "preferences.xml", Options());
  const std::map<std::string, std::string> sign_in = {
      {"preferences.authentication.userid", "new@example.com"},
      {"preferences.authentication.printtoken", "print-token"},
      {"preferences.authentication.xmpptoken", "xmpp-token"}};
  // The three sign-in values go in one SetSettings call taking a map. A false result reports the
  // failed save, and none of the three is kept, even in memory.
  EXPECT_FALSE(prefs.SetSettings(sign_in));
  EXPECT_EQ(ReadFile(disk / "preferences.xml"), old_file);
  EXPECT_EQ(prefs.GetSettings("preferences.authentication.userid"), "old@example.com");
  EXPECT_EQ(prefs.GetSettings("preferences.authentication.printtoken"), "");

  // After Free the same call succeeds, and a new reader sees all three values.
  disk.Free();
  EXPECT_TRUE(prefs.SetSettings(sign_in));
  XmlPreferences reloaded(disk / "preferences.xml", Options());
  for (const auto& value : sign_in) EXPECT_EQ(reloaded.GetSettings(value.first), value.second);
}

TEST_F(Preferences, UnreadableFileIsMovedAsideNeverReplaced) {
  std::filesystem::create_directories(path_.parent_path());
  const std::string broken = "<preferences><proxy_id>kept-id</proxy_id><authentication>";
  WriteFile(path_, broken);
  // A file that fails to parse is renamed to preferences.xml.unreadable- plus a suffix in the same
  // folder, and exactly one such file must exist.
  XmlPreferences prefs(path_, Options());

  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path())) {
    if (entry.path().filename().string().rfind("preferences.xml.unreadable-", 0) == 0) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), broken);
  // The process goes on with new preferences in a fresh file.
  EXPECT_TRUE(IsProxyId(prefs.GetProxyId()));
  EXPECT_NE(ReadFile(path_).find(prefs.GetProxyId()), std::string::npos);

  // Broken while running: what the process holds is written back, the broken file kept aside.
  prefs.SetSettings("preferences.authentication.userid", "ann@example.com");
  WriteFile(path_, "");
  // Refresh rereads the file; finding it empty, it writes back the values the process holds,
  // including the same id.
  prefs.Refresh();
  EXPECT_EQ(prefs.GetSettings("preferences.authentication.userid"), "ann@example.com");
  XmlPreferences reloaded(path_, Options());
  EXPECT_EQ(reloaded.GetProxyId(), prefs.GetProxyId());
  EXPECT_EQ(reloaded.GetSettings("preferences.authentication.userid"), "ann@example.com");

  // Gone while running: written again with the same id.
  std::filesystem::remove(path_);
  prefs.Refresh();
  EXPECT_NE(ReadFile(path_).find(reloaded.GetProxyId()), std::string::npos);
}

// Discovery results are cached for 300 seconds: at exactly 300 the first host is still served, and
// at 301 discovery runs again.
TEST_F(Preferences, WebProxyIsDiscoveredAtMostOnceInFiveMinutes) {
  XmlPreferences prefs(path_, Options());
  const auto start = now_;
  WebProxy proxy;
  ASSERT_TRUE(prefs.GetWebProxy(proxy));
  EXPECT_TRUE(proxy.use_proxy);
  EXPECT_EQ(proxy.host, "first.test");
  // Each exception is followed by ';', so {"intranet.test"} becomes "intranet.test;".
  EXPECT_EQ(proxy.bypass_list, "intranet.test;");
  EXPECT_EQ(discoveries_, 1);

  host_ = "second.test";
  now_ = start + seconds(300);
  WebProxy again;
  again.bypass_list = "left-over;";
  // The stale bypass list in again is replaced, not appended to.
  prefs.GetWebProxy(again);
  EXPECT_EQ(again.host, "first.test");
  EXPECT_EQ(again.bypass_list, "intranet.test;");
  EXPECT_EQ(discoveries_, 1);

  now_ = start + seconds(301);
  prefs.GetWebProxy(again);
  EXPECT_EQ(again.host, "second.test");
  EXPECT_EQ(again.bypass_list, "intranet.test;");
  EXPECT_EQ(discoveries_, 2);
}

// A proxy found before the own web user interface had its port is not kept once it has it.
TEST_F(Preferences, TheOwnWebPageIsNotKeptAsTheProxyInForce) {
  XmlPreferences prefs(path_, Options());
  host_ = "127.0.0.1";
  WebProxy proxy;
  prefs.GetWebProxy(proxy);
  EXPECT_TRUE(proxy.use_proxy);
  // Port 3128 matches the proxy discovered on 127.0.0.1. Once the own web port is set to it, a
  // fresh discovery runs one second later, inside the five minutes, and the proxy is no longer
  // used.
  base::SetOwnWebPort(3128);
  now_ += seconds(1);
  prefs.GetWebProxy(proxy);
  // Reset before the assertions so that the own port never reaches other tests.
  base::SetOwnWebPort(0);
  EXPECT_FALSE(proxy.use_proxy) << proxy.host << ":" << proxy.port;
  EXPECT_EQ(discoveries_, 2);
}

TEST_F(Preferences, StoredProxyRecordLeavesOutTheBypassList) {
  XmlPreferences prefs(path_, Options());
  WebProxy proxy;
  proxy.use_proxy = true;
  proxy.type = WebProxy::WEB_PROXY_SOCKS5;
  proxy.host = "socks.test";
  proxy.port = 1080;
  proxy.need_auth = true;
  proxy.user = "ann";
  proxy.password = "secret";
  proxy.bypass_list = "intranet.test;";
  // The stored record leaves out bypass_list, writes booleans as true or false and the type as a
  // number, so SOCKS5 is saved as "2".
  prefs.SetWebProxy(proxy);

  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(path_.string(), tree);
  EXPECT_EQ(tree.get<std::string>("preferences.proxy.use_proxy"), "true");
  EXPECT_EQ(tree.get<std::string>("preferences.proxy.type"), "2");
  EXPECT_EQ(tree.get<std::string>("preferences.proxy.host"), "socks.test");
  EXPECT_EQ(tree.get<std::string>("preferences.proxy.port"), "1080");
  EXPECT_EQ(tree.get<std::string>("preferences.proxy.need_auth"), "true");
  EXPECT_EQ(tree.get<std::string>("preferences.proxy.user"), "ann");
  EXPECT_EQ(tree.get<std::string>("preferences.proxy.password"), "secret");
  EXPECT_EQ(ReadFile(path_).find("intranet"), std::string::npos);
  EXPECT_EQ(FileMode(path_), 0600u);

  // Without a record: the system's proxy, discovered now.
  prefs.SetWebProxy();
  EXPECT_EQ(prefs.GetSettings("preferences.proxy.host"), "first.test");
  EXPECT_EQ(prefs.GetSettings("preferences.proxy.type"), "0");
}

// Eight threads share one XmlPreferences. Discovery runs once, every thread sees the same host and
// id, and all 40 keys written at the same time are in the file afterwards.
TEST_F(Preferences, ThreadsShareOneIdOneDiscoveryAndEveryWrite) {
  XmlPreferences prefs(path_, Options());
  const std::string id = prefs.GetProxyId();
  std::vector<std::thread> threads;
  std::vector<std::string> hosts(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&prefs, &hosts, &id, t] {
      WebProxy proxy;
      prefs.GetWebProxy(proxy);
      hosts[t] = proxy.host;
      for (int i = 0; i < 5; ++i) {
        // Keys differ by thread and iteration, so a lost write would show up as a missing key in
        // the reloaded file.
        prefs.SetSettings("preferences.t" + std::to_string(t) + ".k" + std::to_string(i), "v");
        EXPECT_EQ(prefs.GetProxyId(), id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(discoveries_, 1);
  for (const auto& host : hosts) EXPECT_EQ(host, "first.test");
  XmlPreferences reloaded(path_, Options());
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(
          reloaded.GetSettings("preferences.t" + std::to_string(t) + ".k" + std::to_string(i)),
          "v");
    }
  }
}

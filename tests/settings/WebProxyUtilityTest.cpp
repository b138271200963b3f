#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <string>
#include <thread>

#include "base/LogCapture.h"
#include "base/OwnWebAddress.h"
#include "base/TempFolder.h"
#include "base/TestHttpServer.h"
#include "settings/SystemProxySettings.h"
#include "settings/WebProxyUtility.h"

using std::chrono::seconds;
using test_support::TestHttpServer;

namespace {

SystemProxyEntry Entry(const std::string& host, long port, long enabled = 1) {
  SystemProxyEntry entry;
  entry.enabled = enabled;
  entry.host = host;
  entry.port = port;
  return entry;
}

std::string Describe(const WebProxy& p) {
  if (!p.use_proxy) return "direct";
  return std::to_string(static_cast<int>(p.type)) + " " + p.host + ":" + std::to_string(p.port);
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { Use(SystemProxySettings()); }
  void TearDown() override {
    base::SetOwnWebPort(0);
    WebProxyUtility::Configure(WebProxyUtility::DefaultOptions());
  }

  // Makes the discovery read these settings and the test's clock; empties its cache.
  void Use(const SystemProxySettings& settings,
           std::function<void(WebProxyUtility::Options&)> adjust = nullptr) {
    settings_ = settings;
    WebProxyUtility::Options options = WebProxyUtility::DefaultOptions();
    options.pac_evaluator = SKYRELAY_PAC_EVALUATOR;
    if (adjust) adjust(options);
    options.settings_source = [this] {
      ++reads_;
      return settings_;
    };
    options.clock = [this] { return now_; };
    WebProxyUtility::Configure(options);
  }

  // A script at url that never ends, with bounds far off: only a stop ends it.
  void UseEndlessScript(const std::string& url, std::atomic<bool>& stop) {
    SystemProxySettings settings;
    settings.pac_enabled = 1;
    settings.pac_url = url;
    Use(settings, [&stop](WebProxyUtility::Options& options) {
      options.fetch.cancel = &stop;
      options.pac_time_limit = std::chrono::minutes(10);
      options.pac_cpu_seconds = 600;
    });
  }

  WebProxy Discover(const std::string& url = "https://www.google.com") {
    WebProxy proxy;
    EXPECT_TRUE(WebProxyUtility::DiscoverProxyServer(url, proxy));
    return proxy;
  }

  SystemProxySettings settings_;
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  int reads_ = 0;
};

}  // namespace

TEST_F(Discovery, ManualProxiesInOrderHttpHttpsSocks) {
  const std::string too_long(256, 'h');
  const SystemProxyEntry none;
  const struct {
    const char* name;
    SystemProxyEntry http, https, socks;
    const char* expected;
  } cases[] = {
      {"nothing set", none, none, none, "direct"},
      {"http", Entry("h.test", 3128), none, none, "0 h.test:3128"},
      {"http beats socks", Entry("h.test", 1), none, Entry("s.test", 2), "0 h.test:1"},
      {"http port 0 falls to https", Entry("h.test", 0), Entry("t.test", 2), none, "0 t.test:2"},
      {"disabled http falls to socks",
       Entry("h.test", 1, 0),
       none,
       Entry("s.test", 1080),
       "2 s.test:1080"},
      {"empty and overlong hosts are skipped", Entry("", 1), Entry(too_long, 2), Entry("s.test", 3),
       "2 s.test:3"},
      {"negative port", Entry("h.test", -8080), none, none, "direct"},
  };
  for (const auto& c : cases) {
    SystemProxySettings settings;
    settings.http = c.http;
    settings.https = c.https;
    settings.socks = c.socks;
    Use(settings);
    const WebProxy proxy = Discover();
    EXPECT_EQ(Describe(proxy), c.expected) << c.name;
    EXPECT_FALSE(proxy.need_auth) << c.name;
  }
}

TEST_F(Discovery, ExceptionsBecomeTheBypassList) {
  SystemProxySettings settings;
  settings.exceptions = {"a.test", "", std::string(256, 'x'), "*.b.test"};
  Use(settings);
  EXPECT_EQ(Discover().bypass_list, "a.test;*.b.test;");
}

TEST_F(Discovery, ResultIsKeptForLessThanFiveMinutes) {
  SystemProxySettings settings;
  settings.http = Entry("first.test", 1);
  Use(settings);
  const auto start = now_;
  EXPECT_EQ(Describe(Discover()), "0 first.test:1");
  settings_.http = Entry("second.test", 2);

  now_ = start + seconds(299);
  EXPECT_EQ(Describe(Discover("https://other.test")), "0 first.test:1");
  EXPECT_EQ(reads_, 1);

  now_ = start + seconds(300);
  EXPECT_EQ(Describe(Discover()), "0 second.test:2");
  EXPECT_EQ(reads_, 2);
}

TEST_F(Discovery, AutoConfigurationScriptsAreEvaluatedForTheUrl) {
  std::map<std::string, std::string> scripts;
  TestHttpServer server([&scripts](const std::string& line, const std::string&) {
    const auto path = line.substr(4, line.find(' ', 4) - 4);
    const auto it = scripts.find(path);
    if (it == scripts.end())
      return TestHttpServer::Response{
          404, "<html>function FindProxyForURL(u, h) { return \"PROXY err.test:1\"; }</html>", ""};
    return TestHttpServer::Response{200, it->second, ""};
  });
  auto returning = [](const std::string& answer) {
    return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }";
  };

  const struct {
    const char* name;
    std::string script;  // empty: the URL is not served (404)
    const char* url;     // overrides the served URL
    const char* expected;
  } cases[] = {
      {"direct wins over the manual proxy", returning("DIRECT"), nullptr, "direct"},
      {"proxy with port", returning("PROXY pac.test:3128"), nullptr, "0 pac.test:3128"},
      {"proxy without port", returning("PROXY pac.test"), nullptr, "0 pac.test:80"},
      {"first of a fallback list", returning("PROXY a.test:1; PROXY b.test:2; DIRECT"), nullptr,
       "0 a.test:1"},
      {"blanks, case and an unusable entry",
       returning(" HTTPS tls.test:443 ;  proxy   b.test:8080 "), nullptr, "0 b.test:8080"},
      {"socks", returning("SOCKS s.test:1081"), nullptr, "2 s.test:1081"},
      {"socks4 without port", returning("SOCKS4 s.test"), nullptr, "1 s.test:1080"},
      {"socks5 on an IPv6 address", returning("SOCKS5 [::1]:1085"), nullptr, "2 ::1:1085"},
      {"the host is handed to the script",
       "function FindProxyForURL(url, host) { return host == \"print.example.com\" && "
       "url == \"https://print.example.com/submit\" ? \"PROXY match.test:1\" : \"DIRECT\"; }",
       nullptr, "0 match.test:1"},
      {"bad port: the manual proxy decides", returning("PROXY bad.test:80x"), nullptr,
       "0 manual.test:9"},
      {"empty answer", returning(""), nullptr, "0 manual.test:9"},
      {"script that does not parse", "function FindProxyForURL(url, host) {", nullptr,
       "0 manual.test:9"},
      {"script that throws", "function FindProxyForURL(url, host) { throw 1; }", nullptr,
       "0 manual.test:9"},
      {"404 page is not evaluated", "", nullptr, "0 manual.test:9"},
      {"unreachable script", "", "http://127.0.0.1:1/proxy.pac", "0 manual.test:9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/script" + std::to_string(n++) + ".pac";
    if (!c.script.empty()) scripts[path] = c.script;
    SystemProxySettings settings;
    settings.pac_enabled = 1;
    settings.pac_url = c.url ? c.url : server.Url(path);
    settings.http = Entry("manual.test", 9);
    Use(settings);
    EXPECT_EQ(Describe(Discover("https://print.example.com/submit")), c.expected) << c.name;
  }
}

// A proxy that names this connector's own web user interface, in any address form, is passed over
// with one warning for the choice refused: the script's next entry decides, or the next setting.
// Nor is one found before the page had its port kept as the proxy in force.
TEST_F(Discovery, TheOwnWebPageIsNeverTheProxy) {
  const long page = 18000;
  const std::string at_page = ":" + std::to_string(page);
  std::map<std::string, std::string> scripts;
  TestHttpServer server([&scripts](const std::string& line, const std::string&) {
    const auto path = line.substr(4, line.find(' ', 4) - 4);
    const auto it = scripts.find(path);
    return it == scripts.end() ? TestHttpServer::Response{404, "", ""}
                               : TestHttpServer::Response{200, it->second, ""};
  });
  auto returning = [](const std::string& answer) {
    return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }";
  };
  const SystemProxyEntry none;
  const SystemProxyEntry manual = Entry("manual.test", 9);
  const struct {
    const char* name;
    std::string answer;  // empty: no script
    SystemProxyEntry http, https, socks;
    std::string expected;
    std::size_t warnings;
  } cases[] = {
      {"script: DIRECT after the page", "PROXY 127.0.0.1" + at_page + "; DIRECT", manual, none, none, "direct", 1},
      {"script: the next proxy", "PROXY localhost" + at_page + "; PROXY localhost.:" + std::to_string(page + 1),
       manual, none, none, "0 localhost.:" + std::to_string(page + 1), 1},
      {"script: SOCKS on IPv6 loopback, then two more forms", "SOCKS5 [::1]" + at_page + "; PROXY 127.1" + at_page +
       "; PROXY 2130706433" + at_page + "; SOCKS 127.0.0.2:1080", manual, none, none, "2 127.0.0.2:1080", 1},
      {"script names only the page: the settings decide", "PROXY 0x7f.0.0.1" + at_page, manual, none, none,
       "0 manual.test:9", 1},
      {"settings: HTTP and HTTPS name the page", "", Entry("127.0.0.1", page), Entry("[::ffff:127.0.0.1]", page),
       Entry("s.test", 1080), "2 s.test:1080", 2},
      {"settings: SOCKS names the page", "", none, none, Entry("Localhost", page), "direct", 1},
  };
  base::SetOwnWebPort(static_cast<unsigned short>(page));
  int n = 0;
  for (const auto& c : cases) {
    SystemProxySettings settings;
    if (!c.answer.empty()) {
      const std::string path = "/own" + std::to_string(n++) + ".pac";
      scripts[path] = returning(c.answer);
      settings.pac_enabled = 1;
      settings.pac_url = server.Url(path);
    }
    settings.http = c.http;
    settings.https = c.https;
    settings.socks = c.socks;
    Use(settings);
    test_support::LogCapture log(base::warning);
    EXPECT_EQ(Describe(Discover()), c.expected) << c.name;
    const std::string text = log.Text();
    std::size_t warned = 0;
    for (auto at = text.find("own web user interface"); at != std::string::npos;
         at = text.find("own web user interface", at + 1)) {
      ++warned;
    }
    EXPECT_EQ(warned, c.warnings) << c.name << "\n" << text;
    EXPECT_EQ(text.find("Unusable"), std::string::npos) << c.name;
  }

  // Found while the page had no port yet: looked for again once it has one, within the five minutes.
  scripts["/later.pac"] = returning("PROXY 127.0.0.1" + at_page + "; DIRECT");
  SystemProxySettings settings;
  settings.pac_enabled = 1;
  settings.pac_url = server.Url("/later.pac");
  Use(settings);
  base::SetOwnWebPort(0);
  EXPECT_EQ(Describe(Discover()), "0 127.0.0.1" + at_page);
  base::SetOwnWebPort(static_cast<unsigned short>(page));
  now_ += seconds(1);
  EXPECT_EQ(Describe(Discover()), "direct");
  base::SetOwnWebPort(0);
}

// Runs body in a child process that reads hosts as its /etc/hosts (a mount namespace of its own, so
// the host's file is not touched) and answers what body answered; "" when that cannot be had.
std::string WithHosts(const std::string& hosts, const std::function<std::string()>& body) {
  test_support::TempFolder dir("skyhosts");
  const std::string file = (dir / "hosts").string();
  test_support::WriteFile(file, hosts);
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(1);
    }
    const std::string answer = body();
    const bool written = ::write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "";
}

// A proxy named by a host name that resolves only to the page's addresses is the page too: passed
// over with a warning, and the next choice decides (a script's DIRECT, or the next setting). A name
// at another port, or one that resolves elsewhere, stays the proxy.
TEST_F(Discovery, ANameThatLeadsToTheOwnWebPageIsNeverTheProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the names are set in a private /etc/hosts";
  const long page = 18000;
  const std::string alias = "alias.test:" + std::to_string(page);
  TestHttpServer server([&alias](const std::string&, const std::string&) {
    return TestHttpServer::Response{
        200, "function FindProxyForURL(url, host) { return \"PROXY " + alias + "; DIRECT\"; }", ""};
  });
  const SystemProxyEntry none;
  const struct {
    const char* name;
    bool script;
    SystemProxyEntry https, socks;
    std::string expected;
  } cases[] = {
      {"script: DIRECT after the alias", true, none, none, "direct"},
      {"settings: HTTPS names the alias", false, Entry("alias.test", page), Entry("s.test", 1080), "2 s.test:1080"},
      {"the alias at another port", false, Entry("alias.test", page + 1), none, "0 alias.test:18001"},
      {"a name that resolves elsewhere", false, Entry("elsewhere.test", page), none, "0 elsewhere.test:18000"},
  };
  for (const auto& c : cases) {
    SystemProxySettings settings;
    if (c.script) {
      settings.pac_enabled = 1;
      settings.pac_url = server.Url("/alias.pac");
    }
    settings.https = c.https;
    settings.socks = c.socks;
    Use(settings);
    const std::string answer = WithHosts("127.0.0.1 localhost\n127.0.0.1 alias.test\n::1 alias.test\n"
                                         "192.0.2.1 elsewhere.test\n",
                                         [this, page] {
                                           base::SetOwnWebPort(static_cast<unsigned short>(page));
                                           test_support::LogCapture log(base::warning);
                                           const std::string found = Describe(Discover());
                                           const bool warned = log.Text().find("own web user interface") !=
                                                               std::string::npos;
                                           return found + (warned ? " (warned)" : "");
                                         });
    const bool passed_over = c.expected == "direct" || c.expected == "2 s.test:1080";
    EXPECT_EQ(answer, c.expected + (passed_over ? " (warned)" : "")) << c.name;
  }
}

// Scripts that never end or that eat memory: each is stopped at its bound, counts as a script that
// gave no answer (the manual proxy decides), is logged once, and its outcome is kept like any other,
// so the script is neither fetched nor run again within the five minutes.
TEST_F(Discovery, ScriptsPastTheirBoundsFallBackToTheManualProxy) {
  const std::map<std::string, std::string> scripts = {
      {"/loop.pac", "function FindProxyForURL(url, host) { while (true) {} }"},
      {"/grow.pac", "function FindProxyForURL(url, host) { var s = 'x'; while (true) { s = s + s; } }"},
      {"/grow-array.pac",
       "function FindProxyForURL(url, host) { var a = []; while (true) { a.push(new Array(4096)); } }"},
  };
  TestHttpServer server([&scripts](const std::string& line, const std::string&) {
    const auto it = scripts.find(line.substr(4, line.find(' ', 4) - 4));
    return it == scripts.end() ? TestHttpServer::Response{404, "", ""}
                               : TestHttpServer::Response{200, it->second, ""};
  });
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.first);
    SystemProxySettings settings;
    settings.pac_enabled = 1;
    settings.pac_url = server.Url(script.first);
    settings.http = Entry("manual.test", 9);
    Use(settings, [](WebProxyUtility::Options& options) {
      options.pac_cpu_seconds = 1;
      options.pac_memory_mib = 128;
    });
    const size_t fetched = server.Heads().size();
    test_support::LogCapture log(base::warning);
    EXPECT_EQ(Describe(Discover()), "0 manual.test:9");
    EXPECT_EQ(Describe(Discover()), "0 manual.test:9");
    EXPECT_EQ(server.Heads().size(), fetched + 1);
    const std::string text = log.Text();
    const size_t first = text.find("Proxy auto-configuration");
    const size_t past = text.find("proxy auto-configuration script ran past its bound");
    EXPECT_TRUE(first != std::string::npos || past != std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

// A stop ends a script's evaluation at once, whatever its own bounds.
TEST_F(Discovery, StopEndsAnEvaluationAtOnce) {
  std::promise<void> fetched;
  TestHttpServer server([&fetched](const std::string&, const std::string&) {
    fetched.set_value();
    return TestHttpServer::Response{200, "function FindProxyForURL(url, host) { while (true) {} }", ""};
  });
  std::atomic<bool> stop{false};
  UseEndlessScript(server.Url("/loop.pac"), stop);
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  std::thread discovery([this, done] { done->set_value(Describe(Discover())); });
  fetched.get_future().wait();
  stop = true;
  if (result.wait_for(seconds(60)) != std::future_status::ready) {
    discovery.detach();
    FAIL() << "the evaluation went on after the stop";
  }
  discovery.join();
  EXPECT_EQ(result.get(), "direct");
}

namespace {

// A line of /proc/PID/status ("Uid", "Groups"...) without its name; "" when the process has gone.
std::string StatusLine(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return std::string();
}

// A child of this process named comm that has used some CPU time (5 clock ticks): its pid, or 0 while
// there is none.
pid_t BusyChild(const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || text.substr(open + 1, close - open - 1) != comm) {
      continue;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string state, field;
    long parent = 0, utime = 0, stime = 0;
    fields >> state >> parent;
    for (int i = 0; i < 9; ++i) fields >> field;
    fields >> utime >> stime;
    if (parent == ::getpid() && utime + stime >= 5) return std::stoi(name);
  }
  return 0;
}

}  // namespace

// Started by root, the evaluator runs the script as nobody, with no other group and no way to gain a
// privilege back.
TEST_F(Discovery, TheEvaluatorRunsTheScriptWithoutPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the evaluator gives up root's rights";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  TestHttpServer server([](const std::string&, const std::string&) {
    return TestHttpServer::Response{200, "function FindProxyForURL(url, host) { while (true) {} }", ""};
  });
  std::atomic<bool> stop{false};
  UseEndlessScript(server.Url("/loop.pac"), stop);
  std::thread discovery([this] { Discover(); });
  pid_t evaluator = 0;
  for (int i = 0; i < 6000 && evaluator == 0; ++i) {
    evaluator = BusyChild("skyrelay-pac");
    if (evaluator == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(evaluator, 0) << "the evaluator never ran the script";
  EXPECT_EQ(StatusLine(evaluator, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(StatusLine(evaluator, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(StatusLine(evaluator, "Groups"), "");
  EXPECT_EQ(StatusLine(evaluator, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusLine(evaluator, "CapEff"), "0000000000000000");
  stop = true;
  discovery.join();
}

// The evaluator runs with the connector's rights until it gives them up: a program that another
// user could have changed is never run, and the script counts as failed.
TEST_F(Discovery, AnEvaluatorOthersMayChangeIsNotRun) {
  test_support::TempFolder dir("skypac");
  TestHttpServer server([](const std::string&, const std::string&) {
    return TestHttpServer::Response{200, "function FindProxyForURL(url, host) { return \"PROXY pac.test:1\"; }", ""};
  });
  const struct {
    const char* name;
    std::filesystem::perms mode;
    uid_t owner;  // the test's own user when -1
    const char* expected;
  } cases[] = {
      {"own, private", std::filesystem::perms(0755), static_cast<uid_t>(-1), "0 pac.test:1"},
      {"others may write", std::filesystem::perms(0757), static_cast<uid_t>(-1), "0 manual.test:9"},
      {"the group may write", std::filesystem::perms(0775), static_cast<uid_t>(-1), "0 manual.test:9"},
      {"another user's", std::filesystem::perms(0755), 1, "0 manual.test:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) continue;
    const std::filesystem::path copy = dir / (std::string(c.name) + "-pac");
    std::filesystem::copy_file(SKYRELAY_PAC_EVALUATOR, copy);
    std::filesystem::permissions(copy, c.mode);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(copy.c_str(), c.owner, -1), 0);
    }
    SystemProxySettings settings;
    settings.pac_enabled = 1;
    settings.pac_url = server.Url("/p.pac");
    settings.http = Entry("manual.test", 9);
    Use(settings, [&copy](WebProxyUtility::Options& options) { options.pac_evaluator = copy.string(); });
    test_support::LogCapture log(base::error);
    EXPECT_EQ(Describe(Discover()), c.expected);
    if (std::string(c.expected) != "0 pac.test:1") {
      EXPECT_NE(log.Text().find("evaluator " + copy.string() + " may be changed by other users; it is not run"),
                std::string::npos)
          << log.Text();
    }
  }

  // The same for every folder on its real path (a link to it is followed first): one that others may
  // change, but for a sticky one, whose entries only their owners replace, means it is not run.
  const struct {
    const char* name;
    std::filesystem::perms mode;
    uid_t owner;  // the test's own user when -1
    bool linked;  // named by a link beside the folder
    bool runs;
  } folders[] = {
      {"open", std::filesystem::perms(0777), static_cast<uid_t>(-1), false, false},
      {"sticky", std::filesystem::perms(01777), static_cast<uid_t>(-1), false, true},
      {"linked-open", std::filesystem::perms(0777), static_cast<uid_t>(-1), true, false},
      {"linked-private", std::filesystem::perms(0755), static_cast<uid_t>(-1), true, true},
      {"another-users", std::filesystem::perms(0755), 1, false, false},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    if (f.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) continue;
    const std::filesystem::path folder = dir / f.name;
    std::filesystem::create_directory(folder);
    const std::filesystem::path program = folder / "skyrelay-pac";
    std::filesystem::copy_file(SKYRELAY_PAC_EVALUATOR, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    std::filesystem::permissions(folder, f.mode);
    if (f.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(folder.c_str(), f.owner, -1), 0);
    }
    std::filesystem::path named = program;
    if (f.linked) {
      named = dir / (std::string(f.name) + "-link");
      std::filesystem::create_symlink(program, named);
    }
    SystemProxySettings settings;
    settings.pac_enabled = 1;
    settings.pac_url = server.Url("/p.pac");
    settings.http = Entry("manual.test", 9);
    Use(settings, [&named](WebProxyUtility::Options& options) { options.pac_evaluator = named.string(); });
    test_support::LogCapture log(base::error);
    EXPECT_EQ(Describe(Discover()), f.runs ? "0 pac.test:1" : "0 manual.test:9");
    if (!f.runs) {
      EXPECT_NE(log.Text().find("evaluator " + named.string() + " lies in the folder " + folder.string() +
                                ", which other users may change; it is not run"),
                std::string::npos)
          << log.Text();
    }
  }
}

TEST(SystemProxySettings, ReadFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  auto read = [](const Env& env) {
    return ReadSystemProxySettings([&env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  auto entry = [](const SystemProxyEntry& e) {
    return std::to_string(e.enabled) + " " + e.host + ":" + std::to_string(e.port);
  };

  const struct {
    Env env;
    const char* http;
    const char* https;
    const char* socks;
  } cases[] = {
      {{}, "0 :0", "0 :0", "0 :0"},
      {{{"http_proxy", "http://ann:secret@proxy.test:3128/"}}, "1 proxy.test:3128", "0 :0", "0 :0"},
      {{{"HTTP_PROXY", "upper.test:1"}, {"http_proxy", "lower.test:2"}},
       "1 lower.test:2",
       "0 :0",
       "0 :0"},
      {{{"HTTPS_PROXY", "upper.test"}}, "0 :0", "1 upper.test:80", "0 :0"},
      {{{"https_proxy", "https://tls.test"}}, "0 :0", "1 tls.test:443", "0 :0"},
      {{{"all_proxy", "socks5h://sock.test"}}, "0 :0", "0 :0", "1 sock.test:1080"},
      {{{"all_proxy", "http://not-socks.test:1"}, {"http_proxy", "socks5://x.test:1"}},
       "0 :0",
       "0 :0",
       "0 :0"},
      {{{"http_proxy", "proxy.test:99999"}}, "1 proxy.test:0", "0 :0", "0 :0"},
      {{{"http_proxy", "[::1]:8080"}, {"https_proxy", "  "}}, "1 ::1:8080", "0 :0", "0 :0"},
  };
  for (const auto& c : cases) {
    const SystemProxySettings s = read(c.env);
    const std::string where =
        c.env.empty() ? "empty" : c.env.begin()->first + "=" + c.env.begin()->second;
    EXPECT_EQ(entry(s.http), c.http) << where;
    EXPECT_EQ(entry(s.https), c.https) << where;
    EXPECT_EQ(entry(s.socks), c.socks) << where;
  }

  const SystemProxySettings s = read({{"no_proxy", "localhost, .corp.test,,127.0.0.1"},
                                      {"SKYRELAY_PAC_URL", " http://wpad.test/p.pac "}});
  EXPECT_EQ(s.exceptions, (std::vector<std::string>{"localhost", "*.corp.test", "127.0.0.1"}));
  EXPECT_EQ(s.pac_enabled, 1);
  EXPECT_EQ(s.pac_url, "http://wpad.test/p.pac");
}

TEST(WebProxyUtility, ShouldUrlBypass) {
  const struct {
    const char* url;
    const char* list;
    bool bypass;
  } cases[] = {
      {"http://WWW.Example.com/x", "example.com;", true},
      {"http://www.example.com", "*.example.com;", true},
      {"http://www.example.com", "*.com;", false},
      {"http://example.com:8080/p", "other.test;;EXAMPLE.com ;", true},
      {"http://www.abc", "*.abc;", false},
      {"http://www.abc", "www.abc;", true},
      {"http://mywww.example.com", "example.com;", false},
      {"http://mywww.example.com", "mywww.example.com", true},
      {"http://a.test", "", false},
      {"", "a.test;", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebProxyUtility::ShouldUrlBypass(c.url, c.list), c.bypass)
        << c.url << " / " << c.list;
  }
}

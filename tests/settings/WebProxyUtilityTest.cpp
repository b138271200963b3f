#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <string>
#include <thread>

#include "base/LogCapture.h"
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
  void TearDown() override { WebProxyUtility::Configure(WebProxyUtility::DefaultOptions()); }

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
  SystemProxySettings settings;
  settings.pac_enabled = 1;
  settings.pac_url = server.Url("/loop.pac");
  Use(settings, [&stop](WebProxyUtility::Options& options) {
    options.fetch.cancel = &stop;
    options.pac_time_limit = std::chrono::minutes(10);
    options.pac_cpu_seconds = 600;
  });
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

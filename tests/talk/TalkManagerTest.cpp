// The push client core and its talk thread, against devcloud's XMPP service and the scripted server.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "FakeXmppServer.h"
#include "TalkTestSetup.h"
#include "support/DevCloud.h"
#include "talk/NetworkChangeNotifier.h"
#include "talk/TalkManager.h"
#include "talk/TaskPump.h"

using namespace talk_service;
using testsupport::DevCloud;

namespace {

// Records the delegate calls (from the talk thread) for the test thread.
class Recorder : public TalkManager::Delegate {
 public:
  // The talk thread reports through these calls. Each is turned into one string tag that the test
  // thread can compare.
  void OnNotificationStateChange(bool on) override { Add(on ? "subscribed" : "unsubscribed"); }
  void OnIncomingNotification(const Notification& n) override { Add("push " + n.channel + " " + n.data); }
  void OnOutgoingNotification() override { Add("outgoing"); }
  // Logs are kept under the same mutex but do not wake a waiter, because WaitFor watches only
  // events.
  void OnDumpLog(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logs.push_back(text);
  }
  void OnInvalidToken() override { Add("invalid-token"); }
  void OnNetwrokConnectError() override { Add("network-error"); }

  // Returns a copy taken under the lock, so the caller reads a stable snapshot while the talk
  // thread keeps appending.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  int Count(const std::string& e) {
    auto events = Events();
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  // Waits until at least n of e have come. n > 1 lets a test wait for an event that repeats, such
  // as a second "subscribed".
  bool WaitFor(const std::string& e, int n = 1) {
    return m_waiter.WaitUntil([&] { return Count(e) >= n; });
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logs;
  }

 private:
  // The lock is released before Notify, so a waiter re-checking through Count can take it at once.
  void Add(const std::string& e) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back(e);
    }
    m_waiter.Notify();
  }
  // Guards both vectors: the talk thread writes them and the test thread reads them.
  std::mutex m_mutex;
  std::vector<std::string> m_events;
  std::vector<std::string> m_logs;
  Waiter m_waiter;
};

// The channel and sender the fake server's pushes use by default.
const Subscription kSubscription{"cloudprint.test/proxy/p1", "cloudprint.test"};

// Creates a manager, sets the delegate and token, adds the subscription and logs in. Destroying
// the returned pointer is how tests stop the talk thread.
std::unique_ptr<TalkManager> StartManager(const TalkOptions& options, Recorder& rec, const std::string& token,
                                          const Subscription& subscription = kSubscription,
                                          const std::string& user = "user@xmpp.test") {
  auto manager = std::make_unique<TalkManager>(new TalkMediatorThread(options), false, false);
  manager->SetDelegate(&rec);
  // The checks here record failures but still return the manager, so the test continues and shows
  // what happened.
  EXPECT_TRUE(manager->SetAuthToken(user, token));
  // The subscription is added before Login, so it is sent on the first sign-in.
  manager->AddSubscription(subscription);
  EXPECT_TRUE(manager->Login());
  return manager;
}

// Counts every entry, including "." and "..", and gives 0 for a directory that cannot be opened.
// Tests compare counts before and after, so the constant offset cancels.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

TEST(TalkManagerDevCloudTest, SignsInSubscribesAndHandsEachPushOn) {
  DevCloud cloud;
  Json::Value tokens = cloud.IssueTokens();
  const std::string proxy_id = "talk-proxy-1";
  // The printer sits under proxy_id. Its id is the data the push for a queued job must carry.
  std::string printer_id = AddProxyPrinter(cloud, proxy_id);
  ASSERT_FALSE(printer_id.empty());

  Recorder rec;
  // The channel is push_channel + "/proxy/" + proxy_id, and the sender is push_channel itself.
  Subscription subscription{cloud.push_channel() + "/proxy/" + proxy_id, cloud.push_channel()};
  auto manager = StartManager(DevCloudOptions(cloud), rec, tokens["xmpp_token"].asString(), subscription,
                              tokens["user"].asString());
  ASSERT_TRUE(rec.WaitFor("subscribed"));
  // After subscribing, all four flags are set and no others.
  EXPECT_EQ(manager->state(), TalkManager::kThreadStarted | TalkManager::kTokenSet | TalkManager::kConnected |
                                  TalkManager::kSubscribed);
  // Waits until the service has the subscription on record, so the job queued next has a
  // subscribed listener.
  ASSERT_TRUE(cloud.WaitForXmppSubscription(proxy_id, std::chrono::seconds(10)));

  cloud.QueueJob(printer_id, "%PDF-1.4 test");
  ASSERT_TRUE(rec.WaitFor("push " + subscription.channel + " " + printer_id));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"subscribed", "push " + subscription.channel + " " + printer_id}));
  std::vector<std::string> logs = rec.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front(), "Login to google talk service...");
  // The issued token must not appear in any log line.
  for (const std::string& l : logs) EXPECT_EQ(l.find(tokens["xmpp_token"].asString()), std::string::npos) << l;

  // The service drops the connection: one network error, and nothing else.
  cloud.DropXmpp();
  ASSERT_TRUE(rec.WaitFor("network-error"));
  // Destroying the manager first ensures no later callback can change the counts below.
  manager.reset();
  EXPECT_EQ(rec.Count("network-error"), 1);
  // Three events: subscribed, the push and the network error.
  EXPECT_EQ(rec.Events().size(), 3u);
}

// Scaled: the watchdog at 400 ms, a ping after 100 ms of silence.
TEST(TalkManagerDevCloudTest, PingsKeepAnIdleConnectionUpUntilTheServerStopsAnswering) {
  DevCloud cloud;
  Json::Value tokens = cloud.IssueTokens();
  TalkOptions options = DevCloudOptions(cloud);
  options.response_timeout_ms = 400;
  options.ping_interval_ms = 100;
  Recorder rec;
  auto manager = StartManager(options, rec, tokens["xmpp_token"].asString(),
                              Subscription{cloud.push_channel() + "/proxy/idle", cloud.push_channel()},
                              tokens["user"].asString());
  ASSERT_TRUE(rec.WaitFor("subscribed"));
  auto pings = [&](int at_least) {
    // Asks the service, waiting up to 30 s, for at least at_least pings answered, and returns the
    // count it reports.
    return cloud.Admin("GET", "/xmpp/ping?timeout_ms=30000&min_count=" + std::to_string(at_least))["pings"].asInt();
  };
  // Forty pings answered: about ten watchdog periods without a text from the server but the answers.
  ASSERT_GE(pings(40), 40);
  // The pings kept the connection up: nothing but the first "subscribed" was reported.
  EXPECT_EQ(rec.Events(), std::vector<std::string>{"subscribed"});
  // Still one XMPP connection, so no reconnect took place.
  EXPECT_EQ(cloud.Admin("GET", "/connections")["connections"]["xmpp"].asInt(), 1);

  // A server that no longer answers: one ping goes out unanswered, then the connection counts as dead.
  Json::Value silent;
  silent["answer"] = false;
  // From now on the service leaves pings unanswered.
  cloud.Admin("POST", "/xmpp/ping", &silent);
  ASSERT_TRUE(rec.WaitFor("network-error"));
  manager.reset();
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"subscribed", "network-error"}));
}

TEST(TalkManagerDevCloudTest, RefusedTokenIsReportedOnce) {
  DevCloud cloud;
  Json::Value tokens = cloud.IssueTokens();
  // The tokens are revoked before the manager starts, so the first sign-in is refused.
  cloud.Revoke();
  Recorder rec;
  auto manager = StartManager(DevCloudOptions(cloud), rec, tokens["xmpp_token"].asString(),
                              Subscription{cloud.push_channel() + "/proxy/x", cloud.push_channel()},
                              tokens["user"].asString());
  ASSERT_TRUE(rec.WaitFor("invalid-token"));
  manager.reset();
  // The refusal is only an invalid token, never also a network error.
  EXPECT_EQ(rec.Events(), std::vector<std::string>{"invalid-token"});
}

TEST(TalkManagerTest, LoginAndLogoutFollowTheStateFlags) {
  TestIoThread io;
  FakeXmppServer::Options options;
  // The subscription is never answered, so the manager gets connected but never subscribed.
  options.answer_subscription = false;  // connected, never subscribed
  FakeXmppServer server(io, options);
  Recorder rec;
  TalkManager manager(new TalkMediatorThread(FakeServerOptions(server)), false, false);
  // Right after construction only the thread flag is set.
  EXPECT_EQ(manager.state(), TalkManager::kThreadStarted);
  manager.SetDelegate(&rec);

  EXPECT_FALSE(manager.Login());  // no token yet
  // A JID without a user part is refused, with or without the "@".
  EXPECT_FALSE(manager.SetAuthToken("no-user-part", "good-token"));
  EXPECT_FALSE(manager.SetAuthToken("@xmpp.test", "good-token"));
  EXPECT_FALSE(manager.Login());
  // The user and host are split at "@" and lower-cased, as the settings below show.
  ASSERT_TRUE(manager.SetAuthToken("User@XMPP.test", "good-token"));
  const XmppClientSettings& s = manager.settings();
  EXPECT_EQ(s.user, "user");
  EXPECT_EQ(s.host, "xmpp.test");
  EXPECT_EQ(s.resource, "chrome-sync");
  EXPECT_EQ(s.token_service, "chromiumsync");
  EXPECT_TRUE(s.use_tls);
  EXPECT_EQ(s.server_port, server.port());

  manager.AddSubscription(kSubscription);
  EXPECT_TRUE(manager.Login());
  // Login refuses while a sign-in is pending.
  EXPECT_FALSE(manager.Login());  // pending
  // The fifth stanza is the subscription iq.
  ASSERT_TRUE(server.WaitUntil([&] { return server.Received().size() == 5; }));  // the subscription iq
  EXPECT_TRUE(manager.state() & TalkManager::kConnected);
  EXPECT_FALSE(manager.Login());  // connected
  // Sending needs a subscribed client, and this server never confirms the subscription.
  EXPECT_FALSE(manager.SendNotification(Notification{"c", "d"}));  // not subscribed

  // A subscription added while connected sends the whole list again.
  manager.AddSubscription(Subscription{"cloudprint.test/proxy/p2", "cloudprint.test"});
  ASSERT_TRUE(server.WaitUntil([&] { return server.Received().size() == 6; }));
  // Both items, in the order they were added.
  EXPECT_NE(server.Received()[5].find("<item channel=\"cloudprint.test/proxy/p1\" from=\"cloudprint.test\"/>"
                                      "<item channel=\"cloudprint.test/proxy/p2\" from=\"cloudprint.test\"/>"),
            std::string::npos);

  EXPECT_TRUE(manager.Logout());
  // After Logout only kTokenSet is left in the state.
  EXPECT_EQ(manager.state(), TalkManager::kTokenSet);
  EXPECT_TRUE(server.WaitUntil([&] { return server.open_connections() == 0; }));
  EXPECT_FALSE(manager.Logout());
  // The token survives Logout, so a new Login is accepted.
  EXPECT_TRUE(manager.Login());  // the token stays
  EXPECT_FALSE(manager.Logout());
  // Nothing was reported, since each connection ended by Logout before an event.
  EXPECT_TRUE(rec.Events().empty()) << ::testing::PrintToString(rec.Events());  // detached before anything was reported
}

TEST(TalkManagerTest, SubscribedClientSendsAndReportsTheOutgoingPush) {
  TestIoThread io;
  FakeXmppServer server(io);
  Recorder rec;
  auto manager = StartManager(FakeServerOptions(server), rec, "good-token");
  ASSERT_TRUE(rec.WaitFor("subscribed"));
  EXPECT_TRUE(manager->SendNotification(Notification{"cloudprint.test/proxy/p1", "x"}));
  ASSERT_TRUE(rec.WaitFor("outgoing"));
  // The sixth stanza is the outgoing push.
  ASSERT_TRUE(server.WaitUntil([&] { return server.Received().size() == 6; }));
  server.Push("cloudprint.test", "cloudprint.test/proxy/p1", "cHJpbnRlcg==");
  // The delegate receives the decoded data, as the expected tag shows.
  ASSERT_TRUE(rec.WaitFor("push cloudprint.test/proxy/p1 printer"));
  manager.reset();
  EXPECT_EQ(rec.Events(),
            (std::vector<std::string>{"subscribed", "outgoing", "push cloudprint.test/proxy/p1 printer"}));
}

TEST(TalkManagerTest, SilenceAndFailuresAreOneNetworkErrorEach) {
  struct Case {
    const char* name;
    FakeXmppServer::Options server;
    int response_timeout_ms;
    int login_timeout_ms;
    const char* first_event;
  };
  auto with = &FakeXmppServer::Options::With;
  // Only the timer a case is about is short: sanitizer builds can take longer than that to sign in.
  const int kLong = 60000;
  // first_event is null where the failure comes before any subscription.
  std::vector<Case> cases = {
      {"silence after subscribing", FakeXmppServer::Options(), 500, kLong, "subscribed"},
      {"dropped after session", with([](auto& o) { o.drop = FakeXmppServer::kAfterSession; }), kLong, kLong,
       nullptr},
      {"dropped after subscribing", with([](auto& o) { o.drop = FakeXmppServer::kAfterSubscribe; }), kLong,
       kLong, nullptr},
      {"certificate for another name", with([](auto& o) { o.cert_name = "other.test"; }), kLong, kLong,
       nullptr},
      {"silent server", with([](auto& o) { o.silent = true; }), kLong, 300, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIoThread io;
    FakeXmppServer server(io, c.server);
    TalkOptions options = FakeServerOptions(server);
    options.response_timeout_ms = c.response_timeout_ms;
    options.login_timeout_ms = c.login_timeout_ms;
    Recorder rec;
    auto manager = StartManager(options, rec, "good-token");
    ASSERT_TRUE(rec.WaitFor("network-error"));
    EXPECT_TRUE(server.WaitUntil([&] { return server.open_connections() == 0; }));
    // Destroying the manager before comparing ensures nothing arrives afterwards.
    manager.reset();
    std::vector<std::string> expected;
    if (c.first_event) expected.push_back(c.first_event);
    expected.push_back("network-error");
    EXPECT_EQ(rec.Events(), expected);
  }
}

TEST(TalkManagerTest, DestructionAtAnyPointIsPromptAndLeavesNoThreadOrSocket) {
  TestIoThread io;
  FakeXmppServer::Options silent;
  silent.silent = true;
  // Never answers, so a manager using it stays stuck in sign-in.
  FakeXmppServer quiet(io, silent);
  FakeXmppServer server(io);
  // Taken after both servers exist, so their threads and sockets are in the baseline.
  int threads = CountEntries("/proc/self/task");
  int fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Recorder rec;
    {
      auto manager = StartManager(FakeServerOptions(quiet), rec, "good-token");  // stuck signing in
      // accepted() == i + 1 shows this manager reached the socket before it is destroyed.
      ASSERT_TRUE(quiet.WaitUntil([&] { return quiet.accepted() == i + 1; }));
    }
    {
      // Destroyed at once, at whatever step the sign-in has reached.
      auto manager = StartManager(FakeServerOptions(server), rec, "good-token");  // anywhere on the way
    }
    {
      auto manager = StartManager(FakeServerOptions(server), rec, "good-token");
      ASSERT_TRUE(rec.WaitFor("subscribed"));
    }
    // Nothing follows the destructor, and no disconnect of a detached manager is reported.
    EXPECT_EQ(rec.Events(), std::vector<std::string>{"subscribed"});
  }
  // Both servers must see every connection closed.
  EXPECT_TRUE(server.WaitUntil([&] { return server.open_connections() == 0 && quiet.open_connections() == 0; }));
  // The same thread and descriptor counts as before the loop: every manager took its thread and
  // sockets with it.
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

// found is the lookup's result and use is use_proxy. SOCKS4 maps to kSocks5, type 3 maps to
// kUnknown, and port 70000 is out of range and gives kNone.
TEST(TaskPumpTest, WebProxyMapsToTheConnectionsProxy) {
  struct Case {
    const char* name;
    bool found, use;
    WebProxy::ProxyType type;
    long port;
    bool need_auth;
    ProxyKind kind;
    bool auth;
  } cases[] = {
      {"lookup failed", false, true, WebProxy::WEB_PROXY_HTTP, 8080, false, ProxyKind::kNone, false},
      {"not in use", true, false, WebProxy::WEB_PROXY_HTTP, 8080, false, ProxyKind::kNone, false},
      {"http", true, true, WebProxy::WEB_PROXY_HTTP, 8080, false, ProxyKind::kHttps, false},
      {"socks4 as socks5", true, true, WebProxy::WEB_PROXY_SOCKS4, 1080, true, ProxyKind::kSocks5, true},
      {"socks5", true, true, WebProxy::WEB_PROXY_SOCKS5, 1080, false, ProxyKind::kSocks5, false},
      {"unknown type", true, true, static_cast<WebProxy::ProxyType>(3), 1080, false, ProxyKind::kUnknown, false},
      {"bad port", true, true, WebProxy::WEB_PROXY_HTTP, 70000, false, ProxyKind::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebProxy proxy;
    proxy.use_proxy = c.use;
    proxy.type = c.type;
    proxy.host = "proxy.test";
    proxy.port = c.port;
    proxy.need_auth = c.need_auth;
    proxy.user = "u";
    proxy.password = "p";
    XmppClientSettings settings;
    // Fills the settings' proxy fields from the lookup result.
    ApplyWebProxy(c.found, proxy, settings);
    EXPECT_EQ(settings.proxy, c.kind);
    EXPECT_EQ(settings.use_proxy_auth, c.auth);
    // Credentials are copied only when auth is expected, which here means only in the SOCKS4 case
    // with need_auth.
    EXPECT_EQ(settings.proxy_user, c.auth ? "u" : "");
    EXPECT_EQ(settings.proxy_password, c.auth ? "p" : "");
    // Host and port are checked only when a usable proxy kind was set.
    if (c.kind == ProxyKind::kHttps || c.kind == ProxyKind::kSocks5) {
      EXPECT_EQ(settings.proxy_host, "proxy.test");
      EXPECT_EQ(settings.proxy_port, c.port);
    }
  }
}

TEST(TalkManagerTest, SignsInThroughTheWebProxyInForce) {
  TestIoThread io;
  FakeXmppServer server(io);
  TestProxy proxy(io, TestProxy::Options{TestProxy::kSocks5, "bob", "pw"});
  TalkOptions options = FakeServerOptions(server);
  // Stands in for the system proxy lookup: fills a SOCKS4 proxy with credentials and returns true,
  // meaning the lookup found one.
  options.web_proxy = [&](WebProxy& p) {
    p.use_proxy = true;
    p.type = WebProxy::WEB_PROXY_SOCKS4;
    p.host = "127.0.0.1";
    p.port = proxy.port();
    p.need_auth = true;
    p.user = "bob";
    p.password = "pw";
    return true;
  };
  Recorder rec;
  auto manager = StartManager(options, rec, "good-token");
  ASSERT_TRUE(rec.WaitFor("subscribed"));
  // The SOCKS4 setting still gives a SOCKS5 handshake, with the credentials passed on to the
  // proxy.
  EXPECT_EQ(proxy.Log(), std::vector<std::string>{"SOCKS5 127.0.0.1:" + std::to_string(server.port()) + " auth=bob:pw"});
}

namespace {
struct CountingObserver : net::NetworkChangeNotifier::IPAddressObserver {
  int calls = 0;
  void OnIPAddressChanged() override { ++calls; }
};
struct TestNotifier : net::NetworkChangeNotifier {
  bool offline = false;
  // Returns the test's flag, so IsOffline can be checked both ways.
  bool IsOfflineNow() const override { return offline; }
};
}  // namespace

TEST(NetworkChangeNotifierTest, ForwardsOnlyWhileANotifierLives) {
  CountingObserver observer;
  // With no notifier alive, Create returns nullptr.
  EXPECT_EQ(net::NetworkChangeNotifier::Create(), nullptr);
  EXPECT_FALSE(net::NetworkChangeNotifier::IsOffline());
  // Added while no notifier lives, so it is not kept: with it the count at 868 would be 3, not 2.
  net::NetworkChangeNotifier::AddIPAddressObserver(&observer);
  net::NetworkChangeNotifier::NotifyObserversOfIPAddressChange();
  EXPECT_EQ(observer.calls, 0);
  {
    TestNotifier notifier;
    notifier.offline = true;
    // While the notifier lives, Create returns it.
    EXPECT_EQ(net::NetworkChangeNotifier::Create(), &notifier);
    EXPECT_TRUE(net::NetworkChangeNotifier::IsOffline());
    net::NetworkChangeNotifier::AddIPAddressObserver(&observer);
    // Adding the same observer twice registers it twice, so one notification gives two calls.
    net::NetworkChangeNotifier::AddIPAddressObserver(&observer);
    net::NetworkChangeNotifier::NotifyObserversOfIPAddressChange();
    EXPECT_EQ(observer.calls, 2);
    // One remove drops both registrations, so the count stays at 2.
    net::NetworkChangeNotifier::RemoveIPAddressObserver(&observer);
    net::NetworkChangeNotifier::NotifyObserversOfIPAddressChange();
    EXPECT_EQ(observer.calls, 2);
  }
  // After the notifier is destroyed, Create returns nullptr again.
  EXPECT_EQ(net::NetworkChangeNotifier::Create(), nullptr);
}

TEST(TalkManagerTest, AnAddressChangeSignsInAgainAfterTheRetryDelay) {
  TestIoThread io;
  FakeXmppServer server(io);
  // Must exist before the manager, so the talk thread can register with it.
  TestNotifier notifier;  // lives before the talk thread registers with it
  TalkOptions options = FakeServerOptions(server);
  // A 20 ms retry delay makes the new sign-in come quickly.
  options.retry_login_delay_ms = 20;
  Recorder rec;
  auto manager = StartManager(options, rec, "good-token");
  ASSERT_TRUE(rec.WaitFor("subscribed"));
  net::NetworkChangeNotifier::NotifyObserversOfIPAddressChange();
  // A second "subscribed" shows a full new sign-in.
  ASSERT_TRUE(rec.WaitFor("subscribed", 2));
  // Two connections accepted and one open: the old connection was closed.
  EXPECT_TRUE(server.WaitUntil([&] { return server.accepted() == 2 && server.open_connections() == 1; }));
  manager.reset();
  // The replaced connection went quietly: no disconnect or error of it was reported.
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"subscribed", "subscribed"}));
}

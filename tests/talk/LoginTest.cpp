// The XMPP sign-in, transport, proxies and push tasks against small servers run by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "FakeXmppServer.h"
#include "base/LogCapture.h"
#include "base/OwnWebAddress.h"
#include "base/ProcessMemory.h"
#include "base/Base64.h"
#include "talk/Login.h"
#include "talk/PushTasks.h"
#include "talk/xmpp/GaiaTokenPreXmppAuth.h"

using namespace talk_service;

namespace {

const char kAuthNs[] = "http://www.google.com/talk/protocol/auth";

// Plays the task pump's part: records what the login and the tasks report.
struct Recorder : Login::Delegate, ListenTask::Delegate, SubscribeTask::Delegate, SendUpdateTask::Delegate {
  // Every delegate callback appends one tag here in call order, so tests compare the whole vector
  // to prove an event came exactly once and nothing followed it.
  std::vector<std::string> events;  // connect, invalid-token, network-error, disconnect, subscribed, ...
  // Each OnDumpLog text is kept whole, so tests can search the lines for prefixes and for the
  // token or proxy password, which must never appear.
  std::vector<std::string> logs;
  std::vector<Notification> pushes;
  // OnConnect sets this. It is a weak reference, so expired() shows when the login has let the
  // client go, as after a lost connection.
  std::weak_ptr<XmppClient> client;
  // The single subscription that SubscribeTask sends and that IsSubscribed accepts. Pushes from
  // any other sender, or on any other channel, are expected to be dropped.
  std::vector<Subscription> subscriptions{{"cloudprint.test/proxy/p1", "cloudprint.test"}};

  void OnConnect(std::weak_ptr<XmppClient> c) override {
    client = c;
    events.push_back("connect");
  }
  void OnGotResponse() override {}
  void OnInvalidToken() override { events.push_back("invalid-token"); }
  void OnNetworkConnectError() override { events.push_back("network-error"); }
  void OnDisconnect() override { events.push_back("disconnect"); }
  void OnDumpLog(const std::string& text) override { logs.push_back(text); }
  void OnNotificationReceived(const Notification& n) override { pushes.push_back(n); }
  // Both fields must match in the same entry. The right channel from another sender returns false,
  // and so does the right sender on another channel.
  bool IsSubscribed(const std::string& from, const std::string& channel) const override {
    for (const Subscription& s : subscriptions) {
      if (s.from == from && s.channel == channel) return true;
    }
    return false;
  }
  void OnSubscribed() override { events.push_back("subscribed"); }
  void OnSubscriptionError() override { events.push_back("subscription-error"); }

  // Counts only exact matches of the tag. Tests use it to check that an event was never reported,
  // or was reported once.
  int Count(const std::string& event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }
  bool Logged(const std::string& prefix) const {
    for (const std::string& l : logs) {
      // compare(0, n, prefix) clamps to the line's length, so a line shorter than the prefix
      // compares unequal instead of throwing.
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
};

class LoginTest : public ::testing::Test {
 protected:
  // Aims the client at the given fake server on loopback, with the server's own CA file and 5 s
  // connect and login limits. Each failure case takes a copy and changes one field.
  XmppClientSettings Settings(const FakeXmppServer& server) {
    XmppClientSettings s;
    s.user = "user";
    s.host = "xmpp.test";
    s.resource = "chrome-sync";
    s.auth_cookie = "good-token";
    s.token_service = "chromiumsync";
    s.server_host = "127.0.0.1";
    s.server_port = server.port();
    s.auth_namespace = kAuthNs;
    // Only the server's own CA makes its certificate verify. The "untrusted CA" case swaps in the
    // system bundle to show that any other CA fails.
    s.ca_file = server.ca_file();
    s.connect_timeout_ms = 5000;
    s.login_timeout_ms = 5000;
    return s;
  }

  // Runs the client's io_context until pred holds (bounded by a generous deadline).
  bool RunUntil(const std::function<bool()>& pred) {
    // 20 s bounds every wait. A step that never reports fails the assertion instead of hanging the
    // run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // When run_one_for runs out of work it leaves the io_context stopped, and a stopped context
      // returns at once. restart() lets each pass really wait.
      io.restart();
      // A single handler or at most 50 ms, so pred is re-checked often, even while the work is
      // done on the server thread.
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Signs in with the settings and runs until the login reports its first event.
  void SignInUntilFirstEvent(Login& login, Recorder& rec, const XmppClientSettings& settings) {
    // DoLogin only queues asynchronous work on io. Nothing goes out until RunUntil runs the
    // context.
    login.DoLogin(io, settings);
    // Stops at the first event. A duplicate that follows is caught only by the RunQueued call each
    // caller makes afterwards.
    ASSERT_TRUE(RunUntil([&] { return !rec.events.empty(); }));
  }

  // Runs what is already queued on the client's io_context (what follows a close), without waiting.
  void RunQueued() {
    io.restart();
    // poll runs only the handlers that are ready, then returns. Callers use it after the server
    // shows every connection closed, so any event the close still owes arrives before they check
    // that exactly one event came.
    io.poll();
  }

  // Signs in, then starts the listen and subscribe tasks as the pump does.
  void SignInAndSubscribe(FakeXmppServer& server, Recorder& rec, Login& login, int subscribe_timeout_ms = 5000) {
    ASSERT_NO_FATAL_FAILURE(SignInUntilFirstEvent(login, rec, Settings(server)));
    // Sign-in must have produced "connect" and nothing else before the tasks are added.
    ASSERT_EQ(rec.events, std::vector<std::string>{"connect"});
    // The client is reachable only through the weak pointer that OnConnect stored, so it is locked
    // to add tasks.
    auto client = rec.client.lock();
    ASSERT_TRUE(client);
    // Both tasks report to rec. The listen task hands on pushes, and the subscribe task reports
    // "subscribed" or "subscription-error".
    client->AddTask(std::make_unique<ListenTask>(client.get(), &rec));
    client->AddTask(std::make_unique<SubscribeTask>(client.get(), rec.subscriptions, &rec, subscribe_timeout_ms));
    // Waits for the subscribe task's outcome, the second event, whichever it is. Callers then
    // check which one came.
    ASSERT_TRUE(RunUntil([&] { return rec.events.size() == 2; }));
  }

  // Runs the fake servers and proxies on their own thread, so they answer while the test thread
  // drives only io.
  TestIoThread servers;
  // The client's io_context. Only the test thread runs it, through RunUntil and RunQueued.
  boost::asio::io_context io;
};

std::string Encode(const std::string& s) {
  // base64_encode takes the size as unsigned int, hence the cast.
  return base::Base64::base64_encode(s.data(), static_cast<unsigned int>(s.size()));
}

}  // namespace

TEST_F(LoginTest, SignsInSubscribesAndDeliversAPush) {
  FakeXmppServer server(servers);
  Recorder rec;
  Login login(&rec);
  SignInAndSubscribe(server, rec, login);
  // The second event is the subscribe task's outcome.
  EXPECT_EQ(rec.events[1], "subscribed");

  std::vector<std::string> got = server.Received();
  // Index 0 is starttls, 1 the auth, 2 carries the resource, and 4 is the subscription iq; index 3
  // is not checked here.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>");
  std::string auth_body = Encode(std::string("\0user@xmpp.test\0good-token", 26));
  // Must match byte for byte: the mechanism, the service taken from token_service, both flag
  // attributes under the kAuthNs prefix, and the Base64 of the NUL-separated JID and token.
  EXPECT_EQ(got[1], "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" xmlns:ns0=\"" + std::string(kAuthNs) +
                        "\" mechanism=\"X-GOOGLE-TOKEN\" ns0:service=\"chromiumsync\" ns0:allow-generated-jid=\"true\" "
                        "ns0:client-uses-full-bind-result=\"true\">" + auth_body + "</auth>");
  EXPECT_NE(got[2].find("<resource>chrome-sync</resource>"), std::string::npos);
  // Addressed to the user's bare JID with id 4. It lists one item per subscription, with channel
  // and sender.
  EXPECT_EQ(got[4], "<iq xmlns=\"jabber:client\" type=\"set\" to=\"user@xmpp.test\" id=\"4\"><subscribe "
                    "xmlns=\"google:push\"><item channel=\"cloudprint.test/proxy/p1\" from=\"cloudprint.test\"/>"
                    "</subscribe></iq>");
  // The full JID ends in the resource as the server bound it, which extends the requested
  // "chrome-sync".
  EXPECT_EQ(rec.client.lock()->jid().Str(), "user@xmpp.test/chrome-sync5A1B");

  // The server sends the data Base64-encoded, and the delegate must receive the decoded text.
  server.Push("cloudprint.test", "cloudprint.test/proxy/p1", Encode("printer-42"));
  ASSERT_TRUE(RunUntil([&] { return !rec.pushes.empty(); }));
  EXPECT_EQ(rec.pushes[0].channel, "cloudprint.test/proxy/p1");
  EXPECT_EQ(rec.pushes[0].data, "printer-42");

  // The token never shows in a diagnostic text, not even Base64-encoded.
  for (const std::string& l : rec.logs) {
    // Both the plain token and its encoded auth body are searched for in every log line.
    EXPECT_EQ(l.find("good-token"), std::string::npos) << l;
    EXPECT_EQ(l.find(auth_body), std::string::npos) << l;
  }
  // The auth stanza is still logged, but by the loop above its body is kept out.
  EXPECT_TRUE(rec.Logged("Outgoing: <auth "));
  EXPECT_TRUE(rec.Logged("Push notifications: Subscription stanza: <iq "));

  // Sending a push: data in no namespace, Base64.
  auto client = rec.client.lock();
  // The data is sent Base64-encoded inside an element with an empty namespace, as the expected
  // stanza below shows.
  client->AddTask(std::make_unique<SendUpdateTask>(client.get(), Notification{"ch", "hello"}, &rec));
  // The push message is the sixth stanza received, after the five from sign-in and subscription.
  ASSERT_TRUE(server.WaitUntil([&] { return server.Received().size() == 6; }));
  EXPECT_EQ(server.Received()[5], "<message xmlns=\"jabber:client\" to=\"user@xmpp.test\" type=\"headline\"><push "
                                  "xmlns=\"google:push\" channel=\"ch\"><data xmlns=\"\">aGVsbG8=</data></push></message>");

  // The disconnect is reported during DoLogout itself; no io is run before the check.
  login.DoLogout();
  EXPECT_EQ(rec.events.back(), "disconnect");
  EXPECT_TRUE(server.WaitUntil([&] { return server.open_connections() == 0; }));
}

TEST_F(LoginTest, RefusedTokenIsReportedOnceAndNeverAsANetworkError) {
  FakeXmppServer::Options options;
  // The server accepts only "another-token", so the "good-token" from Settings is refused.
  options.token = "another-token";
  FakeXmppServer server(servers, options);
  Recorder rec;
  Login login(&rec);
  ASSERT_NO_FATAL_FAILURE(SignInUntilFirstEvent(login, rec, Settings(server)));
  // Waits for the socket to close, then flushes queued handlers, so a network error raised by the
  // close would be seen.
  EXPECT_TRUE(server.WaitUntil([&] { return server.open_connections() == 0; }));
  RunQueued();
  // Only invalid-token: the socket closing after the refusal must not add a network error.
  EXPECT_EQ(rec.events, std::vector<std::string>{"invalid-token"});
  // The closing log line carries the error and subcode numbers; a refused token gives error 4 with
  // subcode 0.
  EXPECT_TRUE(rec.Logged("state is closed. error=4 subcode=0"));
}

TEST_F(LoginTest, EveryOtherFailureIsOneNetworkErrorAndClosesTheSocket) {
  struct Case {
    const char* name;
    FakeXmppServer::Options options;
    std::function<void(XmppClientSettings&)> tweak;
  };
  // Used as with(lambda) to get Options changed by that lambda, which keeps each case on one line.
  auto with = &FakeXmppServer::Options::With;
  using S = FakeXmppServer;
  // Each case breaks sign-in at one step, from the mechanism list to a closed port. The
  // "X-GOOGLE-TOKENS" entry checks that a near-miss name is not taken, port 1 has no listener, and
  // the 100 ms login limit ends the silent case.
  std::vector<Case> cases = {
      {"no token mechanism", with([](S::Options& o) { o.mechanisms = {"PLAIN", "X-GOOGLE-TOKENS"}; }), nullptr},
      {"no STARTTLS", with([](S::Options& o) { o.offer_starttls = false; }), nullptr},
      {"certificate for another name", with([](S::Options& o) { o.cert_name = "other.test"; }), nullptr},
      {"untrusted CA", S::Options(), [](XmppClientSettings& s) { s.ca_file = "/etc/ssl/certs/ca-certificates.crt"; }},
      {"dropped on accept", with([](S::Options& o) { o.drop = S::kOnAccept; }), nullptr},
      {"dropped after header", with([](S::Options& o) { o.drop = S::kAfterHeader; }), nullptr},
      {"dropped after starttls", with([](S::Options& o) { o.drop = S::kAfterStartTls; }), nullptr},
      {"dropped during TLS", with([](S::Options& o) { o.drop = S::kDuringTls; }), nullptr},
      {"dropped after auth", with([](S::Options& o) { o.drop = S::kAfterAuth; }), nullptr},
      {"dropped after bind", with([](S::Options& o) { o.drop = S::kAfterBind; }), nullptr},
      {"dropped after session", with([](S::Options& o) { o.drop = S::kAfterSession; }), nullptr},
      {"silent server", with([](S::Options& o) { o.silent = true; }),
       [](XmppClientSettings& s) { s.login_timeout_ms = 100; }},
      {"nobody listening", S::Options(), [](XmppClientSettings& s) { s.server_port = 1; }},
  };
  // Each case gets a new server, recorder and login, so no state carries over between cases.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXmppServer server(servers, c.options);
    Recorder rec;
    Login login(&rec);
    XmppClientSettings settings = Settings(server);
    // Most cases need no settings change and leave tweak null.
    if (c.tweak) c.tweak(settings);
    ASSERT_NO_FATAL_FAILURE(SignInUntilFirstEvent(login, rec, settings));
    EXPECT_TRUE(server.WaitUntil([&] { return server.open_connections() == 0; }));
    RunQueued();
    EXPECT_EQ(rec.events, std::vector<std::string>{"network-error"});
    // Only the prefix is checked, because the error number differs from case to case.
    EXPECT_TRUE(rec.Logged("state is closed. error="));
  }
}

// Before TLS anyone on the path can speak for the server: a stream nested a million levels deep, or a
// token that never ends, is dropped as malformed within the parser's bounds, and the client lives.
TEST_F(LoginTest, AHostileStreamBeforeStartTlsIsDroppedWithinBoundedMemory) {
  std::string nested;
  // A million opening tags and no closing one: 3,000,000 bytes that the parser must refuse long
  // before memory grows with the depth.
  for (int i = 0; i < 1000000; ++i) nested += "<a>";
  // Each case opens a construct the parser can never finish. The features come first, then the
  // filler (64 KiB of 'x' in two cases), so a comment or attribute value never ends.
  struct Case {
    const char* name;
    std::string features;
    std::string filler;
  } cases[] = {
      {"a million nested elements", nested, ""},
      {"endless comment", "<!--", std::string(65536, 'x')},
      {"endless attribute value", "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls' a='", std::string(65536, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXmppServer server(servers, FakeXmppServer::Options::With([&](FakeXmppServer::Options& o) {
      o.hostile_features = c.features;
      o.endless_filler = c.filler;
    }));
    Recorder rec;
    Login login(&rec);
    XmppClientSettings settings = Settings(server);
    // 600000 ms is far beyond RunUntil's 20 s, so within this test only the parser's bounds can
    // end the stream.
    settings.login_timeout_ms = 600000;  // only the parser's bounds may end the stream
    // The resident size before the sign-in, in KiB, is the baseline for the peak.
    const long before = test_support::ProcessStatusKb("VmRSS:");
    // Resetting the peak makes VmHWM measure only this case, not earlier cases.
    test_support::ResetPeakRss();
    ASSERT_NO_FATAL_FAILURE(SignInUntilFirstEvent(login, rec, settings));
    EXPECT_TRUE(server.WaitUntil([&] { return server.open_connections() == 0; }));
    RunQueued();
    EXPECT_EQ(rec.events, std::vector<std::string>{"network-error"});
    // The peak over the baseline must stay below 128 * 1024 KiB, which is 128 MiB.
    EXPECT_LT(test_support::ProcessStatusKb("VmHWM:") - before, 128 * 1024) << "KiB more at the peak";
  }
}

// A peer before TLS that sends blanks without end, in place of its stream's start or after it, is
// cut after a few KiB (not at the sign-in time limit, nor after a stanza's 1 MiB) and its input is
// logged once, in a line of bounded length.
TEST_F(LoginTest, BlanksWithoutEndDuringTheSignInAreCutEarlyAndLoggedOnce) {
  struct Case {
    const char* name;
    std::string filler;
    // Whether the filler replaces the stream's start or follows it.
    bool before_header;
  } cases[] = {
      {"one blank at a time before the stream", " ", true},
      {"line breaks before the stream", std::string(4096, '\n'), true},
      {"blanks after the stream's start", std::string(512, ' '), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXmppServer server(servers, FakeXmppServer::Options::With([&](FakeXmppServer::Options& o) {
      o.endless_filler = c.filler;
      o.filler_at = c.before_header ? FakeXmppServer::Options::kBeforeHeader : FakeXmppServer::Options::kAfterHeader;
    }));
    Recorder rec;
    Login login(&rec);
    XmppClientSettings settings = Settings(server);
    // The 10-minute limit leaves only the blank-count bound to end the stream.
    settings.login_timeout_ms = 600000;  // only the bound may end it
    ASSERT_NO_FATAL_FAILURE(SignInUntilFirstEvent(login, rec, settings));
    EXPECT_TRUE(server.WaitUntil([&] { return server.open_connections() == 0; }));
    RunQueued();
    EXPECT_EQ(rec.events, std::vector<std::string>{"network-error"});
    // The number of incoming lines and their total length.
    std::size_t incoming = 0, logged = 0;
    for (const std::string& line : rec.logs) {
      // "Incoming: " is 10 characters. Only lines that start with it count.
      if (line.compare(0, 10, "Incoming: ") != 0) continue;
      ++incoming;
      logged += line.size();
    }
    // Exactly one incoming line: the blanks are logged once for the whole stream, not once per
    // read.
    EXPECT_EQ(incoming, 1u);
    // The one line must stay shorter than six times the client's limit on what it logs before a
    // stream.
    EXPECT_LT(logged, 6 * XmppClient::kLoggedBeforeStream);
  }
}

TEST_F(LoginTest, ConnectionLostAfterSubscribingIsOneNetworkError) {
  FakeXmppServer server(servers);
  Recorder rec;
  Login login(&rec);
  SignInAndSubscribe(server, rec, login);
  // The server cuts the connection after sign-in and subscription have succeeded.
  server.DropAll();
  // The third event is the loss of the connection.
  ASSERT_TRUE(RunUntil([&] { return rec.events.size() == 3; }));
  RunQueued();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"connect", "subscribed", "network-error"}));
  // After the network error the login no longer holds the client, so the weak pointer has expired.
  EXPECT_TRUE(rec.client.expired());
}

TEST_F(LoginTest, SubscriptionRefusedOrUnansweredIsASubscriptionError) {
  struct Case {
    const char* name;
    bool answer;
    const char* type;
  } cases[] = {{"error answer", true, "error"}, {"no answer", false, "result"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXmppServer::Options options;
    // Without an answer the server stays silent, and only the subscribe timeout can end the wait.
    options.answer_subscription = c.answer;
    options.subscription_answer = c.type;
    FakeXmppServer server(servers, options);
    Recorder rec;
    Login login(&rec);
    // A 100 ms subscribe timeout lets the unanswered case end quickly.
    SignInAndSubscribe(server, rec, login, 100);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"connect", "subscription-error"}));
  }
}

TEST_F(LoginTest, OnlyPushesFromTheSubscribedSenderAndChannelWithValidDataArrive) {
  FakeXmppServer server(servers);
  Recorder rec;
  Login login(&rec);
  SignInAndSubscribe(server, rec, login);
  const std::string channel = "cloudprint.test/proxy/p1";
  struct Case {
    const char* name;
    std::string xml;
    const char* log;
  } cases[] = {
      {"no push element", "<message from='cloudprint.test'><body>hi</body></message>",
       "Push notifications: No push element found in response stanza"},
      {"push in another namespace",
       "<message from='cloudprint.test'><push xmlns='google:other' channel='" + channel + "'><data>QQ==</data></push></message>",
       "Push notifications: No push element found in response stanza"},
      {"foreign sender",
       "<message from='evil.test'><push xmlns='google:push' channel='" + channel + "'><data>QQ==</data></push></message>",
       "Push notifications: Dropped a push from a sender or on a channel not subscribed"},
      {"foreign channel",
       "<message from='cloudprint.test'><push xmlns='google:push' channel='cloudprint.test/proxy/p2'><data>QQ==</data></push></message>",
       "Push notifications: Dropped a push from a sender or on a channel not subscribed"},
      {"line break in data",
       "<message from='cloudprint.test'><push xmlns='google:push' channel='" + channel + "'><data>cHJp\nbnRlcg==</data></push></message>",
       "Push notifications: Dropped a push whose data is not valid Base64"},
      {"missing padding",
       "<message from='cloudprint.test'><push xmlns='google:push' channel='" + channel + "'><data>QQ</data></push></message>",
       "Push notifications: Dropped a push whose data is not valid Base64"},
      {"bad characters",
       "<message from='cloudprint.test'><push xmlns='google:push' channel='" + channel + "'><data>QQ=A</data></push></message>",
       "Push notifications: Dropped a push whose data is not valid Base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines logged before this send are skipped, so each case must produce its own line.
    std::size_t logs = rec.logs.size();
    server.Send(c.xml);
    ASSERT_TRUE(RunUntil([&] {
      // The search starts at the saved index and needs an exact match. The index is cast to long
      // for the iterator arithmetic.
      return std::find(rec.logs.begin() + static_cast<long>(logs), rec.logs.end(), c.log) != rec.logs.end();
    }));
    // No case may deliver a push to the delegate.
    EXPECT_TRUE(rec.pushes.empty());
  }
  // A sender with a resource and a push without data still count; only the first push and data are read.
  server.Send("<message from='cloudprint.test/x' type='chat'><push xmlns='google:push' channel='" + channel +
              "'/><push xmlns='google:push' channel='other'/></message>");
  // The message carries two data elements. Only the first is read.
  server.Send("<message from='cloudprint.test'><push xmlns='google:push' channel='" + channel +
              "'><data>QQ==</data><data>Qg==</data></push></message>");
  // One push per message, so two in all.
  ASSERT_TRUE(RunUntil([&] { return rec.pushes.size() == 2; }));
  EXPECT_EQ(rec.pushes[0].data, "");
  EXPECT_EQ(rec.pushes[1].data, "A");
  // Malformed or foreign stanzas are dropped without ending the connection.
  EXPECT_EQ(rec.Count("network-error"), 0);
}

TEST_F(LoginTest, ConnectsThroughProxies) {
  struct Case {
    const char* name;
    TestProxy::Kind kind;
    std::string required_user, required_password;  // what the proxy wants
    std::string user, password;                    // what the client presents (none when empty)
    bool connects;
    // The one line the proxy is expected to log. "PORT" stands where the server's port goes, since
    // that port is known only at run time.
    std::string log;
  } cases[] = {
      {"http", TestProxy::kHttpConnect, "", "", "", "", true, "CONNECT 127.0.0.1:PORT HTTP/1.1 auth=none agent"},
      {"http with credentials", TestProxy::kHttpConnect, "bob", "s3cret", "bob", "s3cret", true,
       "CONNECT 127.0.0.1:PORT HTTP/1.1 auth=bob:s3cret agent"},
      {"http 407", TestProxy::kHttpConnect, "bob", "s3cret", "bob", "wrong", false,
       "CONNECT 127.0.0.1:PORT HTTP/1.1 auth=bob:wrong agent"},
      {"http 407 without credentials", TestProxy::kHttpConnect, "bob", "s3cret", "", "", false,
       "CONNECT 127.0.0.1:PORT HTTP/1.1 auth=none agent"},
      {"socks5", TestProxy::kSocks5, "", "", "", "", true, "SOCKS5 127.0.0.1:PORT auth=none"},
      {"socks5 with credentials", TestProxy::kSocks5, "bob", "s3cret", "bob", "s3cret", true,
       "SOCKS5 127.0.0.1:PORT auth=bob:s3cret"},
      {"socks5 wrong credentials", TestProxy::kSocks5, "bob", "s3cret", "bob", "wrong", false,
       "SOCKS5 bad credentials bob:wrong"},
      {"socks5 without credentials", TestProxy::kSocks5, "bob", "s3cret", "", "", false,
       "SOCKS5 no acceptable method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXmppServer server(servers);
    TestProxy proxy(servers, TestProxy::Options{c.kind, c.required_user, c.required_password});
    Recorder rec;
    Login login(&rec);
    XmppClientSettings settings = Settings(server);
    // An HTTP CONNECT proxy is set up as ProxyKind::kHttps, and a SOCKS5 proxy as kSocks5.
    settings.proxy = c.kind == TestProxy::kHttpConnect ? ProxyKind::kHttps : ProxyKind::kSocks5;
    settings.proxy_host = "127.0.0.1";
    settings.proxy_port = proxy.port();
    // Proxy auth is on only when the case presents a user. Otherwise the proxy must log auth=none.
    settings.use_proxy_auth = !c.user.empty();
    settings.proxy_user = c.user;
    settings.proxy_password = c.password;
    ASSERT_NO_FATAL_FAILURE(SignInUntilFirstEvent(login, rec, settings));
    RunQueued();
    EXPECT_EQ(rec.events, std::vector<std::string>{c.connects ? "connect" : "network-error"});
    std::string expected = c.log;
    std::size_t at = expected.find("PORT");
    // The SOCKS5 failure lines contain no "PORT" and are compared as written.
    if (at != std::string::npos) expected.replace(at, 4, std::to_string(server.port()));
    // Exactly one logged line: one attempt through the proxy, with no retry.
    EXPECT_EQ(proxy.Log(), std::vector<std::string>{expected});
    // The password "s3cret" must not appear in any client log, whether the sign-in succeeded or
    // failed.
    for (const std::string& l : rec.logs) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

// No address form of this connector's own web user interface is connected to, as a proxy (a script
// may name it) or as the server: the sign-in ends as for a refused connection, with a warning.
TEST_F(LoginTest, NeverConnectsToTheOwnWebPage) {
  struct Case {
    const char* name;
    // kNone means the page is named as the server itself.
    ProxyKind proxy;  // kNone: the page is named as the server
    std::string host;
  } cases[] = {
      {"HTTPS proxy", ProxyKind::kHttps, "127.0.0.1"},
      {"SOCKS5 proxy by name", ProxyKind::kSocks5, "localhost"},
      {"server", ProxyKind::kNone, "127.0.0.1"},
      {"server by name", ProxyKind::kNone, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXmppServer server(servers);
    // A proxy exists in every case, so its empty log shows it was never contacted, even when the
    // page is named as the server.
    TestProxy proxy(servers, TestProxy::Options{c.proxy == ProxyKind::kHttps ? TestProxy::kHttpConnect
                                                                            : TestProxy::kSocks5, "", ""});
    Recorder rec;
    Login login(&rec);
    XmppClientSettings settings = Settings(server);
    settings.proxy = c.proxy;
    if (c.proxy == ProxyKind::kNone) {
      settings.server_host = c.host;
      // The server's port is declared the own web port, so connecting to the server itself must be
      // refused.
      base::SetOwnWebPort(server.port());
    } else {
      settings.proxy_host = c.host;
      settings.proxy_port = proxy.port();
      // Here the proxy's port is the own web port, so the proxy must not be contacted.
      base::SetOwnWebPort(proxy.port());
    }
    // Records the warnings logged during the sign-in, where the refusal warning must appear.
    test_support::LogCapture log(base::warning);
    SignInUntilFirstEvent(login, rec, settings);
    RunQueued();
    // Set back to 0 right after the sign-in, so the value does not carry into the next case or
    // test.
    base::SetOwnWebPort(0);
    EXPECT_EQ(rec.events, std::vector<std::string>{"network-error"});
    EXPECT_TRUE(proxy.Log().empty());
    // Zero accepted connections: the client never reached the server, even after the proxy was
    // refused.
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_NE(log.Text().find("refused to connect to this connector's own web user interface"), std::string::npos)
        << log.Text();
  }
}

TEST(GaiaTokenPreXmppAuthTest, ChoosesOnlyTheTokenMechanismAndBuildsItsAuthElement) {
  // The empty third argument means no token service, so the element below has no service
  // attribute.
  GaiaTokenPreXmppAuth auth("u@d.test", "tok", "", "urn:auth");
  // Only X-GOOGLE-TOKEN is chosen. PLAIN is not chosen, even when offered.
  EXPECT_EQ(auth.ChooseBestSaslMechanism({"PLAIN", "X-GOOGLE-TOKEN"}, true), "X-GOOGLE-TOKEN");
  // The match is case-sensitive: a lower-case name is not taken, and the result is empty.
  EXPECT_EQ(auth.ChooseBestSaslMechanism({"PLAIN", "x-google-token"}, true), "");
  // Any other mechanism gives nullptr.
  EXPECT_EQ(auth.CreateSaslMechanism("PLAIN"), nullptr);
  auto element = auth.CreateSaslMechanism("X-GOOGLE-TOKEN")->StartSaslAuth();
  // No token service: no service attribute, the two flags stay.
  EXPECT_EQ(element->Str(), "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" xmlns:ns0=\"urn:auth\" "
                            "mechanism=\"X-GOOGLE-TOKEN\" ns0:allow-generated-jid=\"true\" "
                            "ns0:client-uses-full-bind-result=\"true\">" +
                                Encode(std::string("\0u@d.test\0tok", 13)) + "</auth>");
}

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "base/LogCapture.h"
#include "base/TempFolder.h"
#include "web/WebServer.h"
#include "web/action_runner.h"
#include "web/server.h"
#include "web/summary_log.h"

namespace http {
namespace server {
namespace {

using test_support::TempFolder;
using test_support::WriteFile;
using webtest::Exchange;

struct Call {
  std::string handler;
  request_handler::Params params;
};

// Records every delegate call; answers actions with a small JSON text, and throws for "boom".
class Recorder {
 public:
  void operator()(const std::string& handler, const request_handler::Params& params,
                  request_handler::Params& results) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_calls.push_back({handler, params});
    }
    if (handler == "boom") throw std::runtime_error("delegate failed");
    if (handler != "defaultPage" && !handler.empty()) results["content"] = "{\"action\":\"" + handler + "\"}\n";
  }
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<Call> calls;
    calls.swap(m_calls);
    return calls;
  }

 private:
  std::mutex m_lock;
  std::vector<Call> m_calls;
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    const std::pair<const char*, const char*> files[] = {
        {"outside.html", "SECRET"},      {"root/en/index.html", "EN"},
        {"root/de/index.html", "DE"},    {"root/de/INDEX.HTML", "UPPER"},
        {"root/no/index.html", "NO"},    {"root/en-us/index.html", "ENUS"},
        {"root/help.d/de/index.html", "HELPDE"}, {"root/style.css", "body{}"},
        {"root/x.htm", "HTM"},           {"root/a.b/c", "PLAIN"},
        {"root/defaultPage", "DP"},      {"root/dir.x/keep", ""},
    };
    for (const auto& file : files) WriteFile(m_root / file.first, file.second);
    std::filesystem::create_symlink(m_root / "outside.html", m_root / "root/en/link.html");
    ASSERT_EQ(0, mkfifo((m_root / "root/en/pipe.html").c_str(), 0600));
  }

  void Start(const server_options& options = server_options()) {
    m_server.reset(new server("127.0.0.1", "0", root(), std::ref(m_recorder), options));
    m_thread = std::thread([this]() { m_server->run(); });
  }

  void TearDown() override {
    if (m_server) {
      m_server->stop();
      m_thread.join();
    }
    unsetenv("LC_ALL");
  }

  std::string root() const { return (m_root / "root").string(); }
  unsigned short port() const { return m_server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  webtest::Reply Get(const std::string& target, const std::string& headers = "") {
    return Exchange(port(), "GET " + target + " HTTP/1.0\r\nHost: " + host() + "\r\n" + headers + "\r\n");
  }
  webtest::Reply Post(const std::string& target, const std::string& body, const std::string& headers,
                      const std::string& host_value = "") {
    return Exchange(port(), "POST " + target + " HTTP/1.1\r\nHost: " +
                                (host_value.empty() ? host() : host_value) + "\r\n" + headers +
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::string origin() const { return "Origin: http://" + host() + "\r\n"; }

  TempFolder m_root{"skyweb"};
  Recorder m_recorder;
  std::unique_ptr<server> m_server;
  std::thread m_thread;
};

TEST_F(WebServerTest, FilesAndLanguageFolders) {
  Start();
  struct {
    std::string target, accept_language;
    int status;
    std::string body, type;
  } cases[] = {
      {"/", "de", 200, "DE", "text/html"},
      {"", "", 200, "DE", "text/html"},  // no Accept-Language: the locale (de_DE) gives de
      {"/index.html", "en-us,en;q=0.8", 200, "ENUS", "text/html"},
      {"/index.html", "en-GB,en;q=0.8", 200, "EN", "text/html"},
      {"/index.html", "de;q=0.9", 200, "DE", "text/html"},
      {"/index.html", "nb", 200, "NO", "text/html"},
      {"/index.html", "nn-no", 200, "NO", "text/html"},
      {"/index.html", "fr", 200, "EN", "text/html"},
      {"/index.html?lang=fr", "de", 200, "DE", "text/html"},  // the query names no file
      {"/help.d/", "de", 200, "HELPDE", "text/html"},
      {"/INDEX.HTML", "de", 200, "UPPER", "text/plain"},
      {"/x.htm", "de", 200, "HTM", "text/html"},
      {"/style.css", "", 200, "body{}", "text/css"},
      {"/a.b/c", "", 200, "PLAIN", "text/plain"},
      {"/defaultPage", "", 200, "DP", "text/plain"},
      {"/missing.png", "", 404, "", "text/html"},
      {"/dir.x", "", 404, "", "text/html"},
      // Nothing outside the web root, whatever the path or the language says.
      {"/../outside.html", "", 400, "", "text/html"},
      {"/en/../../outside.html", "", 400, "", "text/html"},
      {"/%2e%2e/outside.html", "", 400, "", "text/html"},
      {"/x%2F..%2F..%2Foutside.html", "", 400, "", "text/html"},
      {"/index.html", "../..", 200, "EN", "text/html"},
      {"/index.html", "../../outside.html,en", 200, "EN", "text/html"},
      {"/index.html", "de/../..", 200, "EN", "text/html"},
      {"/link.html", "en", 404, "", "text/html"},  // a link leading out of the root
      {"/pipe.html", "en", 404, "", "text/html"},  // not a file: never opened for reading
      {"/%00.html", "", 400, "", "text/html"},
      {"/a%0a.html", "", 400, "", "text/html"},
      {"/a%4", "", 400, "", "text/html"},
      {"/a%zz.html", "", 400, "", "text/html"},
  };
  for (const auto& c : cases) {
    const webtest::Reply reply =
        Get(c.target, c.accept_language.empty() ? "" : "Accept-Language: " + c.accept_language + "\r\n");
    SCOPED_TRACE(c.target + " / " + c.accept_language);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.type, reply.content_type);
    if (c.status == 200) {
      EXPECT_EQ(c.body, reply.body);
    }
    EXPECT_EQ(std::string::npos, reply.body.find("SECRET"));
  }
  // Undecodable targets never reach the delegate; files that pass decoding do, as "defaultPage".
  std::vector<Call> calls = m_recorder.Take();
  for (const Call& call : calls) EXPECT_EQ("defaultPage", call.handler);
  EXPECT_EQ(sizeof(cases) / sizeof(cases[0]) - 4, calls.size());
}

TEST_F(WebServerTest, ActionsReachTheDelegate) {
  Start();
  struct {
    std::string target;
    std::string handler;
  } names[] = {
      {"/queryStatus", "queryStatus"}, {"/queryStatus/", "queryStatus"}, {"/queryStatus;x", "queryStatus"},
      {"/queryStatus?x=1", "queryStatus"}, {"//x", ""}, {"/a%2Fb", "a"},
  };
  for (const auto& n : names) {
    const webtest::Reply reply = Get(n.target);
    EXPECT_EQ(200, reply.status) << n.target;
    EXPECT_EQ("application/json", reply.content_type) << n.target;
    EXPECT_EQ(n.handler.empty() ? "" : "{\"action\":\"" + n.handler + "\"}\n", reply.body) << n.target;
    std::vector<Call> calls = m_recorder.Take();
    ASSERT_EQ(1u, calls.size()) << n.target;
    EXPECT_EQ(n.handler, calls[0].handler) << n.target;
  }

  // Form fields: from the body of a POST or the query, decoded; never from other headers.
  struct {
    std::string body, username, password, captcha;
  } forms[] = {
      {"username=bob&password=p%26w+x&captcha=c1", "bob@gmail.com", "p&w x", "c1"},
      {"password=pw&username=ann%40example.com", "ann@example.com", "pw", ""},
      {"username=%40x&password=", "@x@gmail.com", "", ""},
      {"", "@gmail.com", "", ""},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(200, Post("/enableGCP", f.body, origin()).status);
    std::vector<Call> calls = m_recorder.Take();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("enableGCP", calls[0].handler);
    EXPECT_EQ(f.username, calls[0].params.at("username"));
    EXPECT_EQ(f.password, calls[0].params.at("password"));
    EXPECT_EQ(f.captcha, calls[0].params.at("captcha"));
  }
  Get("/queryStatus?password=q%2B1", "Cookie: username=evil; password=x\r\n");
  std::vector<Call> calls = m_recorder.Take();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("q+1", calls[0].params.at("password"));
  EXPECT_EQ("@gmail.com", calls[0].params.at("username"));
}

TEST_F(WebServerTest, NeverEchoesOrLogsTheRequest) {
  Start();
  test_support::LogCapture log(base::trace);
  testing::internal::CaptureStdout();
  Post("/enableGCP?password=Query-s3cret", "username=u&password=Body-s3cret", origin());
  Get("/index.html?password=Query-s3cret");
  EXPECT_EQ(2u, m_recorder.Take().size());
  const std::string out = testing::internal::GetCapturedStdout() + log.Text();
  EXPECT_EQ(std::string::npos, out.find("s3cret")) << out;
}

TEST_F(WebServerTest, HostAndOriginChecks) {
  Start();
  const std::string own = "127.0.0.1:" + std::to_string(port());
  const std::string other_port = "127.0.0.1:" + std::to_string(port() == 65535 ? 1 : port() + 1);
  struct {
    std::string name, request;
    int status;
    bool reaches_delegate;
  } cases[] = {
      {"own host", "GET /queryStatus HTTP/1.0\r\nHost: " + own + "\r\n\r\n", 200, true},
      {"localhost", "GET /queryStatus HTTP/1.0\r\nHost: localhost:" + std::to_string(port()) + "\r\n\r\n",
       200, true},
      {"no host", "GET /queryStatus HTTP/1.0\r\n\r\n", 403, false},
      {"two hosts", "GET /queryStatus HTTP/1.0\r\nHost: " + own + "\r\nhost: " + own + "\r\n\r\n", 400,
       false},
      {"foreign host", "GET /index.html HTTP/1.0\r\nHost: evil.example:" + std::to_string(port()) +
                           "\r\n\r\n", 403, false},
      {"other port", "GET /queryStatus HTTP/1.0\r\nHost: " + other_port + "\r\n\r\n", 403, false},
      {"enable by GET", "GET /enableGCP?username=a&password=b HTTP/1.0\r\nHost: " + own + "\r\n\r\n", 405,
       false},
      {"disable by GET", "GET /disableGCP HTTP/1.0\r\nHost: " + own + "\r\n\r\n", 405, false},
      {"dialog by GET", "GET /displaygetmailaddressdialog HTTP/1.0\r\nHost: " + own + "\r\n\r\n", 405,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, Exchange(port(), c.request).status) << c.name;
    EXPECT_EQ(c.reaches_delegate ? 1u : 0u, m_recorder.Take().size()) << c.name;
  }
  // The IPv6 loopback's own spelling, and root over an IPv4-mapped address (a dual-stack client).
  EXPECT_EQ(200, Exchange(port(), "GET /queryStatus HTTP/1.0\r\nHost: [::1]:" + std::to_string(port()) +
                                      "\r\n\r\n").status);
  EXPECT_EQ(200, Exchange(port(), "GET /queryStatus HTTP/1.0\r\nHost: " + own + "\r\n\r\n", "::ffff:127.0.0.1")
                     .status);
  EXPECT_EQ(2u, m_recorder.Take().size());

  struct {
    std::string name, headers;
    int status;
  } posts[] = {
      {"same origin", "Origin: http://" + own + "\r\n", 200},
      {"localhost origin", "Origin: http://localhost:" + std::to_string(port()) + "\r\n", 200},
      {"referer only", "Referer: http://" + own + "/en/index.html\r\n", 200},
      {"foreign origin", "Origin: http://evil.example\r\n", 403},
      {"null origin", "Origin: null\r\n", 403},
      {"origin on another port", "Origin: http://" + other_port + "\r\n", 403},
      {"look-alike referer", "Referer: http://" + own + ".evil.example/\r\n", 403},
      {"foreign origin, own referer", "Origin: http://evil.example\r\nReferer: http://" + own + "/\r\n", 403},
      {"neither", "", 403},
  };
  for (const char* action : {"/enableGCP", "/disableGCP", "/displaygetmailaddressdialog"}) {
    for (const auto& p : posts) {
      EXPECT_EQ(p.status, Post(action, "username=a&password=b", p.headers).status) << action << p.name;
      EXPECT_EQ(p.status == 200 ? 1u : 0u, m_recorder.Take().size()) << action << p.name;
    }
  }
}

// Another local user can send any header it likes: only the kernel's word on who is at the other end
// counts. A user who is not a print administrator is refused before anything runs, learns who may
// use the page and nothing else; a member of an administrators' group is served.
TEST_F(WebServerTest, OnlyPrintAdministratorsAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to send requests as the user daemon";
  const uid_t daemon_user = 1;
  const gid_t daemon_group = 1;
  server_options options;
  options.admins = print_admins({"lpadmin"});
  Start(options);
  const std::string own = "Host: " + host() + "\r\n" + origin();
  const std::string form = "username=mallory%40example.com&password=x";
  const std::string post_head = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form;
  struct {
    std::string request, type;
  } cases[] = {
      {"POST /disableGCP HTTP/1.1\r\n" + own + post_head, "application/json"},
      {"POST /enableGCP HTTP/1.1\r\n" + own + post_head, "application/json"},
      {"GET /queryStatus HTTP/1.0\r\n" + own + "\r\n", "application/json"},
      {"GET /getquenmailaddress HTTP/1.0\r\n" + own + "\r\n", "application/json"},
      {"GET /index.html HTTP/1.0\r\n" + own + "\r\n", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const webtest::Reply refused = webtest::ExchangeAs(daemon_user, daemon_group, port(), c.request);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.content_type, c.type);
    EXPECT_NE(refused.body.find("the host's print administrators may use this connector: root"),
              std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("lpadmin"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("Ask an administrator to add you to one of these groups, or open the page as root."),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(refused.body.find("action"), std::string::npos) << refused.body;
    EXPECT_TRUE(m_recorder.Take().empty());
    // Root is served as before.
    EXPECT_EQ(Exchange(port(), c.request).status, 200);
    EXPECT_EQ(m_recorder.Take().size(), 1u);
  }

  m_server->stop();
  m_thread.join();
  m_server.reset();
  options.admins = print_admins({"lpadmin", "daemon"});
  Start(options);
  const std::string status = "GET /queryStatus HTTP/1.0\r\nHost: " + host() + "\r\n\r\n";
  const webtest::Reply member = webtest::ExchangeAs(daemon_user, daemon_group, port(), status);
  EXPECT_EQ(member.status, 200);
  EXPECT_EQ(member.body, "{\"action\":\"queryStatus\"}\n");
}

// Anyone on the host can send requests that are refused: a flood of them, of every kind, costs the
// log its first line (naming the user) and nothing more within the interval.
TEST_F(WebServerTest, RefusalsAreLoggedInABoundedWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to send requests as the user daemon";
  server_options options;
  options.admins = print_admins({"lpadmin"});
  Start(options);
  test_support::LogCapture log(base::info);
  // Each kind has its bound: a flood of one kind first never hides the first refusal of another.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Exchange(port(), "GET / HTTP/1.0\r\nHost: evil.example:" + std::to_string(port()) + "\r\n\r\n").status,
              403);
  }
  const std::string status = "GET /queryStatus HTTP/1.0\r\nHost: " + host() + "\r\n\r\n";
  EXPECT_EQ(webtest::ExchangeAs(1, 1, port(), status, 500).status, 403);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Post("/disableGCP", "", "Origin: http://evil.example\r\n").status, 403);
  }
  EXPECT_TRUE(m_recorder.Take().empty());
  const std::string text = log.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text.substr(0, 2000);
  for (const char* first : {"refused a request for another host",
                            "refused a request of the user daemon (uid 1): not a print administrator",
                            "refused disableGCP from another origin"}) {
    EXPECT_NE(text.find(first), std::string::npos) << first << "\n" << text.substr(0, 2000);
  }
}

// The first warning of an interval is written, the rest counted; the count comes with the next one.
TEST(SummaryLog, FirstLineThenACountPerInterval) {
  summary_log::clock::time_point now{};
  summary_log refusals("refused requests", std::chrono::minutes(1), [&now]() { return now; });
  test_support::LogCapture log(base::info);
  for (int i = 0; i < 1000; ++i) refusals.warning("refused " + std::to_string(i));
  now += std::chrono::seconds(59);
  refusals.warning("refused late");
  now += std::chrono::seconds(1);
  refusals.warning("refused next");
  const std::string text = log.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  const std::size_t first = text.find("refused 0\n");
  const std::size_t count = text.find("1000 more refused requests since the last one written\n");
  const std::size_t next = text.find("refused next\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(count, std::string::npos) << text;
  EXPECT_NE(next, std::string::npos) << text;
  EXPECT_LT(first, count);
  EXPECT_LT(count, next);
}

TEST_F(WebServerTest, LimitsAndFailures) {
  server_options options;
  options.limits.max_header_bytes = 1024;
  options.limits.max_body_bytes = 256;
  options.limits.head_timeout = std::chrono::milliseconds(200);
  options.limits.timeout = std::chrono::milliseconds(400);
  options.max_connections = 2;
  Start(options);

  EXPECT_EQ(431, Get("/queryStatus", "X-Big: " + std::string(2000, 'a') + "\r\n").status);
  EXPECT_EQ(413, Post("/enableGCP", std::string(300, 'a'), origin()).status);
  EXPECT_EQ(400, Exchange(port(), "GET / http/1.0\r\n\r\n").status);

  // An exception out of the delegate answers 500; the server goes on.
  EXPECT_EQ(500, Get("/boom").status);
  EXPECT_EQ(200, Get("/queryStatus").status);
  m_recorder.Take();

  // A client that stalls in the head, or in the body, is cut off with no reply.
  EXPECT_EQ("", Exchange(port(), "GET /queryStatus HTTP/1.0\r\nHost: ").raw);
  EXPECT_EQ("", Exchange(port(), "POST /enableGCP HTTP/1.0\r\nHost: " + host() +
                                     "\r\nContent-Length: 9\r\n\r\nabc").raw);
  EXPECT_TRUE(m_recorder.Take().empty());
}

// At the cap, a new client takes the place of the oldest one that is still waiting to send.
TEST_F(WebServerTest, ConnectionCapEvictsTheOldestIdleClient) {
  server_options options;
  options.max_connections = 2;
  Start(options);
  webtest::IdleClients idle(port(), 2);
  EXPECT_EQ(200, Get("/queryStatus").status);
  EXPECT_TRUE(idle.Closed(0));
  EXPECT_TRUE(idle.Waiting(1));
}

// A thousand idle or slow local clients neither lock the user out nor make the server hold a
// descriptor for each.
TEST_F(WebServerTest, ServesUnderAThousandIdleClients) {
  Start();
  const std::size_t before = webtest::OpenDescriptors(::getpid());
  const int clients = 1000;
  webtest::IdleClients idle(port(), clients);
  const webtest::Reply reply = Get("/queryStatus");
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("{\"action\":\"queryStatus\"}\n", reply.body);
  // The clients' own descriptors, at most the cap on the server's side, and a few for the clients'
  // I/O services.
  EXPECT_LE(webtest::OpenDescriptors(::getpid()),
            before + clients + server_options().max_connections + 16);
  EXPECT_TRUE(idle.Closed(0));
}

TEST_F(WebServerTest, EveryAnswerForbidsFramingAndSniffing) {
  server_options options;
  options.limits.max_header_bytes = 1024;
  options.limits.max_body_bytes = 16;
  Start(options);
  const std::string own = "Host: " + host() + "\r\n";
  const struct {
    std::string name, request;
    int status;
  } cases[] = {
      {"file", "GET /style.css HTTP/1.0\r\n" + own + "\r\n", 200},
      {"page", "GET / HTTP/1.0\r\n" + own + "\r\n", 200},
      {"action", "GET /queryStatus HTTP/1.0\r\n" + own + "\r\n", 200},
      {"missing file", "GET /missing.png HTTP/1.0\r\n" + own + "\r\n", 404},
      {"malformed", "GET / http/1.0\r\n\r\n", 400},
      {"foreign host", "GET / HTTP/1.0\r\nHost: evil.example\r\n\r\n", 403},
      {"action by GET", "GET /disableGCP HTTP/1.0\r\n" + own + "\r\n", 405},
      {"body too large", "POST /x HTTP/1.0\r\n" + own + "Content-Length: 17\r\n\r\n", 413},
      {"head too large", "GET / HTTP/1.0\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"failing action", "GET /boom HTTP/1.0\r\n" + own + "\r\n", 500},
  };
  for (const auto& c : cases) {
    const webtest::Reply reply = Exchange(port(), c.request);
    EXPECT_EQ(c.status, reply.status) << c.name;
    EXPECT_EQ("", webtest::MissingSecurityHeaders(reply)) << c.name;
  }
}

// An action that may block runs on the action thread: pages and other actions are answered while it
// waits, and its own answer still comes back to its client.
class BlockingActions : public WebServerTest {
 protected:
  void Start(std::size_t max_queued, std::size_t max_connections = server_options().max_connections) {
    server_options options;
    options.may_block = [](const std::string& handler) { return handler == "slow"; };
    options.max_queued_actions = max_queued;
    options.max_connections = max_connections;
    m_server.reset(new server("127.0.0.1", "0", root(),
                              [this](const std::string& handler, const request_handler::Params& params,
                                     request_handler::Params& results) {
                                if (handler == "slow") {
                                  m_entered.set_value();
                                  m_release.wait();
                                }
                                m_recorder(handler, params, results);
                              },
                              options));
    m_thread = std::thread([this]() { m_server->run(); });
  }
  std::future<webtest::Reply> GetLater(const std::string& target) {
    return std::async(std::launch::async, [this, target]() { return Get(target); });
  }

  std::promise<void> m_entered;
  std::promise<void> m_go;
  std::shared_future<void> m_release = m_go.get_future().share();
};

TEST_F(BlockingActions, RunOffTheServersThread) {
  Start(1);
  std::future<webtest::Reply> slow = GetLater("/slow");
  m_entered.get_future().wait();
  EXPECT_EQ(200, Get("/queryStatus").status);
  EXPECT_EQ("DE", Get("/").body);
  EXPECT_EQ(std::future_status::timeout, slow.wait_for(std::chrono::milliseconds(0)));
  m_go.set_value();
  EXPECT_EQ("{\"action\":\"slow\"}\n", slow.get().body);
}

// A client waiting for its action's answer is never evicted: at the cap with no idle connection, the
// new one is closed instead.
TEST_F(BlockingActions, BusyConnectionsAreNotEvicted) {
  Start(1, 1);
  std::future<webtest::Reply> slow = GetLater("/slow");
  m_entered.get_future().wait();
  EXPECT_EQ("", Get("/queryStatus").raw);
  m_go.set_value();
  EXPECT_EQ("{\"action\":\"slow\"}\n", slow.get().body);
}

// A stop while an action runs waits for it; the stop may have cut it short, so its client hears
// that the server stops, as do later actions. As in the connector, the stop runs on the server's
// thread.
TEST_F(BlockingActions, StopWaitsForTheRunningAction) {
  Start(4);
  std::future<webtest::Reply> slow = GetLater("/slow");
  m_entered.get_future().wait();
  std::promise<void> stopped;
  boost::asio::post(m_server->io_service(), [this, &stopped]() {
    m_server->stop_actions();
    stopped.set_value();
  });
  std::future<void> stop_done = stopped.get_future();
  EXPECT_EQ(std::future_status::timeout, stop_done.wait_for(std::chrono::milliseconds(0)));
  m_go.set_value();
  stop_done.get();
  const webtest::Reply answer = slow.get();
  EXPECT_EQ(503, answer.status);
  EXPECT_EQ(request_handler::kStoppingAnswer, answer.body);
  EXPECT_EQ(request_handler::kStoppingAnswer, Get("/slow").body);
}

// The whole server stops while a client waits for its action: the client gets a whole answer
// saying so (never a closed connection or a cut answer), and run() returns after it.
TEST_F(BlockingActions, StopAnswersTheWaitingActionWhole) {
  Start(4);
  std::future<webtest::Reply> running = GetLater("/slow");
  m_entered.get_future().wait();
  m_server->stop();
  m_go.set_value();
  m_thread.join();
  const webtest::Reply answer = running.get();
  EXPECT_EQ(503, answer.status) << answer.raw;
  EXPECT_EQ(request_handler::kStoppingAnswer, answer.body) << answer.raw;
  EXPECT_EQ("application/json", answer.content_type) << answer.raw;
  m_server.reset();
}

TEST_F(WebServerTest, StopFromAnotherThreadClosesOpenConnections) {
  Start();
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port()));
  boost::asio::write(idle, boost::asio::buffer(std::string("GET / HTTP/1.0\r\n")));
  EXPECT_EQ(200, Get("/queryStatus").status);  // the idle connection has been accepted by now
  m_server->stop();
  m_thread.join();
  m_server.reset();
  char byte;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(boost::asio::error::eof, ec);
}

TEST(ActionRunner, QueueIsBoundedAndStopDropsWhatWaits) {
  boost::asio::io_context io;
  action_runner runner(io, 1);
  std::promise<void> entered;
  std::promise<void> go;
  std::vector<std::string> done;
  EXPECT_TRUE(runner.post(
      [&]() {
        entered.set_value();
        go.get_future().wait();
      },
      [&]() { done.push_back("first"); }));
  entered.get_future().wait();
  EXPECT_TRUE(runner.post([]() {}, [&]() { done.push_back("second"); }));
  EXPECT_FALSE(runner.post([]() {}, [&]() { done.push_back("third"); }));
  runner.close();
  std::future<void> stopped = std::async(std::launch::async, [&]() { runner.stop(); });
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(0)));
  go.set_value();
  stopped.get();
  EXPECT_FALSE(runner.post([]() {}, [&]() { done.push_back("late"); }));
  io.run();  // returns once the completions posted so far have run
  // The dropped action hears so at once, the running one once it returns.
  EXPECT_TRUE(runner.closed());
  EXPECT_EQ((std::vector<std::string>{"second", "first"}), done);
}

class Delegate : public WebServer::Delegate {
 public:
  void OnHandleRequest(const std::string& handler, const std::map<std::string, std::string>&,
                       std::map<std::string, std::string>& results) override {
    results["content"] = "{\"handler\":\"" + handler + "\"}";
  }
};

TEST(WebServerFacade, RunsServesAndStops) {
  TempFolder dir("skyweb");
  WriteFile(dir / "en/index.html", "EN");
  Delegate delegate;
  WebServer web;
  web.SetPort("0");
  web.SetWebRoot(dir.path().string());
  std::promise<unsigned short> listening;
  web.SetOnListening([&](boost::asio::io_context&, unsigned short port) { listening.set_value(port); });
  std::future<bool> ran = std::async(std::launch::async, [&]() { return web.RunWebServer(&delegate); });
  const unsigned short port = listening.get_future().get();
  const std::string request = "GET /queryConfig HTTP/1.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  EXPECT_EQ("{\"handler\":\"queryConfig\"}", Exchange(port, request).body);

  // A second server on the same port fails and says so.
  WebServer second;
  second.SetPort(std::to_string(port));
  second.SetWebRoot(dir.path().string());
  second.SetPortSetting("config.webui.port in /etc/skyrelay/config.xml");
  EXPECT_FALSE(second.RunWebServer(&delegate));
  EXPECT_EQ(second.GetLastError(), "the web user interface cannot listen on 127.0.0.1:" + std::to_string(port) +
                                       " (config.webui.port in /etc/skyrelay/config.xml): Address already in use; stop "
                                     "the program that holds the port (ss -ltnp shows it) or set another port there");

  EXPECT_TRUE(web.StopWebServer());
  EXPECT_TRUE(ran.get());
}

// Another local user must not answer at any address the page is given for ("localhost" may be
// either loopback address): the connector holds both, and will not start while someone else holds
// either.
TEST(WebServerFacade, HoldsBothLoopbackAddresses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as the user nobody";
  const bool ipv6 = webtest::HasIpv6Loopback();
  if (!ipv6) std::printf("no IPv6 loopback on this host: only 127.0.0.1 is held\n");
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  TempFolder dir("skyweb");
  WriteFile(dir / "en/index.html", "EN");
  Delegate delegate;

  // After the start: no other user can listen on the port, on either address or the wildcards.
  unsigned short port = 0;
  {
    WebServer web;
    web.SetPort("0");
    web.SetWebRoot(dir.path().string());
    std::promise<unsigned short> listening;
    web.SetOnListening([&](boost::asio::io_context&, unsigned short p) { listening.set_value(p); });
    std::future<bool> ran = std::async(std::launch::async, [&]() { return web.RunWebServer(&delegate); });
    port = listening.get_future().get();
    std::vector<std::string> addresses{"127.0.0.1", "0.0.0.0"};
    if (ipv6) addresses.insert(addresses.end(), {"::1", "::"});
    for (const std::string& address : addresses) {
      webtest::HeldPort other(nobody, nogroup, address, port);
      EXPECT_EQ(other.error(), EADDRINUSE) << address;
    }
    if (ipv6) {
      const webtest::Reply reply =
          Exchange(port, "GET /queryStatus HTTP/1.0\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n", "::1");
      EXPECT_EQ(reply.body, "{\"handler\":\"queryStatus\"}");
    }
    EXPECT_TRUE(web.StopWebServer());
    EXPECT_TRUE(ran.get());
  }
  if (!ipv6) return;

  // Before the start: the start ends with the address, the setting and the kernel's reason.
  webtest::HeldPort other(nobody, nogroup, "::1", port);
  ASSERT_EQ(other.error(), 0);
  WebServer late;
  late.SetPort(std::to_string(port));
  late.SetPortSetting("config.webui.port in /etc/skyrelay/config.xml");
  late.SetWebRoot(dir.path().string());
  EXPECT_FALSE(late.RunWebServer(&delegate));
  EXPECT_EQ(late.GetLastError(), "the web user interface cannot listen on [::1]:" + std::to_string(port) +
                                     " (config.webui.port in /etc/skyrelay/config.xml): Address already in use; stop "
                                     "the program that holds the port (ss -ltnp shows it) or set another port there");
  // Nothing is left listening on 127.0.0.1 either.
  webtest::HeldPort free_again(nobody, nogroup, "127.0.0.1", port);
  EXPECT_EQ(free_again.error(), 0);
}

namespace {

bool SetLoopbackIpv6(bool on) {
  const int fd = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY);
  if (fd < 0) return false;
  const bool written = ::write(fd, on ? "0" : "1", 1) == 1;
  return ::close(fd) == 0 && written;
}

// Whether something accepts connections at [::1]:port now.
bool Ipv6LoopbackAnswers(unsigned short port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

}  // namespace

// Where the host has no IPv6 loopback yet (IPv6 off on lo), the page holds [::1] at its port from the
// start all the same: another local user cannot take it there (binding a missing address needs no
// privilege) and answer browsers sent to localhost once the address comes; then the page answers there.
TEST(WebServerFacade, HoldsTheIpv6LoopbackBeforeItExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a network namespace of its own";
  // A child in a network namespace of its own whose loopback has IPv6 turned off.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(10);
    if (!SetLoopbackIpv6(false)) ::_exit(11);
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (sock < 0 || ::ioctl(sock, SIOCGIFFLAGS, &lo) != 0) ::_exit(12);
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(sock, SIOCSIFFLAGS, &lo) != 0) ::_exit(13);
    if (webtest::HasIpv6Loopback()) ::_exit(13);
    try {
      TempFolder dir("skyweb");
      Recorder recorder;
      server web(server::loopback_addresses(), "0", dir.path().string(), std::ref(recorder));
      const auto held = web.endpoints();
      if (held.size() != 2 || held[1].address().to_string() != "::1" || held[1].port() != web.port()) ::_exit(14);
      {
        webtest::HeldPort other(65534, 65534, "::1", web.port());
        if (other.error() != EADDRINUSE) ::_exit(16);
      }
      std::thread running([&web]() { web.run(); });
      const bool turned_on = SetLoopbackIpv6(true);
      // The address takes a moment to come up (duplicate address detection does not run on lo).
      webtest::Reply reply;
      for (int i = 0; turned_on && reply.status == 0 && i < 3000; ++i) {
        if (Ipv6LoopbackAnswers(web.port())) {
          reply = Exchange(web.port(),
                           "GET /queryStatus HTTP/1.0\r\nHost: [::1]:" + std::to_string(web.port()) + "\r\n\r\n", "::1");
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      web.stop();
      running.join();
      if (!turned_on) ::_exit(17);
      if (reply.body.find("\"action\":\"queryStatus\"") == std::string::npos) ::_exit(18);
    } catch (const std::exception&) {
      ::_exit(15);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "14: [::1] not held at the start, 16: another user could take [::1] at the "
                                       "page's port, 18: the page did not answer at [::1] once it came";
}

TEST(WebServerFacade, RefusesToStartWithoutWebRootAndHonoursEarlyStop) {
  Delegate delegate;
  WebServer missing;
  missing.SetPort("0");
  missing.SetWebRoot("/nonexistent/webroot");
  EXPECT_FALSE(missing.RunWebServer(&delegate));

  TempFolder dir("skyweb");
  WebServer early;
  early.SetPort("0");
  early.SetWebRoot(dir.path().string());
  EXPECT_TRUE(early.StopWebServer());
  EXPECT_TRUE(early.RunWebServer(&delegate));  // returns at once
}

// The pages the build puts beside the binary are served, in the user's language or else English.
TEST(WebRoot, ShipsTheUserInterface) {
  const char* binary_dir = std::getenv("SKYRELAY_BINARY_DIR");
  ASSERT_NE(nullptr, binary_dir);
  Recorder recorder;
  server web("127.0.0.1", "0", std::string(binary_dir) + "/bin/webroot", std::ref(recorder));
  std::thread thread([&web]() { web.run(); });
  const std::string host = "Host: localhost:" + std::to_string(web.port()) + "\r\n";
  struct {
    std::string target, language, type, contains;
  } cases[] = {
      {"/", "en-US,en;q=0.9", "text/html", "signin-form"},
      {"/index.html", "de-DE,de;q=0.9", "text/html", "lang=\"de\""},
      {"/status.html", "fr", "text/html", "lang=\"en\""},
      {"/app.js", "", "text/javascript", "enableGCP"},
      {"/style.css", "", "text/css", "body"},
  };
  for (const auto& c : cases) {
    const webtest::Reply reply = Exchange(
        web.port(), "GET " + c.target + " HTTP/1.1\r\n" + host +
                        (c.language.empty() ? "" : "Accept-Language: " + c.language + "\r\n") + "\r\n");
    EXPECT_EQ(200, reply.status) << c.target;
    EXPECT_EQ(c.type, reply.content_type) << c.target;
    EXPECT_NE(std::string::npos, reply.body.find(c.contains)) << c.target;
  }
  web.stop();
  thread.join();
}

// A request sent to another host name (a foreign name, the address without its port, a name with a
// trailing dot) is told, in the page's language, at which addresses the page is served.
TEST(WebRoot, AnotherHostIsToldTheAddressesInThePagesLanguage) {
  const char* binary_dir = std::getenv("SKYRELAY_BINARY_DIR");
  ASSERT_NE(nullptr, binary_dir);
  Recorder recorder;
  server web("127.0.0.1", "0", std::string(binary_dir) + "/bin/webroot", std::ref(recorder));
  std::thread thread([&web]() { web.run(); });
  const std::string port = std::to_string(web.port());
  const std::string addresses =
      "<strong>http://localhost:" + port + "/, http://127.0.0.1:" + port + "/, http://[::1]:" + port + "/</strong>";
  struct {
    std::string host, language, contains;
  } cases[] = {
      {"evil.example:" + port, "de-DE,de;q=0.9", "Öffnen Sie eine dieser Adressen"},
      {"127.0.0.1", "en-US", "Open one of these addresses"},
      {"localhost.:" + port, "fr", "Open one of these addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const webtest::Reply reply = Exchange(
        web.port(), "GET /queryStatus HTTP/1.1\r\nHost: " + c.host + "\r\nAccept-Language: " + c.language + "\r\n\r\n");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(addresses), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(recorder.Take().empty());
  web.stop();
  thread.join();
}

// Someone who may not use the page is told, in the page's language, who may and what to do.
TEST(WebRoot, TheRefusalPageSaysWhatToDoInThePagesLanguage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to send requests as the user daemon";
  const char* binary_dir = std::getenv("SKYRELAY_BINARY_DIR");
  ASSERT_NE(nullptr, binary_dir);
  server_options options;
  options.admins = print_admins({"lpadmin", "no-such-group"});
  Recorder recorder;
  server web("127.0.0.1", "0", std::string(binary_dir) + "/bin/webroot", std::ref(recorder), options);
  std::thread thread([&web]() { web.run(); });
  struct {
    std::string language, contains;
  } cases[] = {
      {"de-DE,de;q=0.9", "bitten Sie einen Administrator dieses Computers, Ihr Konto in eine dieser\n  Gruppen"},
      {"en-US", "ask an administrator of this computer to add your account to one of these groups"},
      {"fr", "ask an administrator of this computer to add your account to one of these groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const webtest::Reply reply = webtest::ExchangeAs(
        1, 1, web.port(),
        "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(web.port()) + "\r\nAccept-Language: " + c.language +
            "\r\n\r\n");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
    // The groups that exist, and no mark left.
    EXPECT_NE(reply.body.find("<strong>lpadmin</strong>"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("<!--"), std::string::npos) << reply.body;
  }
  web.stop();
  thread.join();
}

}  // namespace
}  // namespace server
}  // namespace http

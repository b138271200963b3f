// The whole connector: the skyrelay binary against devcloud and a private CUPS server.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/FullDisk.h"
#include "base/LogCapture.h"
#include "base/TestHttpServer.h"
#include "e2e/Connector.h"
#include "web/WebTestSupport.h"
#include "printing/support/PdfFixtures.h"
#include "printing/support/PrivateCups.h"
#include "support/DatabaseHolder.h"

namespace {

using std::chrono::seconds;
using e2e::ConnectorHome;
using e2e::ConnectorProcess;
using e2e::Http;
using testsupport::DevCloud;

std::string UrlEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The cloud printer of a local queue, once registered.
Json::Value CloudPrinter(const DevCloud& cloud, const std::string& proxy_id, const std::string& name) {
  for (const Json::Value& printer : cloud.ListPrinters()) {
    if (printer["proxy"].asString() == proxy_id && printer["name"].asString() == name) return printer;
  }
  return Json::Value();
}

class ConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    problem = e2e::MachineProblem(true);
    if (!problem.empty()) return;
    cups = new testsupport::PrivateCups();
    cloud = new DevCloud();
  }
  static void TearDownTestSuite() {
    delete cloud;
    delete cups;
  }
  void SetUp() override {
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  // The sign-in form of devcloud's account.
  static std::string SignInForm() {
    return "username=" + UrlEncode(cloud->user()) + "&password=" + UrlEncode(cloud->password());
  }
  // Signs the connector of home in and waits until it is subscribed and has registered its two
  // qualifying queues. Its proxy id, or empty (the reason added to the test) when that fails.
  static std::string SignInAndRegister(ConnectorHome& home) {
    const std::string proxy_id = Http(home.web_port(), "GET", "/queryConfig").Json()["ProxyId"].asString();
    const size_t known = cloud->ListPrinters().size();  // other connectors' printers
    const std::string answer = Http(home.web_port(), "POST", "/enableGCP", SignInForm()).body;
    if (answer != "{\"GCPEnabled\":true}\n") {
      ADD_FAILURE() << "sign-in answered " << answer;
      return std::string();
    }
    if (!cloud->WaitForXmppSubscription(proxy_id, seconds(30)) || !cloud->WaitForPrinters(known + 2, seconds(30))) {
      ADD_FAILURE() << "not subscribed, or the queues were not registered\n" << home.Log();
      return std::string();
    }
    return proxy_id;
  }
  // Waits until connector serves, signs it in and answers the cloud id of its printer for queue; empty
  // (the reason added to the test) when that fails.
  static std::string SignedInPrinter(ConnectorHome& home, ConnectorProcess& connector, const std::string& queue) {
    return SignedInPrinters(home, connector, {queue}).front();
  }
  // The same for several queues: their printers' ids in the same order.
  static std::vector<std::string> SignedInPrinters(ConnectorHome& home, ConnectorProcess& connector,
                                                   const std::vector<std::string>& queues) {
    std::vector<std::string> ids(queues.size());
    if (!connector.WaitUntilServing(seconds(30))) {
      ADD_FAILURE() << "not serving\n" << home.Log();
      return ids;
    }
    const std::string proxy_id = SignInAndRegister(home);
    for (size_t i = 0; i < queues.size() && !proxy_id.empty(); ++i) {
      ids[i] = CloudPrinter(*cloud, proxy_id, queues[i])["id"].asString();
      if (ids[i].empty()) ADD_FAILURE() << "no printer for " << queues[i] << "\n" << home.Log();
    }
    return ids;
  }
  // The next request whose path starts with path gets its answer only long after any test.
  static void Stall(const std::string& path) {
    Json::Value fault;
    fault["path"] = path;
    fault["delay_ms"] = 100000;
    fault["count"] = 1;
    cloud->InjectFault(fault);
  }

  static std::string problem;
  static testsupport::PrivateCups* cups;
  static DevCloud* cloud;
};

std::string ConnectorTest::problem;
testsupport::PrivateCups* ConnectorTest::cups = nullptr;
DevCloud* ConnectorTest::cloud = nullptr;

TEST_F(ConnectorTest, SignInPrintsACloudJobAndStopsOnSigterm) {
  ConnectorHome home(*cloud, e2e::FreePort());
  const unsigned short port = home.web_port();
  std::string proxy_id;
  std::string job_id;
  {
    // USER empty, as under a bare su or a service: the log writes it as it is, empty.
    ConnectorProcess connector(home, {"-t"}, {{"USER", ""}});
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
    EXPECT_EQ(Http(port, "GET", "/queryStatus").body, "{\"GCP\":false,\"QUEN\":false}\n");
    proxy_id = Http(port, "GET", "/queryConfig").Json()["ProxyId"].asString();
    ASSERT_FALSE(proxy_id.empty());

    // The state-changing action is refused to another origin and to GET.
    const std::string form = SignInForm();
    EXPECT_EQ(Http(port, "POST", "/enableGCP", form, false).status, 403);
    EXPECT_EQ(Http(port, "GET", "/enableGCP?" + form).status, 405);

    const e2e::HttpAnswer signed_in = Http(port, "POST", "/enableGCP", form);
    ASSERT_EQ(signed_in.body, "{\"GCPEnabled\":true}\n");

    // The qualifying queues are registered with this connector's proxy id.
    ASSERT_TRUE(cloud->WaitForPrinters(2, seconds(30))) << home.Log();
    ASSERT_TRUE(cloud->WaitForXmppSubscription(proxy_id, seconds(30))) << home.Log();
    EXPECT_FALSE(CloudPrinter(*cloud, proxy_id, "Tavex_AiO_700").isNull());
    EXPECT_TRUE(CloudPrinter(*cloud, proxy_id, "Acme_Laser").isNull());

    // A job queued on the cloud arrives by push, is printed with the ticket's options and done.
    const std::string pdf_path = home.path("job.pdf");
    testsupport::WritePdf(pdf_path, "[0 0 595 842]");
    const std::string document = e2e::ReadText(pdf_path);
    Json::Value ticket;
    ticket["PageSize"] = "A4";
    ticket["ColorModel"] = "Gray";
    const std::string printer_id = CloudPrinter(*cloud, proxy_id, "Tavex_AiO_500")["id"].asString();
    const Json::Value job = cloud->QueueJob(printer_id, document, ticket);
    job_id = job["id"].asString();
    ASSERT_TRUE(cloud->WaitForJobStatus(job_id, "done", seconds(60))) << home.Log();
    // The cloud shows "done" a moment before the connector has its answer: the stop waits for that.
    for (int round = 0; home.Log().find("Job " + job_id + " of printer Tavex_AiO_500 ended at the cloud: done\n") ==
                        std::string::npos;
         ++round) {
      ASSERT_LT(round, 300) << home.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Json::Value status = Http(port, "GET", "/queryStatus").Json();
    EXPECT_TRUE(status["GCP"].asBool());
    EXPECT_EQ(status["username"].asString(), cloud->user());
    EXPECT_GE(status["PrintersCount"].asInt(), 2);
    const std::string out = cups->OutputDir("Tavex_AiO_500");
    std::string printed;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      if (entry.path().extension() == ".data") printed = entry.path().string();
    }
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(e2e::ReadText(printed), document);
    const std::string options = e2e::ReadText(printed.substr(0, printed.size() - 5) + ".options");
    EXPECT_NE(options.find("PageSize=A4"), std::string::npos) << options;
    EXPECT_NE(options.find("ColorModel=Gray"), std::string::npos) << options;

    // SIGTERM: the service goes down, the process says so and ends with 0.
    connector.Signal(SIGTERM);
    EXPECT_EQ(connector.NextNotification(seconds(30)), "STOPPING=1");
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
    // Test mode says where its web user interface is once it answers.
    EXPECT_EQ(connector.Stdout(), "web user interface: http://localhost:" + std::to_string(port) +
                                      "/\nreceive signal: 15\n");
  }
  const std::string log = home.Log();
  EXPECT_NE(log.find("Run as test under user profile. user=\n"), std::string::npos) << log;
  // A setting is named with the file that holds it.
  EXPECT_NE(log.find("(config.plugin_config_path in " + home.config_file() + ": No such file or directory)"),
            std::string::npos)
      << log;
  // The job's end at the cloud, at info; the backend's shutdown said once.
  const std::size_t ended = log.find("Job " + job_id + " of printer Tavex_AiO_500 ended at the cloud: done\n");
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_EQ(log.rfind("info [", ended), log.rfind('\n', ended - 1) + 1) << log;
  EXPECT_EQ(log.find("Proxy backend did shutdown"), log.rfind("Proxy backend did shutdown")) << log;
  EXPECT_NE(log.find("ProxyId: " + proxy_id), std::string::npos);
  EXPECT_NE(log.find("===========  Tavex Proxy Terminate  =========="), std::string::npos);
  // Neither the password nor a token reaches the log or standard output.
  EXPECT_EQ(log.find(cloud->password()), std::string::npos);
  const std::string preferences_file = home.path("config/tavex-cloud-print/preferences.xml");
  boost::property_tree::ptree preferences;
  boost::property_tree::read_xml(preferences_file, preferences);
  EXPECT_EQ(preferences.get<std::string>("preferences.authentication.userid", ""), cloud->user());
  const std::string print_token = preferences.get<std::string>("preferences.authentication.printtoken", "");
  const std::string xmpp_token = preferences.get<std::string>("preferences.authentication.xmpptoken", "");
  ASSERT_FALSE(print_token.empty());
  ASSERT_FALSE(xmpp_token.empty());
  EXPECT_EQ(log.find(print_token), std::string::npos);
  EXPECT_EQ(log.find(xmpp_token), std::string::npos);
  EXPECT_EQ(std::filesystem::status(preferences_file).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  // Started again, the stored sign-in enables the service without the user.
  {
    ConnectorProcess connector(home, {"-test"});
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
    // Subscribed means enabled: the status is set before the service's start-up can run.
    ASSERT_TRUE(cloud->WaitForXmppSubscription(proxy_id, seconds(30))) << home.Log();
    EXPECT_TRUE(Http(port, "GET", "/queryStatus").Json()["GCP"].asBool());
    EXPECT_EQ(Http(port, "POST", "/disableGCP").body, "{\"GCPDisabled\":true}\n");
    EXPECT_EQ(Http(port, "GET", "/queryStatus").body, "{\"GCP\":false,\"QUEN\":false}\n");
    connector.Signal(SIGTERM);
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
  }
  // Signed out: the tokens are gone from the preferences, the account name stays.
  boost::property_tree::ptree signed_out;
  boost::property_tree::read_xml(preferences_file, signed_out);
  EXPECT_EQ(signed_out.get<std::string>("preferences.authentication.userid", ""), cloud->user());
  EXPECT_EQ(signed_out.get<std::string>("preferences.authentication.printtoken", "x"), "");
  EXPECT_EQ(signed_out.get<std::string>("preferences.authentication.xmpptoken", "x"), "");
  // The sign-out said once that the backend shut down (and the stop after it, with no backend, not).
  const std::string both = home.Log();
  std::size_t shutdowns = 0;
  for (std::size_t at = both.find("Proxy backend did shutdown"); at != std::string::npos;
       at = both.find("Proxy backend did shutdown", at + 1)) {
    ++shutdowns;
  }
  EXPECT_EQ(shutdowns, 2u) << both;
}

// The push service refuses the sign-in once while the cloud print service takes the token: the user
// stays signed in, and a job arrives by polling.
TEST_F(ConnectorTest, PushSignInRefusedOnceKeepsTheUserSignedIn) {
  ConnectorHome home(*cloud, e2e::FreePort());
  const unsigned short port = home.web_port();
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  const std::string proxy_id = Http(port, "GET", "/queryConfig").Json()["ProxyId"].asString();
  const size_t known = cloud->ListPrinters().size();
  Json::Value fault;
  fault["path"] = "/xmpp/auth";
  fault["status"] = 401;
  cloud->InjectFault(fault);
  cloud->ClearRequests();
  ASSERT_EQ(Http(port, "POST", "/enableGCP", SignInForm()).body, "{\"GCPEnabled\":true}\n");
  ASSERT_TRUE(cloud->WaitForPrinters(known + 2, seconds(30))) << home.Log();
  // The refusal is put to the cloud print service, which lists the printers once more.
  ASSERT_TRUE(cloud->WaitForRequests("cloudprint", "/cloudprint/list", 2, seconds(30))) << home.Log();
  const std::string printer_id = CloudPrinter(*cloud, proxy_id, "Tavex_AiO_500")["id"].asString();
  testsupport::WritePdf(home.path("job.pdf"), "[0 0 595 842]");
  const Json::Value job = cloud->QueueJob(printer_id, e2e::ReadText(home.path("job.pdf")));
  EXPECT_TRUE(cloud->WaitForJobStatus(job["id"].asString(), "done", seconds(90))) << home.Log();
  const Json::Value status = Http(port, "GET", "/queryStatus").Json();
  EXPECT_TRUE(status["GCP"].asBool());
  EXPECT_EQ(status["username"].asString(), cloud->user());
  connector.Signal(SIGTERM);
  EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
}

// What a stop signal says on the way out, after the address that test mode announces.
void ExpectCleanStop(ConnectorProcess& connector, const ConnectorHome& home, int signal_number) {
  EXPECT_EQ(connector.Stdout(), "web user interface: http://localhost:" +
                                    std::to_string(home.web_port()) + "/\nreceive signal: " +
                                    std::to_string(signal_number) + "\n");
  EXPECT_NE(home.Log().find("===========  Tavex Proxy Terminate  =========="), std::string::npos);
}

// Sends the signal and answers the exit code once the process has ended (within limit); prints how
// long that took.
int StopWith(ConnectorProcess& connector, int signal_number, const char* state, seconds limit = seconds(30)) {
  const auto start = std::chrono::steady_clock::now();
  connector.Signal(signal_number);
  const int code = connector.WaitForExit(limit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << "stop on signal " << signal_number << " during " << state << ": " << took.count()
            << " ms" << std::endl;
  return code;
}

// A sign-in that the account service leaves hanging for far longer than the test: pages and
// status queries are answered meanwhile, and SIGTERM or SIGINT ends the process cleanly at once,
// after a whole answer to the waiting page.
TEST_F(ConnectorTest, StalledSignInBlocksNeitherPagesNorAStop) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ConnectorHome home(*cloud, e2e::FreePort());
    ConnectorProcess connector(home, {"-t"});
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
    cloud->ClearRequests();
    Stall("/accounts/ClientLogin");
    std::future<e2e::HttpAnswer> answer = std::async(std::launch::async, [&] {
      return Http(home.web_port(), "POST", "/enableGCP", SignInForm());
    });
    ASSERT_TRUE(cloud->WaitForRequests("signin", "/accounts/ClientLogin", 1, seconds(30)));
    EXPECT_EQ(Http(home.web_port(), "GET", "/").status, 200);
    EXPECT_EQ(Http(home.web_port(), "GET", "/queryStatus").body, "{\"GCP\":false,\"QUEN\":false}\n");
    EXPECT_EQ(answer.wait_for(seconds(0)), std::future_status::timeout);

    EXPECT_EQ(StopWith(connector, signal_number, "a stalled sign-in"), 0);
    ExpectCleanStop(connector, home, signal_number);
    // The page waiting for its sign-in gets a whole answer that says the connector stops.
    const e2e::HttpAnswer stopping = answer.get();
    EXPECT_EQ(stopping.status, 503);
    EXPECT_EQ(stopping.body, "{\"stopping\":true}\n");
  }
}

// A document download that the cloud leaves hanging: the stop does not wait for it.
TEST_F(ConnectorTest, StalledDownloadDoesNotHoldAStop) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ConnectorHome home(*cloud, e2e::FreePort());
    ConnectorProcess connector(home, {"-t"});
    const std::string printer_id = SignedInPrinter(home, connector, "Tavex_AiO_500");
    ASSERT_FALSE(printer_id.empty());

    cloud->ClearRequests();
    Stall("/cloudprint/download");
    const std::string pdf_path = home.path("job.pdf");
    testsupport::WritePdf(pdf_path, "[0 0 595 842]");
    cloud->QueueJob(printer_id, e2e::ReadText(pdf_path));
    ASSERT_TRUE(cloud->WaitForRequests("cloudprint", "/cloudprint/download", 1, seconds(30)))
        << home.Log();

    EXPECT_EQ(StopWith(connector, signal_number, "a stalled download"), 0);
    ExpectCleanStop(connector, home, signal_number);
    // A stop is no failure: the job stays queued at the cloud, and nothing says it failed.
    const std::string log = home.Log();
    EXPECT_EQ(log.find("Failed to download job"), std::string::npos) << log;
    EXPECT_EQ(log.find("aborted by an application callback"), std::string::npos) << log;
  }
}

// How often text occurs in log.
size_t Occurrences(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Waits until the connector's log holds text more often than count times; false after a minute.
bool WaitForLogLines(const ConnectorHome& home, const std::string& text, size_t count) {
  for (int round = 0; Occurrences(home.Log(), text) <= count; ++round) {
    if (round == 600) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Queues a PDF job on printer, its document read by devcloud from path; file_url, when given, is the
// URL the job list names for the document. Its id.
std::string QueuePdf(const DevCloud& cloud, const std::string& printer, const std::string& path,
                     const std::string& file_url = "") {
  Json::Value job(Json::objectValue);
  job["printer"] = printer;
  job["title"] = std::filesystem::path(path).filename().string();
  job["content_type"] = "application/pdf";
  job["document_path"] = path;
  job["ticket"] = Json::Value(Json::objectValue);
  if (!file_url.empty()) job["file_url"] = file_url;
  return cloud.QueueJob(job)["id"].asString();
}

// A print server that accepts connections but never answers (cupsd frozen) holds no stop: SIGTERM
// ends the connector within 10 s, with a job open in CUPS and another just pushed by the cloud.
TEST_F(ConnectorTest, FrozenPrintServerDoesNotHoldAStop) {
  ConnectorHome home(*cloud, e2e::FreePort());
  ConnectorProcess connector(home, {"-t"});
  const std::string printer_id = SignedInPrinter(home, connector, "Tavex_AiO_500");
  ASSERT_FALSE(printer_id.empty());
  ASSERT_EQ(0, cups->Tool({"cupsdisable", "Tavex_AiO_500"}));
  struct Thaw {
    pid_t pid;
    ~Thaw() {
      kill(pid, SIGCONT);
      cups->Tool({"cupsenable", "Tavex_AiO_500"});
    }
  } thaw{static_cast<pid_t>(std::stol(e2e::ReadText(cups->dir() + "/cupsd.pid")))};
  testsupport::WritePdf(home.path("job.pdf"), "[0 0 595 842]");
  const std::string held = cloud->QueueJob(printer_id, e2e::ReadText(home.path("job.pdf")))["id"].asString();
  ASSERT_TRUE(cloud->WaitForJobStatus(held, "in_progress", seconds(60))) << home.Log();

  ASSERT_EQ(0, kill(thaw.pid, SIGSTOP));
  // Another job is pushed meanwhile: the stop comes as the connector hears of it.
  const std::string notification = "Got printer job notification";
  const size_t heard = Occurrences(home.Log(), notification);
  cloud->QueueJob(printer_id, e2e::ReadText(home.path("job.pdf")));
  ASSERT_TRUE(WaitForLogLines(home, notification, heard)) << home.Log();
  EXPECT_EQ(StopWith(connector, SIGTERM, "a frozen print server", seconds(10)), 0) << home.Log();
  ExpectCleanStop(connector, home, SIGTERM);
}

// A relay between the connector and cupsd (Unix sockets) that passes what the connector sends at
// rate bytes a second, and the answers as they come: a transfer that keeps moving, slowly.
class SlowRelay {
 public:
  SlowRelay(const std::string& path, const std::string& server, size_t rate) : m_path(path), m_server(server), m_rate(rate) {
    m_listener = Listen(path);
    if (m_listener >= 0) m_accepter = std::thread([this] { Accept(); });
  }
  ~SlowRelay() {
    m_stop = true;
    if (m_accepter.joinable()) m_accepter.join();
    for (std::thread& pipe : m_pipes) pipe.join();
    if (m_listener >= 0) ::close(m_listener);
    ::unlink(m_path.c_str());
  }
  const std::string& path() const { return m_path; }
  bool ok() const { return m_listener >= 0; }
  // Bytes passed from the connector to cupsd so far.
  size_t Forwarded() const { return m_forwarded; }

 private:
  static sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return address;
  }
  static int Listen(const std::string& path) {
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address(path);
    // The connector runs as another user: anyone may connect.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0777) != 0 || ::listen(fd, 64) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  void Accept() {
    while (!m_stop) {
      pollfd ready{m_listener, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address = Address(m_server);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      m_pipes.emplace_back([this, client, server] { Pass(client, server); });
    }
  }
  // Both ways until either side closes; the connector's bytes in slices of rate / 64 every 1/64 s.
  void Pass(int client, int server) {
    const size_t slice = std::max<size_t>(1, m_rate / 64);
    std::vector<char> buffer(std::max<size_t>(slice, 65536));
    bool open = true;
    while (open && !m_stop) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[1].revents != 0) {
        const ssize_t got = ::read(server, buffer.data(), buffer.size());
        open = got > 0 && ::send(client, buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) == got;
      }
      if (open && fds[0].revents != 0) {
        const ssize_t got = ::read(client, buffer.data(), slice);
        open = got > 0 && ::send(server, buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) == got;
        if (open) m_forwarded += static_cast<size_t>(got);
        std::this_thread::sleep_for(std::chrono::microseconds(1000000 / 64));  // the rate
      }
    }
    ::close(client);
    ::close(server);
  }

  std::string m_path;
  std::string m_server;
  size_t m_rate;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_forwarded{0};
  std::thread m_accepter;
  std::vector<std::thread> m_pipes;
};

// A stop while a document goes to CUPS, slowly but without pause (a relay at 1 MB/s), ends within
// seconds: the connector does not wait for the transfer. The next start hands the job over again
// (straight to cupsd), and it is printed once.
TEST_F(ConnectorTest, StopDuringASlowTransferEndsWithinSecondsAndTheJobPrintsOnce) {
  ConnectorHome home(*cloud, e2e::FreePort());
  SlowRelay relay(cups->dir() + "/relay.sock", cups->server(), 1 << 20);
  ASSERT_TRUE(relay.ok());
  const std::string title = "slow transfer " + std::to_string(::getpid());
  // 20 MB: a page whose content is padding, which CUPS passes to the test backend as it is.
  testsupport::WritePdf(home.path("large.pdf"), "[0 0 595 842]", "", 1, 20u << 20);
  const std::string document = e2e::ReadText(home.path("large.pdf"));
  std::string job_id;
  {
    ConnectorProcess connector(home, {"-t"}, {{"CUPS_SERVER", relay.path()}});
    const std::string printer_id = SignedInPrinter(home, connector, "Tavex_AiO_500");
    ASSERT_FALSE(printer_id.empty());
    const size_t before = relay.Forwarded();
    job_id = cloud->QueueJob(printer_id, document, Json::Value(Json::objectValue), {}, "application/pdf", title)["id"]
                 .asString();
    for (int round = 0; relay.Forwarded() < before + (2u << 20); ++round) {
      ASSERT_LT(round, 1200) << home.Log();  // the document is on its way
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(StopWith(connector, SIGTERM, "a slow transfer", seconds(10)), 0) << home.Log();
    ExpectCleanStop(connector, home, SIGTERM);
  }
  EXPECT_EQ("queued", cloud->GetJob(job_id)["status"].asString());
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  EXPECT_TRUE(cloud->WaitForJobStatus(job_id, "done", seconds(90))) << home.Log();
  int printed = 0;
  for (const auto& item : std::filesystem::directory_iterator(cups->OutputDir("Tavex_AiO_500"))) {
    printed += item.path().extension() == ".title" && e2e::ReadText(item.path().string()) == title;
  }
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(StopWith(connector, SIGTERM, "after a slow transfer"), 0);
}

// Two connectors on one data folder would print every job twice: the second one, on the same
// preferences folder or on the same job journal's folder, ends at once with 1 and says which folder
// and which process holds it; the first goes on serving. Once the first has stopped, a new one starts.
TEST_F(ConnectorTest, SecondConnectorOnTheSameFoldersRefusesToStart) {
  ConnectorHome home(*cloud, e2e::FreePort());
  ConnectorProcess first(home, {"-t"});
  ASSERT_TRUE(first.WaitUntilServing(seconds(30))) << first.Stderr();
  const struct {
    const char* shared;
    std::map<std::string, std::string> env;  // the second one's own folders
    std::string folder;                       // the folder it is refused
  } cases[] = {
      {"both folders", {}, home.path("config/tavex-cloud-print")},
      {"the preferences folder", {{"XDG_STATE_HOME", home.path("state2")}}, home.path("config/tavex-cloud-print")},
      {"the journal's folder", {{"XDG_CONFIG_HOME", home.path("config2")}}, home.path("state/tavex-cloud-print")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared);
    ConnectorProcess second(home, {"-t"}, c.env);
    EXPECT_EQ(second.WaitForExit(seconds(30)), 1);
    EXPECT_NE(second.Stderr().find("skyrelay: the folder \"" + c.folder +
                                   "\" is in use by another connector (pid " +
                                   std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.Stderr();
    EXPECT_EQ(second.Stdout(), "");
  }
  EXPECT_EQ(Http(home.web_port(), "GET", "/queryStatus").status, 200);
  EXPECT_FALSE(first.Exited());
  EXPECT_EQ(StopWith(first, SIGTERM, "a refused second connector"), 0);

  ConnectorProcess next(home, {"-t"});
  ASSERT_TRUE(next.WaitUntilServing(seconds(30))) << next.Stderr();
  EXPECT_EQ(StopWith(next, SIGTERM, "the start after the first stopped"), 0);
}

// The private temporary folders ("VXL.*") in the connector's TMPDIR, with what they hold.
std::vector<std::string> TempFolders(const std::string& tmpdir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmpdir)) {
    const std::string name = entry.path().string().substr(tmpdir.size() + 1);
    if (name.rfind("VXL.", 0) == 0) found.push_back(name);
  }
  return found;
}

// SIGKILL in the middle of a document's download leaves the job's temporary folder behind; the next
// start removes it before it serves, prints the job (still queued at the cloud), and a clean stop
// leaves nothing of it.
TEST_F(ConnectorTest, KillDuringADownloadLeavesNothingAfterTheNextStart) {
  ConnectorHome home(*cloud, e2e::FreePort());
  const std::string tmpdir = home.path("tmp");
  std::filesystem::create_directory(tmpdir);
  ConnectorHome::GiveAway(tmpdir);
  const std::map<std::string, std::string> env = {{"TMPDIR", tmpdir}};
  std::string printer_id, job_id;
  {
    ConnectorProcess connector(home, {"-t"}, env);
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
    const std::string proxy_id = SignInAndRegister(home);
    ASSERT_FALSE(proxy_id.empty());
    printer_id = CloudPrinter(*cloud, proxy_id, "Tavex_AiO_500")["id"].asString();
    ASSERT_FALSE(printer_id.empty()) << home.Log();

    cloud->ClearRequests();
    Stall("/cloudprint/download");
    const std::string pdf_path = home.path("job.pdf");
    testsupport::WritePdf(pdf_path, "[0 0 595 842]");
    job_id = cloud->QueueJob(printer_id, e2e::ReadText(pdf_path))["id"].asString();
    ASSERT_TRUE(cloud->WaitForRequests("cloudprint", "/cloudprint/download", 1, seconds(30))) << home.Log();
    connector.Signal(SIGKILL);
    ASSERT_EQ(connector.WaitForExit(seconds(30)), 128 + SIGKILL);
  }
  const std::vector<std::string> left = TempFolders(tmpdir);
  ASSERT_EQ(left.size(), 2u) << "the folder and the job's file stay after a kill";

  ConnectorProcess connector(home, {"-t"}, env);
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  for (const std::string& name : left) {
    EXPECT_FALSE(std::filesystem::exists(tmpdir + "/" + name)) << name;
  }
  EXPECT_TRUE(cloud->WaitForJobStatus(job_id, "done", seconds(60))) << home.Log();
  EXPECT_EQ(StopWith(connector, SIGTERM, "after a killed download"), 0);
  EXPECT_EQ(TempFolders(tmpdir), std::vector<std::string>());
}

// A proxy auto-configuration server that takes the request and never answers: the sign-in waits for
// it (up to the script's 30 s time-out), a stop does not.
TEST_F(ConnectorTest, StalledProxyScriptDoesNotHoldAStop) {
  test_support::LoopbackListener pac_server;
  ConnectorHome home(*cloud, e2e::FreePort());
  ConnectorProcess connector(
      home, {"-t"}, {{"SKYRELAY_PAC_URL", "http://127.0.0.1:" + std::to_string(pac_server.port()) + "/proxy.pac"}});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  std::future<int> fetch = std::async(std::launch::async, [&] { return pac_server.Accept(); });
  struct StopListening {
    test_support::LoopbackListener& listener;
    ~StopListening() { listener.Stop(); }  // ends a waiting Accept whatever the test's outcome
  } stop_listening{pac_server};
  std::future<e2e::HttpAnswer> answer = std::async(std::launch::async, [&] {
    return Http(home.web_port(), "POST", "/enableGCP", SignInForm());
  });
  ASSERT_EQ(fetch.wait_for(seconds(30)), std::future_status::ready) << home.Log();
  const int client = fetch.get();
  EXPECT_NE(test_support::ReadHead(client).find("GET /proxy.pac"), std::string::npos);

  EXPECT_EQ(StopWith(connector, SIGTERM, "a stalled proxy script", seconds(10)), 0);
  ExpectCleanStop(connector, home, SIGTERM);
  answer.get();
  ::close(client);
}

// A thousand idle or slow local clients: the user is still served, every answer forbids framing and
// sniffing, and the connector holds a bounded number of descriptors.
TEST_F(ConnectorTest, WebUiServesUnderAThousandIdleClients) {
  ConnectorHome home(*cloud, e2e::FreePort());
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  const unsigned short port = home.web_port();
  webtest::IdleClients idle(port, 1000);
  const struct {
    std::string target;
    int status;
  } cases[] = {{"/", 200}, {"/queryStatus", 200}, {"/missing.png", 404}, {"/disableGCP", 405}};
  for (const auto& c : cases) {
    const webtest::Reply reply = webtest::Exchange(
        port, "GET " + c.target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(webtest::MissingSecurityHeaders(reply), "") << c.target;
  }
  // The server's connection cap, and the connector's own files, sockets and threads' descriptors.
  EXPECT_LE(webtest::OpenDescriptors(connector.pid()), 256u + 64u);
  EXPECT_TRUE(idle.Closed(0));
  EXPECT_EQ(StopWith(connector, SIGTERM, "a thousand idle clients"), 0);
}

TEST_F(ConnectorTest, PortInUseIsAnError) {
  // Taken by a listener of this test.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  ConnectorHome home(*cloud, ntohs(address.sin_port));
  {
    ConnectorProcess connector(home, {"-t"});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 1);
    EXPECT_NE(connector.Stderr().find("cannot listen on 127.0.0.1:" + port + " (config.webui.port in " +
                                      home.config_file() + "): Address already in use; stop the program that "
                                      "holds the port (ss -ltnp shows it) or set another port there"),
              std::string::npos)
        << connector.Stderr();
  }
  ::close(fd);
}

// Another user listening on [::1] at the port would answer a browser sent to "localhost": the
// connector does not start while one does, and once it runs no one else can.
TEST_F(ConnectorTest, NoOtherUserAnswersAtAnyLoopbackAddressOfThePage) {
  if (!webtest::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  const uid_t daemon_user = 1;
  const gid_t daemon_group = 1;
  ConnectorHome home(*cloud, e2e::FreePort());
  const std::string port = std::to_string(home.web_port());
  {
    webtest::HeldPort other(daemon_user, daemon_group, "::1", home.web_port());
    ASSERT_EQ(other.error(), 0);
    ConnectorProcess connector(home, {"-t"});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 1);
    EXPECT_NE(connector.Stderr().find("cannot listen on [::1]:" + port + " (config.webui.port in " +
                                      home.config_file() + "): Address already in use"),
              std::string::npos)
        << connector.Stderr();
  }
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  for (const char* address : {"::1", "127.0.0.1", "::", "0.0.0.0"}) {
    webtest::HeldPort other(daemon_user, daemon_group, address, home.web_port());
    EXPECT_EQ(other.error(), EADDRINUSE) << address;
  }
  const webtest::Reply reply =
      webtest::Exchange(home.web_port(), "GET /queryStatus HTTP/1.0\r\nHost: [::1]:" + port + "\r\n\r\n", "::1");
  EXPECT_EQ(reply.body, "{\"GCP\":false,\"QUEN\":false}\n");
  EXPECT_NE(home.Log().find("The web user interface listens on 127.0.0.1:" + port + " and [::1]:" + port),
            std::string::npos);
}

// A job whose ticket or document is at the connector's own page is never fetched (the connector is
// an administrator there), whatever name (an /etc/hosts alias) or redirect leads there: it ends in
// error at the cloud at once, nothing is tried again, and the log says why.
TEST_F(ConnectorTest, AJobAtTheConnectorsOwnPageFailsUnfetched) {
  ConnectorHome home(*cloud, e2e::FreePort());
  const std::string port = std::to_string(home.web_port());
  home.SetHosts("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 printdocs.test\n::1 printdocs.test\n");
  test_support::TestHttpServer redirects([&port](const std::string& line, const std::string&) {
    const std::string to = line.find("/alias") != std::string::npos ? "printdocs.test" : "127.0.0.1";
    return test_support::TestHttpServer::Response{302, "", "Location: http://" + to + ":" + port + "/queryStatus\r\n"};
  });
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  const std::string proxy_id = SignInAndRegister(home);
  ASSERT_FALSE(proxy_id.empty());
  const std::string printer_id = CloudPrinter(*cloud, proxy_id, "Tavex_AiO_500")["id"].asString();
  testsupport::WritePdf(home.path("job.pdf"), "[0 0 595 842]");
  const std::string document = e2e::ReadText(home.path("job.pdf"));
  const struct {
    const char* key;
    std::string url;
  } cases[] = {
      {"ticket_url", "http://127.0.0.1:" + port + "/queryStatus"},
      {"file_url", "http://LocalHost:" + port + "/queryConfig"},
      {"ticket_url", "http://[::1]:" + port + "/queryStatus"},
      {"file_url", "http://127.1:" + port + "/"},
      {"file_url", "http://printdocs.test:" + port + "/queryConfig"},
      {"ticket_url", "http://PrintDocs.test:" + port + "/queryStatus"},
      {"file_url", redirects.Url("/alias")},
      {"ticket_url", redirects.Url("/literal")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Json::Value job(Json::objectValue);
    job["printer"] = printer_id;
    job["title"] = "own page";
    job["content_type"] = "application/pdf";
    job["document_base64"] = base::Base64::base64_encode(document.data(), static_cast<unsigned int>(document.size()));
    job["ticket"] = Json::Value(Json::objectValue);
    job[c.key] = c.url;
    const std::string id = cloud->QueueJob(job)["id"].asString();
    EXPECT_TRUE(cloud->WaitForJobStatus(id, "error", seconds(60))) << home.Log();
  }
  const std::string log = home.Log();
  EXPECT_EQ(log.find("too large to be printed"), std::string::npos) << log;
  EXPECT_NE(log.find("ended at the cloud: error (its ticket or document leads to this connector's own web user "
                     "interface, which is never fetched)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("'s ticket or document leads to this connector's own web user interface (by its URL, a host "
                     "name or a redirect); it is not fetched and cannot be printed"),
            std::string::npos)
      << log;
  // Said once, with the URL and where it led; never tried again.
  EXPECT_NE(log.find("refused to connect to this connector's own web user interface (127.0.0.1:" + port +
                     "), where http://printdocs.test:" + port + "/queryConfig leads"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refused to follow the redirect of " + redirects.Url("/alias") + " to http://printdocs.test:" +
                     port + "/queryStatus, which leads to this connector's own web user interface"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Failed to download job"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error occurred in performing CURL request"), std::string::npos) << log;
}

// A proxy script whose first choice is the connector's own page, by its address or by a host name
// that resolves only there: that entry is passed over with a warning and the script's next choice
// (DIRECT) is taken, by the cloud calls and the push connection alike. The connector signs in,
// subscribes and prints, and never tries to connect to its page.
TEST_F(ConnectorTest, AProxyScriptNamingTheOwnPageIsPassedOver) {
  for (const std::string host : {"127.0.0.1", "pageproxy.test"}) {
    SCOPED_TRACE(host);
    ConnectorHome home(*cloud, e2e::FreePort());
    const std::string port = std::to_string(home.web_port());
    home.SetHosts("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 pageproxy.test\n::1 pageproxy.test\n");
    test_support::TestHttpServer pac_server([&](const std::string&, const std::string&) {
      return test_support::TestHttpServer::Response{
          200, "function FindProxyForURL(url, host) { return \"PROXY " + host + ":" + port + "; DIRECT\"; }", ""};
    });
    ConnectorProcess connector(home, {"-t"}, {{"SKYRELAY_PAC_URL", pac_server.Url("/proxy.pac")}});
    const std::string printer_id = SignedInPrinter(home, connector, "Tavex_AiO_500");
    ASSERT_FALSE(printer_id.empty());
    testsupport::WritePdf(home.path("job.pdf"), "[0 0 595 842]");
    const std::string job = cloud->QueueJob(printer_id, e2e::ReadText(home.path("job.pdf")))["id"].asString();
    EXPECT_TRUE(cloud->WaitForJobStatus(job, "done", seconds(60))) << home.Log();
    const std::string log = home.Log();
    EXPECT_NE(log.find("names " + host + ":" + port + ", this connector's own web user interface, as the web proxy"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Web proxy in force"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused to connect to this connector's own web user interface"), std::string::npos) << log;
    EXPECT_EQ(StopWith(connector, SIGTERM, "a connector past a proxy script naming its page"), 0);
  }
}

// Damaged but readable documents whose first page's box would take qpdf minutes to find (it rebuilds
// their cross-reference tables, work that grows with the square of the size) hold neither another
// printer's jobs nor a stop: the look is cut at the document reader's bounds, they print as portrait
// with one warning each, a job to another printer queued meanwhile is printed, and a stop during
// such a look ends the connector at once.
TEST_F(ConnectorTest, DamagedDocumentsHoldNeitherOtherPrintersNorAStop) {
  ConnectorHome home(*cloud, e2e::FreePort());
  ConnectorProcess connector(home, {"-t"});
  const std::vector<std::string> printers = SignedInPrinters(home, connector, {"Tavex_AiO_500", "Tavex_AiO_700"});
  ASSERT_FALSE(printers.back().empty());
  const std::string& damaged_printer = printers[0];
  const std::string& other_printer = printers[1];
  testsupport::WriteDamagedPdf(home.path("damaged-4.pdf"), 4 << 20);
  testsupport::WriteDamagedPdf(home.path("damaged-40.pdf"), 40 << 20);
  testsupport::WritePdf(home.path("job.pdf"), "[0 0 595 842]");
  const auto queue = [&](const std::string& printer, const std::string& file) {
    return QueuePdf(*cloud, printer, home.path(file));
  };
  const std::string look = "Try to print a job. printer: ";

  const std::string small = queue(damaged_printer, "damaged-4.pdf");
  const std::string large = queue(damaged_printer, "damaged-40.pdf");
  ASSERT_TRUE(WaitForLogLines(home, look, 0)) << home.Log();
  const std::string other = queue(other_printer, "job.pdf");
  EXPECT_TRUE(cloud->WaitForJobStatus(other, "done", seconds(30))) << home.Log();
  EXPECT_TRUE(cloud->WaitForJobStatus(small, "done", seconds(60))) << home.Log();
  EXPECT_TRUE(cloud->WaitForJobStatus(large, "done", seconds(60))) << home.Log();
  const std::string log = home.Log();
  EXPECT_EQ(Occurrences(log, "was not read within the reader's bounds"), 2u) << log;
  EXPECT_NE(log.find("MiB); it prints as portrait"), std::string::npos) << log;

  const size_t before = Occurrences(home.Log(), look);
  queue(damaged_printer, "damaged-40.pdf");
  ASSERT_TRUE(WaitForLogLines(home, look, before)) << home.Log();
  EXPECT_EQ(StopWith(connector, SIGTERM, "the look into a damaged document", seconds(10)), 0) << home.Log();
  ExpectCleanStop(connector, home, SIGTERM);
}

// A DNS server that reads every query and never answers, on a loopback address of its own at port
// 53 (resolv.conf names no port), for a connector with its own resolv.conf.
class SilentDnsServer {
 public:
  SilentDnsServer() {
    for (unsigned attempt = 0; attempt < 64 && m_fd < 0; ++attempt) {
      const unsigned n = (static_cast<unsigned>(::getpid()) + attempt * 7919u) % 65000u + 256u;
      m_address = "127.57." + std::to_string(n >> 8) + "." + std::to_string(n & 255);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      ::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        m_fd = fd;
      } else {
        ::close(fd);
      }
    }
    if (m_fd < 0) throw std::runtime_error("no loopback address free at port 53");
  }
  ~SilentDnsServer() { ::close(m_fd); }
  const std::string& address() const { return m_address; }
  // Waits for the next query (read and dropped); false when none came within the time.
  bool WaitForQuery(std::chrono::milliseconds timeout) {
    pollfd item{m_fd, POLLIN, 0};
    if (::poll(&item, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buffer[512];
    return ::recv(m_fd, buffer, sizeof(buffer), 0) >= 0;
  }
  // Reads every query waiting.
  void Drain() {
    char buffer[512];
    while (::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
    }
  }

 private:
  int m_fd = -1;
  std::string m_address;
};

// Names whose DNS server never answers (the resolver set to wait 30 s, twice, for each), reached by a
// document URL or by a redirect, hold neither another printer's jobs nor a stop: each resolution
// ends at its own bound as a passing failure, a job to another printer queued meanwhile is printed,
// and a stop while a name is being resolved ends the connector at once.
TEST_F(ConnectorTest, NamesThatNeverResolveHoldNeitherOtherPrintersNorAStop) {
  SilentDnsServer dns;
  ConnectorHome home(*cloud, e2e::FreePort());
  home.SetHosts("127.0.0.1 localhost\n::1 localhost\n");
  home.SetResolvConf("nameserver " + dns.address() + "\noptions timeout:30 attempts:2\n");
  test_support::TestHttpServer redirects([](const std::string&, const std::string&) {
    return test_support::TestHttpServer::Response{302, "", "Location: http://redirected.never-answers.test/doc.pdf\r\n"};
  });
  ConnectorProcess connector(home, {"-t"});
  const std::vector<std::string> printers = SignedInPrinters(home, connector, {"Tavex_AiO_500", "Tavex_AiO_700"});
  ASSERT_FALSE(printers.back().empty());
  const std::string& held_printer = printers[0];
  const std::string& other_printer = printers[1];
  testsupport::WritePdf(home.path("job.pdf"), "[0 0 595 842]");
  const auto queue = [&](const std::string& printer, const std::string& file_url) {
    return QueuePdf(*cloud, printer, home.path("job.pdf"), file_url);
  };

  dns.Drain();
  queue(held_printer, "http://first.never-answers.test/doc.pdf");
  queue(held_printer, "http://second.never-answers.test/doc.pdf");
  queue(held_printer, redirects.Url("/doc.pdf"));
  ASSERT_TRUE(dns.WaitForQuery(seconds(60))) << home.Log();
  const std::string other = queue(other_printer, "");
  EXPECT_TRUE(cloud->WaitForJobStatus(other, "done", seconds(40))) << home.Log();

  // A stop while a name is being resolved.
  dns.Drain();
  queue(held_printer, "http://third.never-answers.test/doc.pdf");
  ASSERT_TRUE(dns.WaitForQuery(seconds(60))) << home.Log();
  EXPECT_EQ(StopWith(connector, SIGTERM, "the resolution of a name that never resolves", seconds(10)), 0)
      << home.Log();
  ExpectCleanStop(connector, home, SIGTERM);
}

// A push server whose name never resolves holds no stop either: the stop ends the connector while
// the name is being resolved.
TEST_F(ConnectorTest, APushServerNameThatNeverResolvesHoldsNoStop) {
  SilentDnsServer dns;
  ConnectorHome home(*cloud, e2e::FreePort());
  home.SetHosts("127.0.0.1 localhost\n::1 localhost\n");
  home.SetResolvConf("nameserver " + dns.address() + "\noptions timeout:30 attempts:2\n");
  home.SetConfig(KEY_XMPP_HOST, "push.never-answers.test");
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  dns.Drain();
  EXPECT_EQ(Http(home.web_port(), "POST", "/enableGCP", SignInForm()).body, "{\"GCPEnabled\":true}\n");
  ASSERT_TRUE(dns.WaitForQuery(seconds(60))) << home.Log();
  EXPECT_EQ(StopWith(connector, SIGTERM, "the resolution of a push server's name", seconds(10)), 0) << home.Log();
  ExpectCleanStop(connector, home, SIGTERM);
}

// A CA file that does not hold the sign-in service's CA (here the system's bundle, which lacks the
// test bed's): the page hears that the secure connection could not be verified, not that the
// network is down, and the log says so at the default level, naming the file and the cause.
TEST_F(ConnectorTest, SignInWithTheWrongCaFileSaysSo) {
  ConnectorHome home(*cloud, e2e::FreePort());
  home.SetConfig(KEY_CA_FILE, DEFAULT_CA_FILE);
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
  EXPECT_EQ(Http(home.web_port(), "POST", "/enableGCP", SignInForm()).body,
            "{\"GCPEnabled\":false,\"LoginError\":\"SecureConnectionNotVerified\"}\n");
  const std::string log = home.Log();
  EXPECT_NE(log.find(std::string("sign-in: the secure connection to 127.0.0.1 could not be verified against the CA "
                                 "file \"") + DEFAULT_CA_FILE + "\" (config.ca_file): SSL certificate problem"),
            std::string::npos) << log;
  EXPECT_EQ(StopWith(connector, SIGTERM, "a sign-in with the wrong CA file"), 0);
}

// Every fault at start either ends the connector with exit 1 and the reason on standard error, or,
// where going on is sound, lets it serve and says so in its log; it then stops cleanly.
TEST_F(ConnectorTest, StartUpFaultsEndWithTheReasonOrGoOnAndSaySo) {
  struct Case {
    const char* name;
    // Spoils the home; may add environment or name another binary.
    std::function<void(ConnectorHome&, std::map<std::string, std::string>&, std::string&)> spoil;
    const char* on_stderr;  // exit 1 with this on standard error; nullptr: serves
    const char* in_log;     // what the log says (serving cases)
    std::vector<std::string> arguments = {"-t"};
  };
  const auto plant_file = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "a file where a folder should be";
  };
  const auto open_folder = [](const char* folder, mode_t mode) {
    return [folder, mode](ConnectorHome& home, auto&, auto&) {
      std::filesystem::create_directories(home.path(folder));
      ::chmod(home.path(folder).c_str(), mode);
    };
  };
  const auto set_key = [](const char* key, const char* value) {
    return [key, value](ConnectorHome& home, auto&, auto&) { home.SetConfig(key, value); };
  };
  const Case cases[] = {
      {"config.xml is not XML",
       [](ConnectorHome& home, auto&, auto&) { std::ofstream(home.config_file()) << "<config><port>"; },
       "the configuration cannot be read: ", nullptr},
      // The cause, then what fixes it.
      {"config.xml cannot be read",
       [](ConnectorHome& home, auto&, auto&) { ::chmod(home.config_file().c_str(), 0); },
       "config.xml: cannot be opened: Permission denied (the file that SKYRELAY_CONFIG_FILE names); give this "
       "user read access to it, or point SKYRELAY_CONFIG_FILE at a config.xml of this user's (one that does not "
       "exist is made)\n",
       nullptr},
      {"config.xml is a folder",
       [](ConnectorHome& home, auto& env, auto&) {
         std::filesystem::create_directory(home.path("config.d"));
         env["SKYRELAY_CONFIG_FILE"] = home.path("config.d");
       },
       "config.d\" cannot be read: Is a directory (the file that SKYRELAY_CONFIG_FILE names); point "
       "SKYRELAY_CONFIG_FILE at a file, not a folder\n",
       nullptr},
      {"a file where the log folder should be",
       [&](ConnectorHome& home, auto&, auto&) { plant_file(home.path("state/tavex-cloud-print")); },
       "state/tavex-cloud-print\" is a file, not a folder; move that file away, or set XDG_STATE_HOME to a "
       "folder of this user's",
       nullptr},
      {"a file where the log files' folder should be",
       [&](ConnectorHome& home, auto&, auto&) { plant_file(home.path("state/tavex-cloud-print/log")); },
       "state/tavex-cloud-print/log\" is a file, not a folder; move that file away, or set XDG_STATE_HOME to a "
       "folder of this user's",
       nullptr},
      {"an XDG_STATE_HOME the connector cannot write",
       [](ConnectorHome& home, auto& env, auto&) {
         std::filesystem::create_directory(home.path("read-only"));
         ::chmod(home.path("read-only").c_str(), 0555);
         env["XDG_STATE_HOME"] = home.path("read-only");
       },
       "read-only/tavex-cloud-print\" cannot be made: Permission denied; set XDG_STATE_HOME to a folder of this "
       "user's",
       nullptr},
      // The system's log folder is root's (made by root, or not there yet).
      {"the daemon not as root", [](ConnectorHome&, auto&, auto&) {}, "; the daemon (-d) runs as root", nullptr,
       {"-d"}},
      {"a file where the data folder should be",
       [&](ConnectorHome& home, auto&, auto&) { plant_file(home.path("config/tavex-cloud-print")); },
       "the data folder \"", nullptr},
      {"a log folder other users may write", open_folder("state/tavex-cloud-print", 0777),
       "can be written by other users", nullptr},
      {"a data folder other users may write", open_folder("config/tavex-cloud-print", 0770),
       "can be written by other users", nullptr},
      {"a sticky log folder other users may write", open_folder("state/tavex-cloud-print", 01777),
       "state/tavex-cloud-print\" can be written by other users", nullptr},
      {"a log file folder other users may write", open_folder("state/tavex-cloud-print/log", 0777),
       "state/tavex-cloud-print/log\" can be written by other users", nullptr},
      {"an unknown log level", set_key(KEY_PROXY_LOG_LEVEL, "verbose"), nullptr,
       "config.log.level \"verbose\" in config.xml is not a log level (trace, debug, info, warning, error or "
       "critical); the log takes error and critical lines only"},
      {"a download bound that is not a positive number",
       set_key(KEY_MAX_DOCUMENT_MIB, "0"),
       "config.download.max_document_mib in config.xml is not a positive number", nullptr},
      {"a request bound that is not a positive number",
       set_key(KEY_REQUEST_TIME_LIMIT, "0"),
       "config.network.time_limit_seconds in config.xml is not a positive number", nullptr},
      {"a journal bound that is not a positive number",
       set_key(KEY_JOURNAL_MAX_ENTRIES, "0"),
       "config.journal.max_entries in config.xml is not a positive number", nullptr},
      {"the data folder cannot be written",
       [](ConnectorHome& home, auto&, auto&) {
         std::filesystem::create_directories(home.path("config/tavex-cloud-print"));
         ::chmod(home.path("config/tavex-cloud-print").c_str(), 0500);
       },
       "cannot be written: Permission denied", nullptr},
      {"a download bound with a tail (not read as 60)", set_key(KEY_DOWNLOAD_TIME_LIMIT, "60x"),
       "config.download.time_limit_seconds in config.xml is not a positive number: \"60x\"", nullptr},
      {"a push port that is not a port", set_key(KEY_XMPP_PORT, "5222.5"),
       "config.xmpp.port in config.xml is not a port number (1 to 65535): \"5222.5\"", nullptr},
      {"a CA file that does not exist", set_key(KEY_CA_FILE, "/nonexistent/ca.pem"),
       "config.ca_file \"/nonexistent/ca.pem\" in config.xml cannot be read: No such file or directory", nullptr},
      {"a CA file that is not a CA bundle",
       [](ConnectorHome& home, auto&, auto&) {
         std::ofstream(home.path("not-a-bundle.pem")) << "not a certificate\n";
         home.SetConfig(KEY_CA_FILE, home.path("not-a-bundle.pem"));
       },
       "not-a-bundle.pem\" in config.xml holds no CA certificate (a PEM bundle is expected)", nullptr},
      {"SKYRELAY_CONFIG_FILE in a folder that does not exist",
       [](ConnectorHome& home, auto& env, auto&) { env["SKYRELAY_CONFIG_FILE"] = home.path("nowhere/config.xml"); },
       "nowhere\" does not exist (the file that SKYRELAY_CONFIG_FILE names)", nullptr},
      {"SKYRELAY_CONFIG_FILE in a folder the connector cannot write",
       [](ConnectorHome& home, auto& env, auto&) {
         std::filesystem::create_directory(home.path("etc"));
         ::chmod(home.path("etc").c_str(), 0555);
         env["SKYRELAY_CONFIG_FILE"] = home.path("etc/config.xml");
       },
       "etc/config.xml\" does not exist and cannot be made: its folder \"", nullptr},
      {"a kept connection's idle limit out of range",
       set_key(KEY_KEEPALIVE_IDLE, "3601"),
       "config.network.keepalive_idle in config.xml is not a number of seconds (0 to 3600)", nullptr},
      {"the web root cannot be read",
       [](ConnectorHome& home, auto&, std::string& binary) {
         std::filesystem::create_directory(home.path("bin"));
         std::filesystem::copy_file(e2e::Binary().path, home.path("bin/skyrelay"));
         std::filesystem::copy(std::filesystem::path(e2e::Binary().path).parent_path() / "webroot",
                               home.path("bin/webroot"), std::filesystem::copy_options::recursive);
         ::chmod(home.path("bin/webroot").c_str(), 0);
         binary = home.path("bin/skyrelay");
       },
       "the web root \"", nullptr},
      {"config.xml lacks keys and its folder cannot be written",
       [](ConnectorHome& home, auto& env, auto&) {
         std::filesystem::create_directory(home.path("etc"));
         std::ofstream(home.path("etc/config.xml"))
             << "<config><webui><port>" << home.web_port() << "</port></webui></config>";
         ::chmod(home.path("etc").c_str(), 0555);
         env["SKYRELAY_CONFIG_FILE"] = home.path("etc/config.xml");
       },
       nullptr, "Config: the filled-in defaults are not saved, the connector goes on with them"},
      // Nothing is made up in its place.
      {"USER unset", [](ConnectorHome&, auto& env, auto&) { env["USER"] = e2e::kUnset; }, nullptr,
       "Run as test under user profile. user=\n"},
      // A file that worked before still starts: the first counts.
      {"an element that is there twice",
       [](ConnectorHome& home, auto&, auto&) {
         boost::property_tree::ptree config;
         boost::property_tree::read_xml(home.config_file(), config);
         config.add("config.note", "a");
         config.add("config.note", "b");
         boost::property_tree::write_xml(home.config_file(), config);
       },
       nullptr, "config.note is in config.xml twice (\"a\" and \"b\"): the first (\"a\") counts; delete the other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorHome home(*cloud, e2e::FreePort());
    std::map<std::string, std::string> env;
    std::string binary;
    c.spoil(home, env, binary);
    ConnectorHome::GiveAway(home.path(""));
    ConnectorProcess connector(home, c.arguments, env, binary);
    // Every line about a setting names the file that holds it.
    const auto named = [&](std::string text) {
      const std::size_t at = text.find("in config.xml");
      if (at != std::string::npos) text.replace(at, 13, "in \"" + home.config_file() + "\"");
      return text;
    };
    if (c.on_stderr) {
      EXPECT_EQ(connector.WaitForExit(seconds(30)), 1);
      EXPECT_NE(connector.Stderr().find(std::string("skyrelay: ")), std::string::npos) << connector.Stderr();
      EXPECT_NE(connector.Stderr().find(named(c.on_stderr)), std::string::npos) << connector.Stderr();
      EXPECT_EQ(connector.Stdout(), "");
      continue;
    }
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
    EXPECT_EQ(Http(home.web_port(), "GET", "/").status, 200);
    EXPECT_NE(home.Log().find(named(c.in_log)), std::string::npos) << home.Log();
    EXPECT_EQ(StopWith(connector, SIGTERM, c.name), 0);
    EXPECT_NE(connector.Stdout().find("receive signal: 15\n"), std::string::npos);
  }
}

// A field of /proc/PID/status in KiB (VmRSS: now, VmHWM: peak).
long ProcessKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// A cloud that answers a ticket without end and trickles one printer's document, then its job list,
// at a few bytes a second: the connector's memory stays small, each trickle is ended within its
// lowest-rate window, and another printer's job prints meanwhile instead of waiting for the trickle
// (which would take minutes).
TEST_F(ConnectorTest, HostileCloudNeitherSwellsNorStallsTheConnector) {
  ConnectorHome home(*cloud, e2e::FreePort());
  home.SetConfig(KEY_DOWNLOAD_MIN_RATE_WINDOW, "2");
  home.SetConfig(KEY_REQUEST_MIN_RATE_WINDOW, "2");
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  const std::string proxy_id = SignInAndRegister(home);
  ASSERT_FALSE(proxy_id.empty());
  const std::string slow_printer = CloudPrinter(*cloud, proxy_id, "Tavex_AiO_700")["id"].asString();
  const std::string other_printer = CloudPrinter(*cloud, proxy_id, "Tavex_AiO_500")["id"].asString();
  ASSERT_FALSE(slow_printer.empty() || other_printer.empty()) << home.Log();
  const std::string pdf_path = home.path("job.pdf");
  testsupport::WritePdf(pdf_path, "[0 0 595 842]");
  const std::string document = e2e::ReadText(pdf_path);

  // An endless ticket: cut off at the text bound; the job is printed at a later try.
  std::ofstream(std::string("/proc/") + std::to_string(connector.pid()) + "/clear_refs") << "5";
  const long before_kb = ProcessKb(connector.pid(), "VmRSS:");
  Json::Value endless;
  endless["path"] = "/cloudprint/ticket";
  endless["endless"] = true;
  cloud->InjectFault(endless);
  const std::string endless_job = cloud->QueueJob(slow_printer, document)["id"].asString();
  ASSERT_TRUE(cloud->WaitForJobStatus(endless_job, "done", seconds(60))) << home.Log();
  EXPECT_LT(ProcessKb(connector.pid(), "VmHWM:") - before_kb, 64 * 1024) << "KiB more at the peak";

  // A trickling document holds the worker only for the lowest-rate window.
  cloud->ClearRequests();
  Json::Value trickle;
  trickle["path"] = "/cloudprint/download";
  trickle["trickle_bps"] = 2;
  cloud->InjectFault(trickle);
  const std::string slow_job = cloud->QueueJob(slow_printer, document)["id"].asString();
  ASSERT_TRUE(cloud->WaitForRequests("cloudprint", "/cloudprint/download", 1, seconds(30))) << home.Log();
  const std::string other_job = cloud->QueueJob(other_printer, document)["id"].asString();
  EXPECT_TRUE(cloud->WaitForJobStatus(other_job, "done", seconds(60))) << home.Log();
  EXPECT_TRUE(cloud->WaitForJobStatus(slow_job, "done", seconds(60))) << home.Log();

  // A job list trickling at 1 byte a second holds the worker for the lowest-rate window, not for
  // the whole list (minutes); the list is asked again and the job prints.
  cloud->ClearRequests();
  trickle["path"] = "/cloudprint/fetch";
  trickle["trickle_bps"] = 1;
  trickle["count"] = 1;
  cloud->InjectFault(trickle);
  const std::string listed_job = cloud->QueueJob(slow_printer, document)["id"].asString();
  ASSERT_TRUE(cloud->WaitForRequests("cloudprint", "/cloudprint/fetch", 1, seconds(30))) << home.Log();
  const std::string other_listed_job = cloud->QueueJob(other_printer, document)["id"].asString();
  EXPECT_TRUE(cloud->WaitForJobStatus(listed_job, "done", seconds(60))) << home.Log();
  EXPECT_TRUE(cloud->WaitForJobStatus(other_listed_job, "done", seconds(60))) << home.Log();
  EXPECT_EQ(StopWith(connector, SIGTERM, "a hostile cloud"), 0);
}

// Proxy auto-configuration scripts that never end, or that eat memory: each is stopped at its bound
// in a process of its own, the connector falls back to the proxy settings (here: none), registers
// its printers and prints a job, its memory stays small, and SIGTERM stops it within its bound,
// also while a script runs.
TEST_F(ConnectorTest, HostileProxyScriptsLeaveTheConnectorPrinting) {
  const std::map<std::string, std::string> scripts = {
      {"/loop.pac", "function FindProxyForURL(url, host) { while (true) {} }"},
      {"/grow.pac", "function FindProxyForURL(url, host) { var s = 'x'; while (true) { s = s + s; } }"},
  };
  std::mutex mutex;
  std::condition_variable fetched_cv;
  size_t fetched = 0;
  test_support::TestHttpServer pac_server([&](const std::string& line, const std::string&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++fetched;
    }
    fetched_cv.notify_all();
    const auto it = scripts.find(line.substr(4, line.find(' ', 4) - 4));
    return it == scripts.end() ? test_support::TestHttpServer::Response{404, "", ""}
                               : test_support::TestHttpServer::Response{200, it->second, ""};
  });
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.first);
    const std::map<std::string, std::string> env = {{"SKYRELAY_PAC_URL", pac_server.Url(script.first)}};
    ConnectorHome home(*cloud, e2e::FreePort());

    // A stop while the script runs.
    {
      ConnectorProcess connector(home, {"-t"}, env);
      ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
      std::unique_lock<std::mutex> lock(mutex);
      const size_t before = fetched;
      lock.unlock();
      std::future<e2e::HttpAnswer> answer = std::async(std::launch::async, [&] {
        return Http(home.web_port(), "POST", "/enableGCP", SignInForm());
      });
      lock.lock();
      ASSERT_TRUE(fetched_cv.wait_for(lock, seconds(30), [&] { return fetched > before; })) << home.Log();
      lock.unlock();
      EXPECT_EQ(StopWith(connector, SIGTERM, "a proxy script that never ends", seconds(10)), 0);
      ExpectCleanStop(connector, home, SIGTERM);
      answer.get();
    }

    ConnectorProcess connector(home, {"-t"}, env);
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
    std::ofstream(std::string("/proc/") + std::to_string(connector.pid()) + "/clear_refs") << "5";
    const long before_kb = ProcessKb(connector.pid(), "VmRSS:");
    const std::string proxy_id = SignInAndRegister(home);
    ASSERT_FALSE(proxy_id.empty());
    const std::string printer_id = CloudPrinter(*cloud, proxy_id, "Tavex_AiO_500")["id"].asString();
    ASSERT_FALSE(printer_id.empty()) << home.Log();
    testsupport::WritePdf(home.path("job.pdf"), "[0 0 595 842]");
    const std::string job = cloud->QueueJob(printer_id, e2e::ReadText(home.path("job.pdf")))["id"].asString();
    EXPECT_TRUE(cloud->WaitForJobStatus(job, "done", seconds(60))) << home.Log();
    EXPECT_LT(ProcessKb(connector.pid(), "VmHWM:") - before_kb, 64 * 1024) << "KiB more at the peak";
    const std::string log = home.Log();
    EXPECT_TRUE(log.find("proxy auto-configuration script ran past its bound") != std::string::npos ||
                log.find("Proxy auto-configuration: ") != std::string::npos)
        << log;
    EXPECT_EQ(StopWith(connector, SIGTERM, "a connector past a hostile proxy script", seconds(10)), 0);
  }
}

// Another user (here root, the connector running as nobody) who puts files where the connector's
// go learns nothing from them and changes nothing: a log file of theirs stops the start with the
// reason, preferences.xml of theirs is set aside (its proxy id is not taken), and a journal's -wal
// or -shm of theirs keeps the journal closed, with the reason in the log.
TEST_F(ConnectorTest, FilesAnotherUserPlantedAreNeverUsed) {
  const auto plant = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0666);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  };
  {
    ConnectorHome home(*cloud, e2e::FreePort());
    std::filesystem::create_directories(home.path("state/tavex-cloud-print/log"));
    ConnectorHome::GiveAway(home.path(""));
    const std::string log_file = home.path("state/tavex-cloud-print/log/" + test_support::TodaysFirstLogFile());
    plant(log_file, "");
    ConnectorProcess connector(home, {"-t"});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 1);
    EXPECT_NE(connector.Stderr().find("skyrelay: the log file \"" + log_file +
                                      "\" belongs to another user (uid 0)"),
              std::string::npos)
        << connector.Stderr();
    EXPECT_EQ(e2e::ReadText(log_file), "");
  }
  {
    ConnectorHome home(*cloud, e2e::FreePort());
    std::filesystem::create_directories(home.path("config/tavex-cloud-print"));
    ConnectorHome::GiveAway(home.path(""));
    plant(home.path("config/tavex-cloud-print/preferences.xml"),
          "<preferences><proxy><id>planted-id</id></proxy></preferences>");
    ConnectorProcess connector(home, {"-t"});
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
    const std::string proxy_id = Http(home.web_port(), "GET", "/queryConfig").Json()["ProxyId"].asString();
    EXPECT_FALSE(proxy_id.empty());
    EXPECT_NE(proxy_id, "planted-id");
    EXPECT_NE(home.Log().find("preferences.xml: belongs to another user (uid 0)"), std::string::npos)
        << home.Log();
    EXPECT_EQ(StopWith(connector, SIGTERM, "planted preferences"), 0);
  }
  {
    ConnectorHome home(*cloud, e2e::FreePort());
    std::string proxy_id;
    {
      ConnectorProcess connector(home, {"-t"});
      ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
      proxy_id = Http(home.web_port(), "GET", "/queryConfig").Json()["ProxyId"].asString();
      EXPECT_EQ(StopWith(connector, SIGTERM, "learning the proxy id"), 0);
    }
    ASSERT_FALSE(proxy_id.empty());
    const std::string journal = home.path("state/tavex-cloud-print/jobs-" + proxy_id + ".db");
    plant(journal + "-wal", "");
    plant(journal + "-shm", "");
    ConnectorProcess connector(home, {"-t"});
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
    ASSERT_FALSE(SignInAndRegister(home).empty());
    EXPECT_NE(home.Log().find("-wal belongs to another user (uid 0)"), std::string::npos) << home.Log();
    EXPECT_EQ(e2e::ReadText(journal + "-wal"), "");
    EXPECT_EQ(e2e::ReadText(journal + "-shm"), "");
    EXPECT_EQ(Http(home.web_port(), "POST", "/disableGCP").body, "{\"GCPDisabled\":true}\n");
    EXPECT_EQ(StopWith(connector, SIGTERM, "planted journal files"), 0);
  }
}

// Six jobs of a deleted queue are being settled while another process holds the job journal's write
// lock: SIGTERM still ends the connector within its bound, and the next start,
// with the database free, settles the rows ("error": CUPS dropped the jobs unprinted) and empties the
// journal.
TEST_F(ConnectorTest, StopDuringAHandOverOnABusyJournalIsQuickAndTheNextStartSettles) {
  const std::string gone_queue = "Tavex_Gone";
  cups->AddQueue(gone_queue, {"Tavex", "AiO 600"});
  ASSERT_EQ(0, cups->Tool({"cupsdisable", gone_queue}));
  ConnectorHome home(*cloud, e2e::FreePort());
  std::vector<std::string> jobs;
  std::string journal;
  {
    ConnectorProcess connector(home, {"-t"});
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
    const std::string proxy_id = SignInAndRegister(home);
    ASSERT_FALSE(proxy_id.empty());
    for (int round = 0; CloudPrinter(*cloud, proxy_id, gone_queue).isNull(); ++round) {
      ASSERT_LT(round, 300) << home.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string printer_id = CloudPrinter(*cloud, proxy_id, gone_queue)["id"].asString();
    testsupport::WritePdf(home.path("job.pdf"), "[0 0 595 842]");
    for (int i = 0; i < 6; ++i) jobs.push_back(cloud->QueueJob(printer_id, e2e::ReadText(home.path("job.pdf")))["id"].asString());
    for (const std::string& job : jobs) ASSERT_TRUE(cloud->WaitForJobStatus(job, "in_progress", seconds(60))) << home.Log();

    journal = home.path("state/tavex-cloud-print/jobs-" + proxy_id + ".db");
    testsupport::DatabaseHolder held;
    ASSERT_TRUE(held.Hold(journal, true));
    ASSERT_EQ(0, cups->Tool({"lpadmin", "-x", gone_queue}));
    // The jobs' rows are being written against the lock (their queue's printer ends them, or another
    // printer takes them over, whichever comes first).
    for (int round = 0; home.Log().find("database is locked") == std::string::npos; ++round) {
      ASSERT_LT(round, 600) << home.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(StopWith(connector, SIGTERM, "a hand-over on a busy journal", seconds(10)), 0);
    ExpectCleanStop(connector, home, SIGTERM);
  }
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
  for (const std::string& job : jobs) EXPECT_TRUE(cloud->WaitForJobStatus(job, "error", seconds(60))) << home.Log();
  // A row goes only after its end was reported, so the cloud can show "error" a moment before the
  // last row is gone; a stop in between leaves that row for the next start to report again.
  const auto rows = [&journal] {
    sqlite3* db = nullptr;
    int result = -1;
    if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* count = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM jobs", -1, &count, nullptr) == SQLITE_OK &&
          sqlite3_step(count) == SQLITE_ROW) {
        result = sqlite3_column_int(count, 0);
      }
      sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return result;
  };
  for (int round = 0; rows() != 0; ++round) {
    ASSERT_LT(round, 300) << home.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(StopWith(connector, SIGTERM, "settling the rows of a deleted queue"), 0);
  EXPECT_EQ(0, rows());
}

// The log is bounded: when the connector starts a log file, the oldest files past ten go, whatever
// their date; other files in the log folder stay.
TEST_F(ConnectorTest, OldLogFilesPastTheBoundAreRemoved) {
  ConnectorHome home(*cloud, e2e::FreePort());
  const std::filesystem::path log = home.path("state/tavex-cloud-print/log");
  std::filesystem::create_directories(log);
  std::vector<std::string> old;
  for (int i = 0; i < 12; ++i) {
    old.push_back("TavexSkyrelay_201901" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "_000.log");
    std::ofstream(log / old.back()) << "old " << i << "\n";
    std::filesystem::last_write_time(log / old.back(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  std::ofstream(log / "notes.txt") << "kept\n";
  ConnectorHome::GiveAway(home.path(""));
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
  EXPECT_EQ(StopWith(connector, SIGTERM, "old log files"), 0);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(std::filesystem::exists(log / old[i]), i >= 3) << old[i];
  EXPECT_TRUE(std::filesystem::exists(log / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(log / test_support::TodaysFirstLogFile()));
}

// The log on a full disk loses lines, not the connector: it serves, and stops cleanly.
TEST_F(ConnectorTest, LogOnAFullDiskLosesLinesNotTheConnector) {
  test_support::FullDisk disk({{"tavex-cloud-print/log/.keep", std::string()}});
  if (!disk.Problem().empty()) GTEST_SKIP() << disk.Problem();
  ConnectorHome::GiveAway((disk / "tavex-cloud-print").string());
  ConnectorHome home(*cloud, e2e::FreePort());
  ConnectorProcess connector(home, {"-t"}, {{"XDG_STATE_HOME", disk.path().string()}});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << connector.Stderr();
  EXPECT_EQ(Http(home.web_port(), "GET", "/queryStatus").body, "{\"GCP\":false,\"QUEN\":false}\n");
  EXPECT_EQ(StopWith(connector, SIGTERM, "a full log disk"), 0);
}

// No log is set up outside the daemon and test modes: the user mode only opens the page, and a
// command line with an argument the program does not take, wherever it stands, gets the usage text
// instead, as does --help anywhere.
// Another local user may send any Origin: the connector asks the kernel who is at the other end. The
// user daemon is refused everything, changes nothing and reads nothing (not the account, not the
// e-mail print addresses); once config.xml names a group of daemon's as the administrators', daemon
// is served like root.
TEST_F(ConnectorTest, OnlyPrintAdministratorsControlTheConnector) {
  ConnectorHome home(*cloud, e2e::FreePort());
  home.SetConfig(KEY_PROXY_LOG_LEVEL, "info");
  const unsigned short port = home.web_port();
  const uid_t daemon_user = 1;
  const gid_t daemon_group = 1;
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: http://127.0.0.1:" +
                          std::to_string(port) + "\r\n";
  auto get = [&own](const std::string& path) { return "GET " + path + " HTTP/1.1\r\n" + own + "\r\n"; };
  auto post = [&own](const std::string& path, const std::string& form) {
    return "POST " + path + " HTTP/1.1\r\n" + own +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n\r\n" + form;
  };
  {
    ConnectorProcess connector(home, {"-t"});
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
    ASSERT_FALSE(SignInAndRegister(home).empty());
    const Json::Value before = Http(port, "GET", "/queryStatus").Json();
    ASSERT_TRUE(before["GCP"].asBool()) << before;

    const std::string attacker = "username=mallory%40devcloud.test&password=x";
    for (const std::string& request :
         {post("/disableGCP", ""), post("/enableGCP", attacker), post("/displaygetmailaddressdialog", ""),
          get("/queryStatus"), get("/getquenmailaddress"), get("/queryConfig"), get("/index.html")}) {
      SCOPED_TRACE(request.substr(0, request.find('\r')));
      const webtest::Reply refused = webtest::ExchangeAs(daemon_user, daemon_group, port, request);
      EXPECT_EQ(refused.status, 403) << refused.raw;
      EXPECT_TRUE(refused.body.find("print administrators may use this connector: root, the user nobody") !=
                      std::string::npos ||
                  refused.body.find("Only print administrators may use this page") != std::string::npos)
          << refused.body;
      EXPECT_NE(refused.body.find("root"), std::string::npos) << refused.body;
      EXPECT_EQ(refused.body.find(cloud->user()), std::string::npos) << refused.body;
      EXPECT_EQ(refused.body.find('@'), std::string::npos) << refused.body;
    }
    // Nothing changed: still signed in to the same account.
    const Json::Value after = Http(port, "GET", "/queryStatus").Json();
    EXPECT_TRUE(after["GCP"].asBool()) << after;
    EXPECT_EQ(after["username"], before["username"]);
    EXPECT_NE(home.Log().find("refused a request of the user daemon (uid 1): not a print administrator"),
              std::string::npos);
    // A flood of refused requests costs the log nothing more within the minute.
    EXPECT_EQ(webtest::ExchangeAs(daemon_user, daemon_group, port, get("/queryStatus"), 300).status, 403);
    const std::string log = home.Log();
    std::size_t refusals = 0;
    for (std::size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1)) ++refusals;
    EXPECT_LE(refusals, 2u) << log;
    connector.Signal(SIGTERM);
    ASSERT_EQ(connector.WaitForExit(seconds(30)), 0) << connector.Stderr();
  }

  // A group that does not exist is named at start.
  home.SetConfig(KEY_WEBUI_ADMIN_GROUP, "lpadmin daemon no-such-group");
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  // Said on standard error too, which the default log level (error) would not tell otherwise.
  const std::string missing = "the group no-such-group that may use the web user interface (config.webui.admin_group in " +
                              home.config_file() + ") does not exist: no one is admitted as its member; create the "
                              "group or name another there";
  EXPECT_NE(home.Log().find(missing), std::string::npos) << home.Log();
  EXPECT_NE(connector.Stderr().find("skyrelay: " + missing + "\n"), std::string::npos) << connector.Stderr();
  const webtest::Reply status = webtest::ExchangeAs(daemon_user, daemon_group, port, get("/queryStatus"));
  EXPECT_EQ(status.status, 200) << status.raw;
  EXPECT_NE(status.body.find("\"GCP\""), std::string::npos) << status.body;
  const webtest::Reply disabled = webtest::ExchangeAs(daemon_user, daemon_group, port, post("/disableGCP", ""));
  EXPECT_EQ(disabled.body, "{\"GCPDisabled\":true}\n") << disabled.raw;
  EXPECT_EQ(Http(port, "GET", "/queryStatus").body, "{\"GCP\":false,\"QUEN\":false}\n");
}

TEST_F(ConnectorTest, UserModeOpensThePageAndExits) {
  ConnectorHome home(*cloud, 8123);
  // An xdg-open of the test's own that writes down what it was asked to open.
  const std::string bin = home.path("bin");
  std::filesystem::create_directory(bin);
  e2e::DatagramInbox opened(home.path("opened"));
  {
    std::ofstream script(bin + "/xdg-open");
    // Chatty, as xdg-open is about the browsers it tried first.
    script << "#!/usr/bin/env python3\nimport socket, sys\n"
           << "print('gio: not found'); sys.stderr.write('/usr/bin/x-www-browser: not found\\n')\n"
           << "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
           << "s.sendto(' '.join(sys.argv[1:]).encode(), '" << opened.path() << "')\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms(0755));
  ConnectorHome::GiveAway(bin);
  const std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  {
    ConnectorProcess connector(home, {}, {{"PATH", path}});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
    EXPECT_EQ(opened.Receive(seconds(30)), "http://localhost:8123");
    EXPECT_EQ(connector.Stderr(), "");
    EXPECT_EQ(connector.Stdout(), "");
  }
  // No desktop browser (xdg-open fails, as it does with status 3), or no xdg-open at all: the
  // address and why go to standard error, and the exit status says it failed.
  const std::string failing = home.path("failing-bin");
  std::filesystem::create_directory(failing);
  std::ofstream(failing + "/xdg-open") << "#!/bin/sh\necho 'gio: not found'\necho 'no browser' >&2\nexit 3\n";
  std::filesystem::permissions(failing + "/xdg-open", std::filesystem::perms(0755));
  std::filesystem::create_directory(home.path("empty-bin"));
  ConnectorHome::GiveAway(failing);
  const struct {
    std::string path;
    const char* why;
    const char* said;  // what xdg-open said, shown since it failed
  } openers[] = {
      {failing, "xdg-open exited with status 3", "gio: not found\nno browser\n"},
      {home.path("empty-bin"), "xdg-open cannot be run: No such file or directory", ""},
  };
  for (const auto& o : openers) {
    ConnectorProcess connector(home, {}, {{"PATH", o.path}});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 1) << o.why;
    EXPECT_EQ(connector.Stderr(), std::string(o.said) +
                                      "skyrelay: the web user interface http://localhost:8123 could not be "
                                      "opened in a browser (" +
                                      o.why + "); open it in a web browser on this computer\n");
    EXPECT_EQ(connector.Stdout(), "") << o.why;
  }
  const struct {
    std::vector<std::string> arguments;
    int code;
    bool on_stdout;
  } usages[] = {
      {{"--help"}, 0, true},        {{"-h"}, 0, true},       {{"-t", "--help"}, 0, true},
      {{"-d", "-x", "-h"}, 0, true}, {{"-x"}, 2, false},      {{"-D"}, 2, false},
      {{"--daemon"}, 2, false},      {{"-t", "-x"}, 2, false}, {{"-test", "-d"}, 2, false},
  };
  for (const auto& u : usages) {
    std::string name;
    for (const std::string& argument : u.arguments) name += " " + argument;
    ConnectorProcess connector(home, u.arguments, {{"PATH", path}});
    // Neither starts a connector: a running one would never exit by itself.
    EXPECT_EQ(connector.WaitForExit(seconds(30)), u.code) << name;
    const std::string text = u.on_stdout ? connector.Stdout() : connector.Stderr();
    EXPECT_NE(text.find("Usage: skyrelay"), std::string::npos) << name << ": " << text;
    EXPECT_EQ(u.on_stdout ? connector.Stderr() : connector.Stdout(), "") << name;
  }
  EXPECT_EQ(opened.Receive(std::chrono::milliseconds(0)), "");
  EXPECT_FALSE(home.LogFolderExists());

  // config.xml is read as -t reads it: what -t refuses, the user mode refuses with the same words and
  // exit status, and opens nothing.
  const auto refuse = [&](const std::string& name, const std::function<void(ConnectorHome&)>& spoil,
                          const std::map<std::string, std::string>& env) {
    SCOPED_TRACE(name);
    ConnectorHome other(*cloud, e2e::FreePort());
    spoil(other);
    std::map<std::string, std::string> with_path = env;
    with_path["PATH"] = path;
    ConnectorProcess test_mode(other, {"-t"}, with_path);
    EXPECT_EQ(test_mode.WaitForExit(seconds(30)), 1);
    ConnectorProcess user_mode(other, {}, with_path);
    EXPECT_EQ(user_mode.WaitForExit(seconds(30)), 1);
    EXPECT_NE(test_mode.Stderr(), "");
    EXPECT_EQ(user_mode.Stderr(), test_mode.Stderr());
  };
  refuse("a port that is not a number", [](ConnectorHome& h) { h.SetConfig(KEY_WEBUI_PORT, "81x"); }, {});
  refuse("a port out of range", [](ConnectorHome& h) { h.SetConfig(KEY_WEBUI_PORT, "65536"); }, {});
  // A port the connector picks at its start cannot be known here.
  home.SetConfig(KEY_WEBUI_PORT, "0");
  {
    ConnectorProcess connector(home, {}, {{"PATH", path}});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 1);
    EXPECT_NE(connector.Stderr().find("skyrelay: config.webui.port in \"" + home.config_file() + "\" is \"0\""),
              std::string::npos)
        << connector.Stderr();
  }
  // A config.xml this user may not read (the daemon's is root's, mode 0600), or none at all: the
  // default port is opened, one line says so and why, and nothing is made or changed.
  const struct {
    std::string file;
    const char* why;
  } unread[] = {
      {home.config_file(), "Permission denied"},
      {home.path("nowhere/config.xml"), "No such file or directory"},
  };
  ::chmod(home.config_file().c_str(), 0);
  std::string shown_by;  // the command that the line gives an administrator
  for (const auto& u : unread) {
    SCOPED_TRACE(u.file);
    ConnectorProcess connector(home, {}, {{"PATH", path}, {"SKYRELAY_CONFIG_FILE", u.file}});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
    EXPECT_EQ(opened.Receive(seconds(30)), "http://localhost:8000");
    EXPECT_EQ(connector.Stderr(), "skyrelay: the configuration cannot be read (" + u.file + ": cannot be opened: " +
                                      u.why + "); opening the default port 8000, where the connector serves unless "
                                      "config.webui.port in \"" + u.file + "\" names another (an administrator can "
                                      "show it: sudo grep -zo '<webui>.*</webui>' \"" + u.file +
                                      "\" | tr '\\0' '\\n')\n");
    const std::string text = connector.Stderr();
    const std::string sudo = "show it: sudo ";
    const size_t from = text.find(sudo);
    if (from != std::string::npos && text.size() > from + sudo.size() + 2) {
      shown_by = text.substr(from + sudo.size(), text.size() - 2 - from - sudo.size());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.path("nowhere")));
  // The command shows the element on a config.xml written on one line (as the connector writes it)
  // and on one written over several (as devcloud config-xml writes it).
  const struct {
    const char* form;
    const char* text;
    const char* shown;
  } forms[] = {
      {"one line",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><xmpp><port>5222</port></xmpp><webui><port>8125</port>"
       "</webui><webproxy><username/>\n<password>p</password></webproxy></config>",
       "<webui><port>8125</port></webui>\n"},
      {"several lines",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <xmpp>\n    <port>5222</port>\n  </xmpp>\n"
       "  <webui>\n    <port>8125</port>\n  </webui>\n</config>\n",
       "<webui>\n    <port>8125</port>\n  </webui>\n"},
  };
  ASSERT_NE(shown_by, "");
  std::filesystem::create_directory(home.path("nowhere"));
  for (const auto& f : forms) {
    test_support::WriteFile(home.path("nowhere/config.xml"), f.text);
    FILE* run = ::popen(shown_by.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string shown;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), run)) > 0;) shown.append(buffer, n);
    EXPECT_EQ(::pclose(run), 0) << f.form;
    EXPECT_EQ(shown, f.shown) << f.form << ": " << shown_by;
  }
  std::filesystem::remove_all(home.path("nowhere"));
  EXPECT_EQ(test_support::FileMode(home.config_file()), 0u);
  ::chmod(home.config_file().c_str(), 0644);
  // The port that config.xml names is opened.
  home.SetConfig(KEY_WEBUI_PORT, "8124");
  {
    ConnectorProcess connector(home, {}, {{"PATH", path}});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
    EXPECT_EQ(opened.Receive(seconds(30)), "http://localhost:8124");
  }
  EXPECT_EQ(opened.Receive(std::chrono::milliseconds(0)), "");
}

}  // namespace

// The whole connector: the skyrelay binary against devcloud and a private CUPS server.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "e2e/Connector.h"
#include "printing/support/PdfFixtures.h"
#include "printing/support/PrivateCups.h"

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
  {
    ConnectorProcess connector(home, {"-t"});
    ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
    EXPECT_EQ(Http(port, "GET", "/queryStatus").body, "{\"GCP\":false,\"QUEN\":false}\n");
    proxy_id = Http(port, "GET", "/queryConfig").Json()["ProxyId"].asString();
    ASSERT_FALSE(proxy_id.empty());

    // The state-changing action is refused to another origin and to GET.
    const std::string form = "username=" + UrlEncode(cloud->user()) + "&password=" +
                             UrlEncode(cloud->password());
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
    ASSERT_TRUE(cloud->WaitForJobStatus(job["id"].asString(), "done", seconds(60))) << home.Log();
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
  EXPECT_NE(log.find("Run as test under user profile. user="), std::string::npos);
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
    ConnectorProcess connector(home, {"-test", "ignored"});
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
}

// SIGTERM while the sign-in talks to the account service: the stop waits until the action has
// answered, then the process ends cleanly.
TEST_F(ConnectorTest, SigtermDuringASignInWaitsForItsAnswer) {
  ConnectorHome home(*cloud, e2e::FreePort());
  ConnectorProcess connector(home, {"-t"});
  ASSERT_TRUE(connector.WaitUntilServing(seconds(30))) << home.Log();
  cloud->ClearRequests();
  Json::Value fault;
  fault["path"] = "/accounts/ClientLogin";
  fault["delay_ms"] = 1000;
  fault["count"] = 1;
  cloud->InjectFault(fault);
  const std::string form = "username=" + UrlEncode(cloud->user()) + "&password=" +
                           UrlEncode(cloud->password());
  std::future<e2e::HttpAnswer> answer = std::async(std::launch::async, [&] {
    return Http(home.web_port(), "POST", "/enableGCP", form);
  });
  ASSERT_TRUE(cloud->WaitForRequests("signin", "/accounts/ClientLogin", 1, seconds(30)));
  connector.Signal(SIGTERM);
  const e2e::HttpAnswer signed_in = answer.get();
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_EQ(signed_in.body, "{\"GCPEnabled\":true}\n");
  EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
  EXPECT_EQ(connector.Stdout(), "web user interface: http://localhost:" +
                                    std::to_string(home.web_port()) + "/\nreceive signal: 15\n");
}

TEST_F(ConnectorTest, PortInUseEndsWithZeroAndTheClosingBanner) {
  // Taken by a listener of this test.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ConnectorHome home(*cloud, ntohs(address.sin_port));
  {
    ConnectorProcess connector(home, {"-t"});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
  }
  ::close(fd);
  const std::string log = home.Log();
  EXPECT_NE(log.find("Tavex Proxy Startup"), std::string::npos);
  EXPECT_NE(log.find("===========  Tavex Proxy Terminate  =========="), std::string::npos);
}

// No log is set up outside the daemon and test modes: the user mode only opens the page.
TEST_F(ConnectorTest, UserModeOpensThePageAndExits) {
  ConnectorHome home(*cloud, 8123);
  // An xdg-open of the test's own that writes down what it was asked to open.
  const std::string bin = home.path("bin");
  std::filesystem::create_directory(bin);
  e2e::DatagramInbox opened(home.path("opened"));
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/usr/bin/env python3\nimport socket, sys\n"
           << "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
           << "s.sendto(' '.join(sys.argv[1:]).encode(), '" << opened.path() << "')\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms(0755));
  ConnectorHome::GiveAway(bin);
  const std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"-x"}, {"-D"}, {"--daemon"}}) {
    ConnectorProcess connector(home, arguments, {{"PATH", path}});
    EXPECT_EQ(connector.WaitForExit(seconds(30)), 0);
    EXPECT_EQ(opened.Receive(seconds(30)), "http://localhost:8123");
  }
  EXPECT_FALSE(home.LogFolderExists());
}

}  // namespace

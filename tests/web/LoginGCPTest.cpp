#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/LogCapture.h"
#include "base/TestHttpServer.h"
#include "support/DevCloud.h"
#include "web/LoginGCP.h"

namespace {

// Answers without the network.
TEST(LoginGCPParsing, AnswersAreReadLineByLine) {
  LoginGCP* login = LoginGCP::GetInstance();
  struct {
    std::string answer, key;
    bool found;
    std::string value;
  } cases[] = {
      {"SID=s\nLSID=l\nAuth=tok123\n", "Auth=", true, "tok123"},
      {"SID=s\r\nLSID=l\r\nAuth=tok123\r\n", "Auth=", true, "tok123"},
      {"Auth=last", "Auth=", true, "last"},  // no closing line end: nothing is cut off
      {"Url=u\nError=BadAuthentication\n", "Error=", true, "BadAuthentication"},
      {"Error=CaptchaRequired", "Error=", true, "CaptchaRequired"},
      {"LSID=xAuth=y\n", "Auth=", false, ""},  // only at the start of a line
      {"Error=x\n", "Auth=", false, ""},
      {"Auth=\n", "Auth=", true, ""},
      {"Auth=x\n", "", false, ""},
  };
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(c.found, login->ParseResponseByKey(c.answer, c.key, value)) << c.answer;
    EXPECT_EQ(c.value, value) << c.answer;
  }
  std::string token = "old";
  EXPECT_FALSE(login->ParseToken("Error=x\n", token));
  EXPECT_EQ("old", token);
}

// The fields of each ClientLogin request devcloud recorded, in order, as name=value.
std::vector<std::vector<std::string>> SignInForms(const testsupport::DevCloud& cloud) {
  std::vector<std::vector<std::string>> forms;
  for (const Json::Value& request : cloud.Requests()) {
    if (request["path"].asString().find("/accounts/ClientLogin") == std::string::npos) continue;
    std::vector<std::string> fields;
    for (const Json::Value& field : request["form"]) {
      fields.push_back(field["name"].asString() + "=" + field["value"].asString());
    }
    forms.push_back(fields);
  }
  return forms;
}

class LoginGCPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::DevCloud::Options options;
    options.user = "a+b&c@devcloud.test";
    options.password = "p&ss w%rd=";
    s_cloud = new testsupport::DevCloud(options);
  }
  static void TearDownTestSuite() {
    delete s_cloud;
    s_cloud = nullptr;
  }
  void SetUp() override {
    m_login = LoginGCP::GetInstance();
    m_login->SetSignInUrl(s_cloud->signin_url());
    base::CurlSettings settings;
    settings.ca_file = s_cloud->ca_file();
    settings.connect_timeout = std::chrono::seconds(5);
    settings.transfer_timeout = std::chrono::seconds(5);
    m_login->SetCurlSettings(settings);
    m_login->SetProxySource([](const std::string&) { return WebProxy(); });
    s_cloud->ClearRequests();
  }
  const testsupport::DevCloud& cloud() { return *s_cloud; }

  static testsupport::DevCloud* s_cloud;
  LoginGCP* m_login = nullptr;
};

testsupport::DevCloud* LoginGCPTest::s_cloud = nullptr;

TEST_F(LoginGCPTest, SignsInForBothServicesThenRefusesABadPassword) {
  test_support::LogCapture log(base::trace);
  ASSERT_FALSE(m_login->Login(cloud().user(), cloud().password(), ""));
  EXPECT_EQ("", m_login->m_error);
  const std::string print_token = m_login->GetPrintToken();
  const std::string xmpp_token = m_login->GetXmppToken();
  EXPECT_FALSE(print_token.empty());
  EXPECT_FALSE(xmpp_token.empty());
  EXPECT_NE(print_token, xmpp_token);

  // Values are escaped on the wire and arrive intact; the password is recorded masked.
  const std::vector<std::string> expected_print = {
      "accountType=HOSTED_OR_GOOGLE", "Email=" + cloud().user(), "Passwd=***", "service=cloudprint",
      "source=TavexCloudPrint_1.0"};
  std::vector<std::string> expected_xmpp = expected_print;
  expected_xmpp[3] = "service=chromiumsync";
  const auto forms = SignInForms(cloud());
  ASSERT_EQ(2u, forms.size());
  EXPECT_EQ(expected_print, forms[0]);
  EXPECT_EQ(expected_xmpp, forms[1]);

  // A wrong password: the account service's error, the tokens of the last success kept, and
  // "chromiumsync" never asked.
  cloud().ClearRequests();
  EXPECT_TRUE(m_login->Login(cloud().user(), "Wr0ng-pw", ""));
  EXPECT_EQ("BadAuthentication", m_login->m_error);
  EXPECT_EQ(print_token, m_login->GetPrintToken());
  EXPECT_EQ(xmpp_token, m_login->GetXmppToken());
  EXPECT_EQ(1u, SignInForms(cloud()).size());

  // Neither the password nor a token reaches the log.
  const std::string text = log.Text();
  EXPECT_NE(std::string::npos, text.find("BadAuthentication"));
  for (const std::string& secret : {cloud().password(), std::string("Wr0ng-pw"), print_token, xmpp_token}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  }
}

TEST_F(LoginGCPTest, CaptchaChallengeAndAnswer) {
  Json::Value require;
  require["user"] = cloud().user();
  cloud().Admin("POST", "/signin/captcha", &require);

  EXPECT_TRUE(m_login->Login(cloud().user(), cloud().password(), ""));
  EXPECT_EQ("CaptchaRequired", m_login->m_error);
  char* user = curl_easy_escape(nullptr, cloud().user().c_str(), 0);
  const Json::Value state = cloud().Admin("GET", std::string("/signin/captcha?user=") + user);
  curl_free(user);
  ASSERT_FALSE(state["token"].asString().empty());
  const std::string folder = cloud().signin_url().substr(0, cloud().signin_url().rfind('/') + 1);
  EXPECT_EQ(folder + state["url"].asString(), m_login->GetCaptchaURL());
  EXPECT_EQ(m_login->GetCaptchaURL(), m_login->GetCaptchaURL());  // asking twice changes nothing

  // The next sign-in sends the kept captcha token and the answer, for "cloudprint" only.
  cloud().ClearRequests();
  ASSERT_FALSE(m_login->Login(cloud().user(), cloud().password(), state["answer"].asString()));
  EXPECT_EQ("", m_login->m_error);
  const auto forms = SignInForms(cloud());
  ASSERT_EQ(2u, forms.size());
  ASSERT_EQ(7u, forms[0].size());
  EXPECT_EQ("source=TavexCloudPrint_1.0", forms[0][4]);
  EXPECT_EQ("logintoken=" + state["token"].asString(), forms[0][5]);
  EXPECT_EQ("logincaptcha=" + state["answer"].asString(), forms[0][6]);
  EXPECT_EQ(5u, forms[1].size());
}

TEST_F(LoginGCPTest, NetworkFailures) {
  // Unreachable service, whatever the previous error was.
  EXPECT_TRUE(m_login->Login(cloud().user(), "Wr0ng-pw", ""));
  m_login->SetSignInUrl("https://127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort()) + "/accounts/ClientLogin");
  EXPECT_TRUE(m_login->Login(cloud().user(), cloud().password(), ""));
  EXPECT_EQ("NetworkNotAvailable", m_login->m_error);

  // A server that accepts and never answers: the sign-in gives up after its time-out.
  test_support::LoopbackListener stalled;
  base::CurlSettings quick;
  quick.ca_file = cloud().ca_file();
  quick.connect_timeout = std::chrono::milliseconds(300);
  quick.transfer_timeout = std::chrono::milliseconds(300);
  m_login->SetCurlSettings(quick);
  m_login->SetSignInUrl("https://127.0.0.1:" + std::to_string(stalled.port()) +
                        "/accounts/ClientLogin");
  EXPECT_TRUE(m_login->Login(cloud().user(), cloud().password(), ""));
  EXPECT_EQ("NetworkNotAvailable", m_login->m_error);
}

// Each failed sign-in says at info why it failed, in words: the account service's error, or why the
// service could not be reached.
TEST_F(LoginGCPTest, FailedSignInSaysWhyAtInfo) {
  Json::Value require;
  require["user"] = cloud().user();
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string password;
    std::string line;
  } cases[] = {
      {"wrong password", [] {}, "Wr0ng-pw",
       "sign-in for cloudprint failed: BadAuthentication (the account or its password is wrong)"},
      {"captcha", [this, &require] { cloud().Admin("POST", "/signin/captcha", &require); },
       cloud().password(),
       "sign-in for cloudprint failed: CaptchaRequired (the service asks for the letters of a captcha picture)"},
      {"no service",
       [this] {
         m_login->SetSignInUrl("https://127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort()) +
                                 "/accounts/ClientLogin");
       },
       cloud().password(),
       "sign-in for cloudprint failed: NetworkNotAvailable (the sign-in service cannot be reached: "
       "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    test_support::LogCapture log(base::info);
    EXPECT_TRUE(m_login->Login(cloud().user(), c.password, ""));
    const std::string text = log.Text();
    EXPECT_EQ(text.find("info ["), 0u) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find(c.password), std::string::npos) << text;
  }
  Json::Value clear = require;
  clear["required"] = false;
  cloud().Admin("POST", "/signin/captcha", &clear);
}

// A stop cuts a sign-in short that the account service keeps waiting, long before its time-outs.
// A sign-in answer that never ends is cut off at the text bound: the sign-in fails at once.
TEST_F(LoginGCPTest, EndlessAnswerFailsTheSignIn) {
  Json::Value fault;
  fault["path"] = "/accounts/ClientLogin";
  fault["endless"] = true;
  cloud().InjectFault(fault);
  EXPECT_TRUE(m_login->Login(cloud().user(), cloud().password(), ""));
  EXPECT_EQ("NetworkNotAvailable", m_login->m_error);
}

TEST_F(LoginGCPTest, CancelEndsAStalledSignIn) {
  std::atomic<bool> cancel{false};
  base::CurlSettings patient = m_login->GetCurlSettings();
  patient.transfer_timeout = std::chrono::minutes(2);
  patient.stall_timeout = std::chrono::seconds(0);
  patient.cancel = &cancel;
  m_login->SetCurlSettings(patient);
  Json::Value fault;
  fault["path"] = "/accounts/ClientLogin";
  fault["delay_ms"] = 100000;
  fault["count"] = 1;
  cloud().InjectFault(fault);
  std::future<bool> failed = std::async(std::launch::async, [&]() {
    return m_login->Login(cloud().user(), cloud().password(), "");
  });
  ASSERT_TRUE(cloud().WaitForRequests("signin", "/accounts/ClientLogin", 1, std::chrono::seconds(30)));
  cancel = true;
  ASSERT_EQ(std::future_status::ready, failed.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(failed.get());
  EXPECT_EQ("NetworkNotAvailable", m_login->m_error);
}

// A server TLS cannot verify, or a CA file that cannot be loaded, is not a network problem: the page
// hears that the secure connection could not be verified, and the log says so at error level,
// naming the CA file and the cause.
TEST_F(LoginGCPTest, UnverifiedServerIsNotANetworkProblem) {
  const std::string folder = ::testing::TempDir() + "login-ca-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/not-a-bundle.pem") << "no certificate here\n";
  const struct {
    const char* name;
    std::string ca_file;  // empty: libcurl's own bundle, which lacks devcloud's CA
    std::string cause;
  } cases[] = {
      {"a bundle without the server's CA", "", "certificate"},
      {"a missing CA file", folder + "/missing.pem", folder + "/missing.pem\""},
      {"a file that is not a CA bundle", folder + "/not-a-bundle.pem", folder + "/not-a-bundle.pem\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::CurlSettings settings;
    settings.ca_file = c.ca_file;
    settings.transfer_timeout = std::chrono::seconds(5);
    m_login->SetCurlSettings(settings);
    test_support::LogCapture errors(base::error);
    EXPECT_TRUE(m_login->Login(cloud().user(), cloud().password(), ""));
    EXPECT_EQ("SecureConnectionNotVerified", m_login->m_error);
    EXPECT_TRUE(SignInForms(cloud()).empty());
    const std::string log = errors.Text();
    EXPECT_NE(log.find("sign-in: the secure connection to 127.0.0.1 could not be verified against the CA file"),
              std::string::npos) << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
  }
  std::filesystem::remove_all(folder);
}

TEST_F(LoginGCPTest, UsesTheProxyInForce) {

  // The proxy named for the sign-in URL is used: a dead one makes the sign-in fail.
  std::string asked;
  m_login->SetProxySource([&](const std::string& url) {
    asked = url;
    WebProxy proxy;
    proxy.use_proxy = true;
    proxy.host = "127.0.0.1";
    proxy.port = test_support::FreeLoopbackPort();
    return proxy;
  });
  EXPECT_TRUE(m_login->Login(cloud().user(), cloud().password(), ""));
  EXPECT_EQ("NetworkNotAvailable", m_login->m_error);
  EXPECT_EQ(cloud().signin_url(), asked);
  EXPECT_TRUE(SignInForms(cloud()).empty());

  // ...unless the sign-in host is on its bypass list.
  m_login->SetProxySource([&](const std::string&) {
    WebProxy proxy;
    proxy.use_proxy = true;
    proxy.host = "127.0.0.1";
    proxy.port = test_support::FreeLoopbackPort();
    proxy.bypass_list = "127.0.0.1;";
    return proxy;
  });
  EXPECT_FALSE(m_login->Login(cloud().user(), cloud().password(), ""));
  EXPECT_EQ(2u, SignInForms(cloud()).size());
}

}  // namespace

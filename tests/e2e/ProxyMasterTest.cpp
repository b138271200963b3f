// ProxyMaster in process: the web actions, the stored sign-in and refused tokens, against devcloud
// and an empty private CUPS server.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "app/ProcessWiring.h"
#include "app/ProxyMaster.h"
#include "base/FullDisk.h"
#include "base/LogCapture.h"
#include "base/Callback.h"
#include "base/MessageLoop.h"
#include "e2e/Connector.h"
#include "printing/support/PrivateCups.h"
#include "service/ServiceProxy.h"
#include "settings/XmlConfig.h"
#include "settings/XmlPreferences.h"
#include "web/LoginGCP.h"

namespace {

using std::chrono::seconds;
using testsupport::DevCloud;
typedef std::map<std::string, std::string> StringMap;

// Tells the test when the worker has run the start-up with the stored sign-in, and when a refused
// token has been handled.
class TestMaster : public ProxyMaster {
 public:
  explicit TestMaster(const Parts& parts) : ProxyMaster(parts) {}
  ~TestMaster() override { TerminateRunnloop(); }
  void OnMessageLoopAvailable() override {
    ProxyMaster::OnMessageLoopAvailable();
    status_at_start = GetStatus();
    started.set_value();
  }
  void OnPostHandleInvalidTokenNotification() override {
    ProxyMaster::OnPostHandleInvalidTokenNotification();
    refused.set_value();
  }
  // Runs on the worker loop after everything posted before it.
  void Mark() { marked.set_value(); }
  // Waits until the tasks posted to the worker loop so far have run.
  bool Drain() {
    marked = std::promise<void>();
    std::future<void> done = marked.get_future();
    MainLoop()->PostTask(base::Bind(&TestMaster::Mark, this), true);
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  Status status_at_start = STATUS_DISABLED;
  std::promise<void> started;
  std::promise<void> refused;
  std::promise<void> marked;
};

class ProxyMasterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    problem = e2e::MachineProblem(false);
    if (!problem.empty()) return;
    cups = new testsupport::PrivateCups(true);
    cloud = new DevCloud();
    base::CurlSettings curl;
    curl.ca_file = cloud->ca_file();
    ServiceProxy::Options service;
    service.curl = curl;
    ServiceProxy::GetInstance().SetOptions(service);
    LoginGCP::GetInstance()->SetSignInUrl(cloud->signin_url());
    LoginGCP::GetInstance()->SetCurlSettings(curl);
    // Direct, without the process's preferences (which would live under /var/lib for root).
    LoginGCP::GetInstance()->SetProxySource([](const std::string&) { return WebProxy(); });
  }
  static void TearDownTestSuite() {
    delete cloud;
    delete cups;
  }

  void SetUp() override {
    if (!problem.empty()) GTEST_SKIP() << problem;
    cloud->ClearRequests();
    home.reset(new e2e::ConnectorHome(*cloud, 0));
    config.reset(new XmlConfig(home->config_file()));
    preferences.reset(new XmlPreferences(home->path("preferences.xml"), XmlPreferences::Options()));
  }

  void StartMaster() {
    ProxyMaster::Parts parts;
    parts.options = MakeProxyOptions(*config);
    parts.options.talk.web_proxy = nullptr;  // direct, without the process's preferences
    // The journal too stays in the home: left empty it follows the user, /var/lib for root.
    parts.options.journal_folder = home->path("journal");
    // A refused token is confirmed within a second rather than over a minute.
    parts.options.registration_retry_delay_ms = 50;
    parts.options.registration_retry_max_delay_ms = 200;
    parts.options.refusal_min_ms = 300;
    parts.config = config.get();
    parts.preferences = preferences.get();
    parts.login = LoginGCP::GetInstance();
    parts.web_server = &web_server;
    master.reset(new TestMaster(parts));
    std::future<void> started = master->started.get_future();
    master->RunloopWithinThread();
    ASSERT_EQ(started.wait_for(seconds(10)), std::future_status::ready);
  }

  std::string Action(const std::string& name, const StringMap& params = StringMap()) {
    StringMap results;
    master->OnHandleRequest(name, params, results);
    return results["content"];
  }

  std::string Stored(const char* key) { return preferences->GetSettings(key); }

  static std::string problem;
  static testsupport::PrivateCups* cups;
  static DevCloud* cloud;
  std::unique_ptr<e2e::ConnectorHome> home;
  std::unique_ptr<XmlConfig> config;
  std::unique_ptr<XmlPreferences> preferences;
  http::server::WebServer web_server;
  std::unique_ptr<TestMaster> master;
};

std::string ProxyMasterTest::problem;
testsupport::PrivateCups* ProxyMasterTest::cups = nullptr;
DevCloud* ProxyMasterTest::cloud = nullptr;

const char kDisabled[] = "{\"GCP\":false,\"QUEN\":false}\n";

TEST_F(ProxyMasterTest, FailedSignInsAnswerFalseAndStoreNothing) {
  StartMaster();
  struct Case {
    const char* name;
    std::string password;
    bool captcha;
    std::string answer;  // "" = checked by its parts below
    ProxyMaster::Status status;
  };
  const Case cases[] = {
      {"empty password", "", false, "{\"GCPEnabled\":false}\n", ProxyMaster::STATUS_DISABLED},
      {"wrong password", "wrong", false,
       "{\"GCPEnabled\":false,\"LoginError\":\"BadAuthentication\"}\n",
       ProxyMaster::STATUS_LOGGING_IN},
      {"captcha demanded", cloud->password(), true, "", ProxyMaster::STATUS_LOGGING_IN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.captcha) cloud->RequireCaptcha(true);
    const std::string answer =
        Action("enableGCP", {{"username", cloud->user()}, {"password", c.password}});
    if (c.captcha) {
      cloud->RequireCaptcha(false);
      Json::Value value;
      ASSERT_TRUE(Json::Reader().parse(answer, value));
      EXPECT_FALSE(value["GCPEnabled"].asBool());
      EXPECT_EQ(value["LoginError"].asString(), "CaptchaRequired");
      EXPECT_FALSE(value["CaptchaURL"].asString().empty());
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(master->GetStatus(), c.status);
    EXPECT_EQ(Action("queryStatus"), kDisabled);
    EXPECT_EQ(Stored(g_authentication_userid_key), "");
    EXPECT_EQ(Stored(g_authentication_print_token_key), "");
  }
}

TEST_F(ProxyMasterTest, SignInEnablesStoresAndSignOutForgetsTheTokens) {
  StartMaster();
  EXPECT_EQ(Action("queryStatus"), kDisabled);
  EXPECT_EQ(Action("enableGCP", {{"username", cloud->user()}, {"password", cloud->password()}}),
            "{\"GCPEnabled\":true}\n");
  EXPECT_EQ(master->GetStatus(), ProxyMaster::STATUS_ENABLED);
  ASSERT_TRUE(master->Drain());  // the tokens are stored on the worker thread
  EXPECT_FALSE(Stored(g_authentication_xmpp_token_key).empty());
  EXPECT_EQ(Stored(g_authentication_userid_key), cloud->user());
  EXPECT_FALSE(Stored(g_authentication_print_token_key).empty());

  // No printers on this server: the registration ends with none and the list stays out.
  ASSERT_TRUE(cloud->WaitForRequests("cloudprint", "/cloudprint/list", 1, seconds(30)));
  // The task that asked for the list has ended, then the task it left to end the run.
  ASSERT_TRUE(master->Drain());
  ASSERT_TRUE(master->Drain());
  const std::string enabled_status =
      "{\"GCP\":true,\"PrintersCount\":0,\"QUEN\":false,\"quenusername\":\"\","
      "\"switchToIndexPage\":false,\"username\":\"" + cloud->user() + "\"}\n";
  EXPECT_EQ(Action("queryStatus"), enabled_status);
  EXPECT_EQ(Action("getquenmailaddress"), "{\"quenemailaddress\":\"\"}\n");

  // A failed sign-in while the service is on (a typo, or any local process) changes nothing: the
  // service, the account and its stored tokens, and what the page is told.
  const std::map<std::string, std::string> stored = master->StoredAuthentication();
  const struct {
    const char* name;
    std::string username;
    std::string password;
    bool captcha;
  } failures[] = {
      {"empty password", "other@devcloud.test", "", false},
      {"wrong password", cloud->user(), "wrong", false},
      {"another account", "other@devcloud.test", "wrong", false},
      {"captcha demanded", cloud->user(), cloud->password(), true},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    if (f.captcha) cloud->RequireCaptcha(true);
    Json::Value failed;
    ASSERT_TRUE(Json::Reader().parse(
        Action("enableGCP", {{"username", f.username}, {"password", f.password}}), failed));
    if (f.captcha) cloud->RequireCaptcha(false);
    EXPECT_FALSE(failed["GCPEnabled"].asBool());
    EXPECT_EQ(master->GetStatus(), ProxyMaster::STATUS_ENABLED);
    EXPECT_TRUE(master->IsEnabled());
    EXPECT_EQ(Action("queryStatus"), enabled_status);
    EXPECT_EQ(master->StoredAuthentication(), stored);
  }

  Json::Value config_answer;
  ASSERT_TRUE(Json::Reader().parse(Action("queryConfig"), config_answer));
  EXPECT_EQ(config_answer["ProxyId"].asString(), preferences->GetProxyId());
  EXPECT_EQ(config_answer["QuenServer"].asString(), cloud->eprint_url());

  // The e-mail address dialog: not while there is no address to show, and asking then does not
  // use up the one offer; once an address is known, once for each account.
  const char kShow[] = "{\"Display\":true}\n";
  const char kHide[] = "{\"Display\":false}\n";
  EXPECT_EQ(Action("displaygetmailaddressdialog"), kHide);
  EXPECT_EQ(Stored(g_display_get_mail_address_key), "");
  aio::EPrintSettings address;
  address.enabled = true;
  address.email_address = "printer@eprint.test";
  master->OnUpdateEPrintSettings(address);  // as the backend reports a printer's new address
  EXPECT_EQ(Action("displaygetmailaddressdialog"), kShow);
  EXPECT_EQ(Action("displaygetmailaddressdialog"), kHide);
  // Last offered to another account: offered again to this one.
  preferences->SetSettings(g_last_userid_key, "other@devcloud.test");
  EXPECT_EQ(Action("displaygetmailaddressdialog"), kShow);

  {
    // A sign-out leaves a line at info.
    test_support::LogCapture log(base::info);
    EXPECT_EQ(Action("disableGCP"), "{\"GCPDisabled\":true}\n");
    EXPECT_NE(log.Text().find("Logout succeed: " + cloud->user() + " is signed out and the cloud service is off; "
                              "sign in on the web user interface to print again"),
              std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(Action("queryStatus"), kDisabled);
  EXPECT_EQ(Stored(g_authentication_print_token_key), "");
  EXPECT_EQ(Stored(g_authentication_xmpp_token_key), "");
  EXPECT_EQ(Stored(g_authentication_userid_key), cloud->user());

  StringMap results;
  master->OnHandleRequest("noSuchAction", {}, results);
  EXPECT_TRUE(results.empty());
  master->OnHandleRequest("defaultPage", {}, results);
  EXPECT_EQ(results["path"], "/index.html");
}

// The account is accepted but the preferences sit on a full disk: the page hears that the sign-in
// failed, the service stays off, the stored sign-in is the old one; with room again it works.
TEST_F(ProxyMasterTest, SignInThatCannotBeStoredIsAFailedSignIn) {
  std::string old_file;
  {
    XmlPreferences old(home->path("old.xml"), XmlPreferences::Options());
    old.SetSettings({{g_authentication_userid_key, "old@devcloud.test"}});
    old_file = e2e::ReadText(home->path("old.xml"));
  }
  test_support::FullDisk disk({{"preferences.xml", old_file}});
  if (!disk.Problem().empty()) GTEST_SKIP() << disk.Problem();
  preferences.reset(new XmlPreferences(disk / "preferences.xml", XmlPreferences::Options()));
  StartMaster();
  const StringMap sign_in = {{"username", cloud->user()}, {"password", cloud->password()}};
  EXPECT_EQ(Action("enableGCP", sign_in),
            "{\"GCPEnabled\":false,\"LoginError\":\"CannotStoreSignIn\"}\n");
  EXPECT_EQ(master->GetStatus(), ProxyMaster::STATUS_DISABLED);
  EXPECT_EQ(Action("queryStatus"), kDisabled);
  EXPECT_EQ(e2e::ReadText((disk / "preferences.xml").string()), old_file);
  EXPECT_EQ(Stored(g_authentication_userid_key), "old@devcloud.test");
  EXPECT_EQ(Stored(g_authentication_print_token_key), "");

  disk.Free();
  EXPECT_EQ(Action("enableGCP", sign_in), "{\"GCPEnabled\":true}\n");
  XmlPreferences reloaded(disk / "preferences.xml", XmlPreferences::Options());
  EXPECT_EQ(reloaded.GetSettings(g_authentication_userid_key), cloud->user());
  EXPECT_FALSE(reloaded.GetSettings(g_authentication_print_token_key).empty());
  EXPECT_TRUE(master->Drain());
}

TEST_F(ProxyMasterTest, StoredTokensEnableTheServiceAtStart) {
  const Json::Value tokens = cloud->IssueTokens();
  preferences->SetSettings(g_authentication_userid_key, cloud->user());
  preferences->SetSettings(g_authentication_print_token_key, tokens["print_token"].asString());
  preferences->SetSettings(g_authentication_xmpp_token_key, tokens["xmpp_token"].asString());
  StartMaster();
  EXPECT_EQ(master->status_at_start, ProxyMaster::STATUS_ENABLED);
  ASSERT_TRUE(cloud->WaitForXmppSubscription(preferences->GetProxyId(), seconds(30)));
  Json::Value status;
  ASSERT_TRUE(Json::Reader().parse(Action("queryStatus"), status));
  EXPECT_TRUE(status["GCP"].asBool());
  EXPECT_EQ(status["username"].asString(), cloud->user());
}

// The cloud refuses the stored tokens: the service goes off, the tokens are forgotten, the account
// stays.
TEST_F(ProxyMasterTest, RefusedTokensSignOut) {
  const Json::Value tokens = cloud->IssueTokens();
  cloud->Revoke();
  preferences->SetSettings(g_authentication_userid_key, cloud->user());
  preferences->SetSettings(g_authentication_print_token_key, tokens["print_token"].asString());
  preferences->SetSettings(g_authentication_xmpp_token_key, tokens["xmpp_token"].asString());
  test_support::LogCapture log(base::info);
  StartMaster();
  EXPECT_EQ(master->status_at_start, ProxyMaster::STATUS_ENABLED);
  ASSERT_EQ(master->refused.get_future().wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(master->GetStatus(), ProxyMaster::STATUS_INVALID_TOKEN);
  EXPECT_NE(log.Text().find("Signed out: the cloud refused the sign-in of " + cloud->user() +
                            " and the cloud service is off; sign in on the web user interface to print again"),
            std::string::npos)
      << log.Text();
  // Off, and the sign-in page learns why.
  EXPECT_EQ(Action("queryStatus"), "{\"GCP\":false,\"QUEN\":false,\"switchToIndexPage\":true}\n");
  EXPECT_EQ(Stored(g_authentication_print_token_key), "");
  EXPECT_EQ(Stored(g_authentication_xmpp_token_key), "");
  EXPECT_EQ(Stored(g_authentication_userid_key), cloud->user());
  EXPECT_FALSE(master->IsEnabled());
  // The next sign-in, even a failed one, replaces the reason with its own answer.
  Action("enableGCP", {{"username", cloud->user()}, {"password", "wrong"}});
  EXPECT_EQ(Action("queryStatus"), kDisabled);
}

TEST_F(ProxyMasterTest, WithoutStoredTokensTheServiceStaysOff) {
  preferences->SetSettings(g_authentication_userid_key, cloud->user());
  preferences->SetSettings(g_authentication_print_token_key, "print");
  StartMaster();
  EXPECT_EQ(master->GetStatus(), ProxyMaster::STATUS_DISABLED);
  EXPECT_FALSE(master->IsEnabled());
}

}  // namespace

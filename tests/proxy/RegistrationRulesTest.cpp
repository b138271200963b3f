// The rules around registration, against devcloud and a private cupsd: a run never holds up the
// printers it registers, a job is reported with its own account's token, a rate limit never hides a
// refusal, and the printers file keeps only printers that still exist.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/LogCapture.h"
#include "proxy/JobJournal.h"
#include "proxy/ProxyTestSupport.h"
#include "service/ServiceResult.h"

using namespace proxytest;

class RegistrationRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bed_ = new TestBed(); }
  static void TearDownTestSuite() { delete bed_; }

  void SetUp() override {
    cloud().Admin("DELETE", "/faults");
    proxy_id_ = std::string("rules-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Restart(FastOptions(cloud()));
  }
  void TearDown() override { proxy_.reset(); }

  static testsupport::DevCloud& cloud() { return bed_->cloud; }
  // A fresh proxy service object (the connector stopped and started again).
  void Restart(const aio::ProxyOptions& options) {
    proxy_.reset();
    proxy_ = std::make_unique<TestProxy>(options);
    proxy_->RunloopWithinThread();
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->loops_made == 1; }));
  }
  // Signs in as user (empty: the cloud's first account) with fresh tokens.
  void SignIn(const std::string& user = std::string()) {
    const Json::Value tokens = cloud().IssueTokens(user);
    proxy_->ForgetStatus();
    ASSERT_TRUE(proxy_->EnableProxyService(cloud().cloudprint_url(), tokens["user"].asString(),
                                           tokens["print_token"].asString(), tokens["xmpp_token"].asString(),
                                           proxy_id_));
  }
  // Waits until a registration run has ended and the tasks it queued have run.
  void WaitForRegistration() {
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->registration_status >= 0; }));
    proxy_->RunOnWorker([] {});
  }
  // This proxy's printers at the cloud of user (empty: the first account), by name.
  std::map<std::string, std::string> PrinterIds(const std::string& user = std::string()) {
    const std::string owner = user.empty() ? cloud().IssueTokens()["user"].asString() : user;
    std::map<std::string, std::string> ids;
    for (const Json::Value& printer : cloud().ListPrinters()) {
      if (printer["proxy"].asString() == proxy_id_ && printer["owner"].asString() == owner) {
        ids[printer["name"].asString()] = printer["id"].asString();
      }
    }
    return ids;
  }
  std::string QueuePdf(const std::string& printer_id) {
    Json::Value job;
    job["printer"] = printer_id;
    job["title"] = "page";
    job["content_type"] = "application/pdf";
    job["document_path"] = bed_->pdf();
    return cloud().QueueJob(job)["id"].asString();
  }
  std::filesystem::path JournalFile(const char* extension) {
    return aio::JobJournal::FileFor(cloud().state_dir() + "/journals", proxy_id_).replace_extension(extension);
  }

  static TestBed* bed_;
  std::string proxy_id_;
  std::unique_ptr<TestProxy> proxy_;
};

TestBed* RegistrationRulesTest::bed_ = nullptr;

// Many queues against a register that takes 1.5 s: the first printer the run registers prints a job
// to its end while the run still registers the others.
TEST_F(RegistrationRulesTest, PrinterRegisteredByARunPrintsWhileTheRunGoesOn) {
  std::vector<std::string> added;
  for (int i = 0; i < 24; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "Tavex_Run_%02d", i);
    added.push_back(name);
    bed_->cups.AddQueue(name, {"Tavex", "AiO 900"});
  }
  Json::Value slow;
  slow["path"] = "/cloudprint/register";
  slow["delay_ms"] = 1500;
  slow["count"] = 1000;
  cloud().InjectFault(slow);
  const size_t stored = cloud().ListPrinters().size();
  SignIn();
  ASSERT_TRUE(cloud().WaitForXmppSubscription(proxy_id_, 20s));
  ASSERT_TRUE(cloud().WaitForPrinters(stored + 1, 30s));
  const auto printers = PrinterIds();
  ASSERT_FALSE(printers.empty());
  const std::string job = QueuePdf(printers.begin()->second);
  EXPECT_TRUE(cloud().WaitForJobStatus(job, "done", 30s));
  // 27 queues at 1.5 s each: the run has not ended.
  bool registering = false;
  proxy_->RunOnWorker([&] { registering = proxy_->Backend() != nullptr && proxy_->Backend()->IsRegistering(); });
  EXPECT_TRUE(registering);
  proxy_.reset();
  cloud().Admin("DELETE", "/faults");
  for (const std::string& name : added) ASSERT_EQ(0, bed_->cups.Tool({"lpadmin", "-x", name}));
}

// A journal that lost its account's mark: the first account's job, held in CUPS over a sign-out and
// a restart, prints while another account is signed in. That account's cloud does not know it; the
// row is kept, and the job is reported "done" with its own account's token at its next sign-in.
TEST_F(RegistrationRulesTest, JobOfAJournalWithoutItsMarkIsReportedWithItsOwnToken) {
  const std::string second = proxy_id_ + "@second.test";
  cloud().AddAccount(second, "secret");
  SignIn();
  WaitForRegistration();
  ASSERT_TRUE(cloud().WaitForXmppSubscription(proxy_id_, 20s));
  const std::string job = QueuePdf(PrinterIds().at("Tavex_Stopped"));  // held while the queue is stopped
  ASSERT_TRUE(cloud().WaitForJobStatus(job, "in_progress", 20s));
  proxy_->DisableProxyService();
  Restart(FastOptions(cloud()));
  const std::filesystem::path mark = JournalFile(".account");
  ASSERT_TRUE(std::filesystem::remove(mark));

  cloud().ClearRequests();
  SignIn(second);
  WaitForRegistration();
  ASSERT_EQ(0, bed_->cups.Tool({"cupsenable", "Tavex_Stopped"}));
  // The second account's report of the job, answered that it has no such job.
  ASSERT_TRUE(cloud().WaitForRequests("cloudprint", "/cloudprint/control", 1, 30s));
  proxy_->RunOnWorker([] {});
  ASSERT_EQ(0, bed_->cups.Tool({"cupsdisable", "Tavex_Stopped"}));
  EXPECT_EQ("in_progress", cloud().GetJob(job)["status"].asString());

  SignIn();
  EXPECT_TRUE(cloud().WaitForJobStatus(job, "done", 30s));
}

// A rate limit that lasts, then a plain refusal: the rate limit is logged as one (also when a refused
// push sign-in is put to the cloud), and the refusal is confirmed from the short pause again, not
// from the rate limit's long one. The user is signed out once the refusal has lasted.
TEST_F(RegistrationRulesTest, RefusalAfterALastingRateLimitIsConfirmedFromTheShortPause) {
  aio::ProxyOptions options = FastOptions(cloud());
  options.registration_retry_max_delay_ms = 60000;
  Restart(options);
  SignIn();
  WaitForRegistration();
  ASSERT_TRUE(cloud().WaitForXmppSubscription(proxy_id_, 20s));
  proxy_->RunOnWorker([] {});
  test_support::LogCapture log(base::warning);
  Json::Value quota;
  quota["path"] = "/cloudprint/list";
  quota["status"] = 403;
  quota["body"] = "Quota exceeded for quota metric 'Requests'";
  quota["count"] = 5;
  cloud().InjectFault(quota);
  Json::Value refusal;
  refusal["path"] = "/cloudprint/";
  refusal["status"] = 403;
  refusal["body"] = "Forbidden";
  refusal["count"] = 1000000;
  // The push sign-in refused while the cloud rate limits: the first list answers with the quota.
  proxy_->RunOnWorker([this] { proxy_->Backend()->OnPushSignInRefused(); });
  proxy_->RunOnWorker([] {});
  cloud().InjectFault(refusal);
  ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->post_invalid_token == 1; }));
  const std::string text = log.Text();
  EXPECT_EQ(std::string::npos, text.find("takes the token")) << text;
  EXPECT_EQ(std::string::npos, text.find("takes the print token")) << text;
  EXPECT_NE(std::string::npos,
            text.find("The cloud print service rate limits the requests; the cloud print service is asked again in "))
      << text;
  // The first confirmed refusal plans the next confirmation after the first pause of the back-off.
  const size_t first = text.find("refused the print token (1 time(s) in a row)");
  ASSERT_NE(std::string::npos, first) << text;
  const size_t pause = text.find("is asked again in ", first);
  ASSERT_NE(std::string::npos, pause) << text;
  EXPECT_EQ(std::to_string(options.registration_retry_delay_ms) + " ms",
            text.substr(pause + 18, std::to_string(options.registration_retry_delay_ms).size() + 3))
      << text;
}

// Account changes while each account's printers are deleted at its cloud in between: the printers
// file keeps the entries of the printers that exist (each account's, for its next sign-in) and loses
// those of the printers gone, with their e-mail print registrations; it does not grow.
TEST_F(RegistrationRulesTest, PrintersFileDoesNotGrowAcrossAccountChanges) {
  const std::string second = proxy_id_ + "@second.test";
  cloud().AddAccount(second, "secret");
  auto entries = [this] {
    std::ifstream in(JournalFile(".printers"));
    Json::Value root;
    in >> root;
    return root.size();
  };
  auto delete_printers_of = [this](const std::string& user) {
    const std::string token = cloud().IssueTokens(user)["print_token"].asString();
    for (const auto& printer : PrinterIds(user)) {
      CloudPrinterInfo gone;
      gone.id = printer.second;
      ASSERT_EQ(SERVICE_OK, ServiceProxy::GetInstance().DeletePrinter(cloud().cloudprint_url(), token, gone));
    }
  };
  const std::string first = cloud().IssueTokens()["user"].asString();
  const std::vector<std::string> accounts = {first, second, first, second, first};
  std::vector<unsigned> sizes;
  for (size_t round = 0; round < accounts.size(); ++round) {
    SCOPED_TRACE(round);
    if (round >= 2) delete_printers_of(accounts[round]);
    cloud().ClearRequests();
    SignIn(accounts[round]);
    WaitForRegistration();
    const size_t queues = PrinterIds(accounts[round]).size();
    ASSERT_TRUE(cloud().WaitForRequests("eprint", "/eprint/register", queues, 20s));
    if (round >= 2) {
      // The e-mail print registrations of the printers deleted at the cloud are removed.
      EXPECT_TRUE(cloud().WaitForRequests("eprint", "/eprint/delete", queues, 20s));
    }
    proxy_->RunOnWorker([] {});
    proxy_->RunOnWorker([] {});
    sizes.push_back(entries());
    proxy_->DisableProxyService();
  }
  const unsigned per_account = sizes[0];
  ASSERT_GT(per_account, 0u);
  for (size_t round = 1; round < sizes.size(); ++round) {
    EXPECT_EQ(2 * per_account, sizes[round]) << round;
  }
}

// The print proxy core as a whole: a proxy service object with its worker thread, against devcloud
// (cloud print, e-mail print, XMPP push) and a private cupsd, with millisecond periods.
#include <cups/cups.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "printing/support/PdfFixtures.h"
#include "printing/support/PrivateCups.h"
#include "proxy/ProxyTestSupport.h"

using namespace proxytest;
using testsupport::DevCloud;
using testsupport::PrivateCups;

namespace {

const std::set<std::string> kQualifying = {"Tavex_AiO_500", "Tavex_AiO_700", "Tavex_Stopped"};

int CupsJobCount(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs(&jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(count, jobs);
  return count;
}

}  // namespace

class ProxyServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new DevCloud();
    cups_ = new PrivateCups();
    cups_->AddQueue("Tavex_Hold", {"Tavex", "AiO 900", "--action", "hold"});
    UseDevCloud(*cloud_);
    pdf_ = new testsupport::TempDir("skyproxy");
    testsupport::WritePdf(pdf_->path() + "/page.pdf", "[0 0 595 842]");
  }
  static void TearDownTestSuite() {
    delete pdf_;
    delete cups_;
    delete cloud_;
  }

  void SetUp() override {
    cloud_->Admin("DELETE", "/faults");
    proxy_id_ = std::string("proxy-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    proxy_ = std::make_unique<TestProxy>(FastOptions(*cloud_));
    proxy_->RunloopWithinThread();
    ASSERT_TRUE(WaitUntil([this] { return proxy_->MainLoop() != nullptr; }));
  }
  void TearDown() override { proxy_.reset(); }

  void Enable() {
    const Json::Value tokens = cloud_->IssueTokens();
    ASSERT_TRUE(proxy_->EnableProxyService(cloud_->cloudprint_url(), tokens["user"].asString(),
                                           tokens["print_token"].asString(), tokens["xmpp_token"].asString(),
                                           proxy_id_));
  }
  // Registration has ended (status no longer -1) and every printer task queued so far has run.
  void WaitForRegistration() {
    ASSERT_TRUE(WaitUntil([this] { return proxy_->RegistrationStatus() >= 0; }));
    proxy_->RunOnWorker([] {});
  }
  Json::Value QueuePdf(const std::string& printer, const std::vector<std::string>& tags = {}) {
    Json::Value job;
    job["printer"] = printer;
    job["title"] = "page";
    job["content_type"] = "application/pdf";
    job["document_path"] = pdf_->path() + "/page.pdf";
    Json::Value tag_list(Json::arrayValue);
    for (const std::string& tag : tags) tag_list.append(tag);
    job["tags"] = tag_list;
    return cloud_->QueueJob(job);
  }
  std::set<std::string> CloudNames() {
    std::set<std::string> names;
    for (const auto& entry : CloudPrinters(*cloud_, proxy_id_)) names.insert(entry.first);
    return names;
  }

  static DevCloud* cloud_;
  static PrivateCups* cups_;
  static testsupport::TempDir* pdf_;
  std::string proxy_id_;
  std::unique_ptr<TestProxy> proxy_;
};

DevCloud* ProxyServiceTest::cloud_ = nullptr;
PrivateCups* ProxyServiceTest::cups_ = nullptr;
testsupport::TempDir* ProxyServiceTest::pdf_ = nullptr;

TEST_F(ProxyServiceTest, RegistersPrintsByPushAndShowsTheEmailAddress) {
  int status = 0;
  Json::Value list;
  ASSERT_TRUE(proxy_->GetPrinterList(status, list));
  EXPECT_EQ(0, status);
  EXPECT_TRUE(list.isNull());

  Enable();
  WaitForRegistration();
  std::set<std::string> expected = kQualifying;
  expected.insert("Tavex_Hold");
  EXPECT_EQ(expected, CloudNames());
  EXPECT_EQ(4, proxy_->RegistrationStatus());

  // Every printer announced itself to the e-mail print service, with the default serial.
  const std::map<std::string, Json::Value> printers = CloudPrinters(*cloud_, proxy_id_);
  ASSERT_TRUE(WaitUntil([&] {
    int found = 0;
    for (const Json::Value& entry : cloud_->EPrintRegistrations()) {
      for (const auto& printer : printers) found += entry["printerId"].asString() == printer.second["id"].asString();
    }
    return found == 4;
  }));
  for (const Json::Value& entry : cloud_->EPrintRegistrations()) {
    if (entry["printerId"].asString() == printers.at("Tavex_AiO_700")["id"].asString()) {
      EXPECT_EQ("0000000", entry["printerTsn"].asString());
    }
  }

  // A job pushed over XMPP is printed and its states reach the cloud.
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const std::string job_id = QueuePdf("Tavex_AiO_700")["id"].asString();
  ASSERT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
  const Json::Value job = cloud_->GetJob(job_id);
  EXPECT_EQ("in_progress", job["reported"][0].asString());
  EXPECT_EQ("done", job["reported"][1].asString());
  EXPECT_EQ(2u, job["reported"].size());

  // Addresses on two printers: the CUPS default one is shown; the list carries both.
  cloud_->EnableEmailAddress(printers.at("Tavex_AiO_700")["id"].asString(), "seven@eprint.test");
  cloud_->EnableEmailAddress(printers.at("Tavex_AiO_500")["id"].asString(), "five@eprint.test");
  aio::EPrintSettings shown;
  ASSERT_TRUE(WaitUntil([&] {
    proxy_->GetEPrintSettings(shown);  // asks for a refresh while nothing is enabled
    return shown.enabled && shown.email_address == "five@eprint.test";
  }));
  EXPECT_EQ("Tavex_AiO_500", shown.printer_name);
  EXPECT_TRUE(shown.is_default);
  ASSERT_TRUE(WaitUntil([&] {
    proxy_->GetPrinterList(status, list);
    for (const Json::Value& entry : list) {
      if (entry["PrinterName"].asString() == "Tavex_AiO_700") return entry["EmailAddres"].asString() == "seven@eprint.test";
    }
    return false;
  }));
  EXPECT_EQ(4u, list.size());

  // Switching off clears what the user interface shows; late settings are ignored.
  proxy_->DisableProxyService();
  proxy_->OnUpdateEPrintSettings(shown);
  proxy_->GetEPrintSettings(shown);
  EXPECT_FALSE(shown.enabled);
  EXPECT_EQ("", shown.email_address);
}

TEST_F(ProxyServiceTest, CloudPrinterWithoutQueueIsDeletedAndNamesMatchInAnyCase) {
  Json::Value gone;
  gone["name"] = "Gone_Queue";
  gone["proxy"] = proxy_id_;
  cloud_->Admin("POST", "/printers", &gone);
  Json::Value other_case;
  other_case["name"] = "tavex_aio_700";
  other_case["proxy"] = proxy_id_;
  cloud_->Admin("POST", "/printers", &other_case);

  Enable();
  WaitForRegistration();
  ASSERT_TRUE(WaitUntil([this] { return CloudNames().count("Gone_Queue") == 0; }));
  // The queue whose name differs only in letter case was taken from the cloud, not registered again.
  EXPECT_EQ(1u, CloudNames().count("tavex_aio_700"));
  EXPECT_EQ(0u, CloudNames().count("Tavex_AiO_700"));
}

TEST_F(ProxyServiceTest, JobOfferedAgainIsNotPrintedTwice) {
  Enable();
  WaitForRegistration();
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const int before = CupsJobCount("Tavex_Hold");

  // The first "in_progress" report fails, so the cloud offers the job again at the next check.
  Json::Value fault;
  fault["path"] = "/cloudprint/control";
  fault["status"] = 500;
  fault["count"] = 1;
  cloud_->InjectFault(fault);
  const std::string job_id = QueuePdf("Tavex_Hold")["id"].asString();
  ASSERT_TRUE(WaitUntil([&] { return CupsJobCount("Tavex_Hold") == before + 1; }));
  Json::Value push;
  push["proxy"] = proxy_id_;
  push["data"] = CloudPrinters(*cloud_, proxy_id_).at("Tavex_Hold")["id"].asString();
  cloud_->Admin("POST", "/xmpp/push", &push);

  ASSERT_TRUE(cloud_->WaitForJobStatus(job_id, "in_progress", 20s));
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(before + 1, CupsJobCount("Tavex_Hold"));
  EXPECT_GE(cloud_->GetJob(job_id)["fetches"].asInt(), 2);
}

TEST_F(ProxyServiceTest, RefusedTokenDisablesTheServiceOnce) {
  Enable();
  WaitForRegistration();
  ASSERT_TRUE(proxy_->IsEnabled());
  // Two refusals reported close together: disabled once, each hook once.
  proxy_->RunOnWorker([this] {
    proxy_->OnInvalidToken();
    proxy_->OnInvalidToken();
  });
  ASSERT_TRUE(WaitUntil([this] { return !proxy_->IsEnabled(); }));
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(1, proxy_->got_invalid_token.load());
  EXPECT_EQ(1, proxy_->post_invalid_token.load());

  // The cloud refuses the tokens: the job check that a push causes switches the service off.
  Enable();
  WaitForRegistration();
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  cloud_->Revoke();
  Json::Value push;
  push["proxy"] = proxy_id_;
  push["data"] = CloudPrinters(*cloud_, proxy_id_).at("Tavex_AiO_500")["id"].asString();
  cloud_->Admin("POST", "/xmpp/push", &push);
  ASSERT_TRUE(WaitUntil([this] { return !proxy_->IsEnabled(); }));
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(2, proxy_->got_invalid_token.load());
  EXPECT_EQ(2, proxy_->post_invalid_token.load());
}

TEST_F(ProxyServiceTest, EnablingAgainReplacesTheBackend) {
  Enable();
  Enable();
  Enable();
  WaitForRegistration();
  EXPECT_EQ(4u, CloudNames().size());
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const std::string job_id = QueuePdf("Tavex_AiO_500")["id"].asString();
  ASSERT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
  EXPECT_EQ(2u, cloud_->GetJob(job_id)["reported"].size());
}

TEST_F(ProxyServiceTest, UnreachableCupsDeletesNoPrinter) {
  Enable();
  WaitForRegistration();
  ASSERT_EQ(4u, CloudNames().size());
  proxy_->DisableProxyService();

  cups_->Stop();
  Enable();
  // The printers are made from the cloud's list and started while CUPS cannot be asked.
  WaitForRegistration();
  EXPECT_EQ(0, proxy_->RegistrationStatus());
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(4u, CloudNames().size());

  // CUPS comes back: the printer set is seen again and nothing was lost or registered twice.
  cups_->Restart();
  ASSERT_TRUE(WaitUntil([this] { return proxy_->RegistrationStatus() == 4; }));
  proxy_->RunOnWorker([] {});
  size_t listed = 0;
  for (const Json::Value& printer : cloud_->ListPrinters()) listed += printer["proxy"].asString() == proxy_id_;
  EXPECT_EQ(4u, listed);
}

TEST(ProxyServiceObject, StopsCleanlyInEveryState) {
  aio::ProxyOptions options;
  {
    TestProxy never_started(options);
  }
  {
    TestProxy stopped_twice(options);
    stopped_twice.RunloopWithinThread();
    stopped_twice.TerminateRunnloop();
    stopped_twice.TerminateRunnloop();
    EXPECT_EQ(nullptr, stopped_twice.MainLoop());
    // Without a worker loop the service cannot be switched on, and says so.
    EXPECT_FALSE(stopped_twice.EnableProxyService("u", "u", "p", "x", "id"));
    // Started again after a stop.
    stopped_twice.RunloopWithinThread();
    ASSERT_TRUE(WaitUntil([&] { return stopped_twice.MainLoop() != nullptr; }));
  }
  {
    // An empty string: the backend starts nothing and the status stays -1.
    TestProxy invalid(options);
    invalid.RunloopWithinThread();
    ASSERT_TRUE(WaitUntil([&] { return invalid.MainLoop() != nullptr; }));
    EXPECT_TRUE(invalid.EnableProxyService("https://127.0.0.1:1/cloudprint", "u@x.test", "p", "", "id"));
    invalid.RunOnWorker([] {});
    EXPECT_EQ(-1, invalid.RegistrationStatus());
  }
}

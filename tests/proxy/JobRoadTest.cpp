// One printer's job road and the cloud helper's result mapping, driven directly on a loop of the test
// thread, against devcloud and a private cupsd.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/MessageLoop.h"
#include "proxy/CloudPrintHelper.h"
#include "proxy/PrintJob.h"
#include "proxy/Printer.h"
#include "proxy/ProxyTestSupport.h"

using namespace proxytest;
using testsupport::DevCloud;

namespace {

struct Recorder : aio::Printer::Delegate, aio::CloudPrintHelper::ListDelegate, IErrorHandler {
  void OnEPrintSettingsChanged() override { ++eprint_changes; }
  void OnPrinterShutdownNotify(aio::Printer*, const std::string& name) override { shut_down.push_back(name); }
  void OnInvalidToken() override { ++invalid_tokens; }
  void OnCloudPrintersNotified(bool ok, const boost::shared_ptr<aio::CloudPrintHelper::PrinterList>& list) override {
    lists.push_back(ok);
    last_list = list;
  }
  void OnError(int source, int code) override { errors.push_back({source, code}); }

  int eprint_changes = 0;
  int invalid_tokens = 0;
  std::vector<std::string> shut_down;
  std::vector<bool> lists;
  boost::shared_ptr<aio::CloudPrintHelper::PrinterList> last_list;
  std::vector<std::pair<int, int>> errors;
};

}  // namespace

class JobRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bed_ = new TestBed();
    cloud_ = &bed_->cloud;
  }
  static void TearDownTestSuite() { delete bed_; }

  void SetUp() override {
    cloud_->Admin("DELETE", "/faults");
    const Json::Value tokens = cloud_->IssueTokens();
    info_ = {cloud_->cloudprint_url(), tokens["user"].asString(), tokens["print_token"].asString(),
             tokens["xmpp_token"].asString(),
             std::string("road-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    print_system_.reset(new aio::PrintSystemCUPS(aio::PrintBackend::CreateInstance(), FastCupsPeriods()));
    print_system_->Init();
    Json::Value printer;
    printer["name"] = "Tavex_AiO_700";
    printer["proxy"] = info_.proxy_id;
    printer_id_ = cloud_->Admin("POST", "/printers", &printer)["id"].asString();
    printer_.reset(new aio::Printer(info_, &recorder_, print_system_.get(), &recorder_, FastOptions(*cloud_)));
    CloudPrinterInfo cloud_printer;
    cloud_printer.id = printer_id_;
    cloud_printer.name = "Tavex_AiO_700";
    printer_->SetCloudPrinter(cloud_printer);
    cloud_->ClearRequests();
  }

  std::string Queue(const std::string& content_type, const std::string& served_type,
                    const std::vector<std::string>& tags = {}) {
    Json::Value job;
    job["printer"] = printer_id_;
    job["content_type"] = content_type;
    job["served_content_type"] = served_type;
    job["document_path"] = bed_->pdf();
    Json::Value tag_list(Json::arrayValue);
    for (const std::string& tag : tags) tag_list.append(tag);
    job["tags"] = tag_list;
    return cloud_->QueueJob(job)["id"].asString();
  }
  boost::shared_ptr<CloudPrintJob> FetchOne() {
    boost::shared_ptr<aio::CloudPrintHelper::JobList> jobs;
    EXPECT_TRUE(aio::CloudPrintHelper::GetAvailableJobs(&recorder_, info_.service_url, info_.print_token,
                                                        printer_id_, "poll", jobs));
    EXPECT_EQ(1u, jobs->size());
    return jobs->empty() ? boost::shared_ptr<CloudPrintJob>() : jobs->front();
  }
  Json::Value Downloads() {
    Json::Value requests;
    cloud_->WaitForRequests("cloudprint", "/cloudprint/download", 0, 1s, &requests);
    return requests;
  }
  void Fault(const std::string& path, int status) { InjectStatusFault(*cloud_, path, status); }

  static TestBed* bed_;
  static DevCloud* cloud_;
  base::MessageLoop loop_;
  Recorder recorder_;
  aio::CloudProxyInfo info_;
  std::unique_ptr<aio::PrintSystemCUPS> print_system_;
  std::string printer_id_;
  boost::shared_ptr<aio::Printer> printer_;
};

TestBed* JobRoadTest::bed_ = nullptr;
DevCloud* JobRoadTest::cloud_ = nullptr;

TEST_F(JobRoadTest, DownloadAsksForImagesOnly) {
  for (const char* type : {"image/jpeg", "application/pdf"}) {
    SCOPED_TRACE(type);
    cloud_->ClearRequests();
    Queue(type, "application/pdf");
    boost::shared_ptr<CloudPrintJob> job = FetchOne();
    ASSERT_TRUE(job);
    aio::PrintJob print_job(nullptr);  // no handler: outcomes are dropped
    ASSERT_TRUE(print_job.Initialize(job, info_));
    const Json::Value downloads = Downloads();
    ASSERT_EQ(1u, downloads.size());
    if (std::string(type) == "image/jpeg") {
      EXPECT_EQ("image/jpeg", downloads[0]["headers"]["Accept"].asString());
    } else {
      // Only libcurl's "*/*", if anything.
      EXPECT_EQ("*/*", downloads[0]["headers"].get("Accept", "*/*").asString());
    }
    ASSERT_TRUE(print_job.Print(printer_.get()));
    EXPECT_GT(print_job.PrintJobId(), 0);
    EXPECT_EQ(JOB_STATUS_IN_PROGRESS, print_job.Status());
    aio::CloudPrintHelper::UpdateJobStatus(&recorder_, info_.service_url, info_.print_token, job->id,
                                           JOB_STATUS_DONE);
  }
}

TEST_F(JobRoadTest, FailedStepsReportTheirCodes) {
  // The ticket cannot be had: no document is fetched.
  Queue("application/pdf", "application/pdf");
  boost::shared_ptr<CloudPrintJob> job = FetchOne();
  Fault("/cloudprint/ticket", 500);
  aio::PrintJob failed_ticket(&recorder_);
  EXPECT_FALSE(failed_ticket.Initialize(job, info_));
  EXPECT_EQ(0u, Downloads().size());
  ASSERT_EQ(1u, recorder_.errors.size());
  EXPECT_EQ(std::make_pair(int(ERROR_SOURCE_PRINT_JOB), int(PROXY_ERR_FETCH_TICKET)), recorder_.errors[0]);

  // CUPS refuses the document: the job keeps its state and has no CUPS id.
  recorder_.errors.clear();
  aio::PrintJob refused(&recorder_);
  ASSERT_TRUE(refused.Initialize(job, info_));
  CloudPrinterInfo unknown = printer_->CloudPrinter();
  unknown.name = "No_Such_Queue";
  printer_->SetCloudPrinter(unknown);
  EXPECT_FALSE(refused.Print(printer_.get()));
  EXPECT_EQ(-1, refused.PrintJobId());
  EXPECT_EQ(JOB_STATUS_QUEUED, refused.Status());
  ASSERT_EQ(2u, recorder_.errors.size());
  EXPECT_EQ(std::make_pair(int(ERROR_SOURCE_PRINT_JOB), int(PROXY_ERR_NONE)), recorder_.errors[0]);
  EXPECT_EQ(std::make_pair(int(ERROR_SOURCE_PRINT_JOB), int(PROXY_ERR_SPOOL_JOB)), recorder_.errors[1]);
}

TEST_F(JobRoadTest, CheckForJobsPrintsWhatItCanAndRefreshesEmailSettingsOncePerTaggedJob) {
  aio::PrinterBasicInfo local;
  ASSERT_TRUE(print_system_->GetPrinterInfo("Tavex_AiO_700", local));
  ASSERT_FALSE(local.OptionValue(aio::kQuenRegisterKeyTagName, "").empty());
  printer_->SetLocalPrinter(local);
  const std::string first = Queue("application/pdf", "application/pdf", {"From Tavex ePrint", "QUEN Enabled"});
  Json::Value broken;
  broken["printer"] = printer_id_;
  broken["document_path"] = bed_->pdf();
  broken["file_url"] = cloud_->cloudprint_url() + "/download?id=no-such-document";
  const std::string second = cloud_->QueueJob(broken)["id"].asString();
  const std::string third = Queue("application/pdf", "application/pdf", {"quen enabled"});

  EXPECT_TRUE(printer_->CheckForJobs());
  EXPECT_EQ("in_progress", cloud_->GetJob(first)["status"].asString());
  EXPECT_EQ("queued", cloud_->GetJob(second)["status"].asString());  // offered again later
  EXPECT_EQ("in_progress", cloud_->GetJob(third)["status"].asString());
  EXPECT_EQ(2u, printer_->WatchedJobCount());
  Json::Value retrieves;
  cloud_->WaitForRequests("eprint", "/eprint/retrieve", 0, 1s, &retrieves);
  EXPECT_EQ(1u, retrieves.size());
  int download_failures = 0;
  for (const auto& error : recorder_.errors) download_failures += error.second == PROXY_ERR_DOWNLOAD_JOB;
  EXPECT_EQ(1, download_failures);

  // The next check offers the broken job again; the printed ones are not printed a second time.
  cloud_->ClearRequests();
  EXPECT_TRUE(printer_->CheckForJobs());
  EXPECT_EQ(2u, printer_->WatchedJobCount());
}

TEST_F(JobRoadTest, HelperMapsRefusedTokensAndFailures) {
  CloudPrinterInfo record;
  record.id = printer_id_;
  record.proxy_id = info_.proxy_id;
  record.name = "Tavex_AiO_700";
  struct Op {
    const char* path;
    std::function<bool()> call;
  };
  const std::vector<Op> ops = {
      {"/cloudprint/fetch",
       [&] {
         boost::shared_ptr<aio::CloudPrintHelper::JobList> jobs;
         return aio::CloudPrintHelper::GetAvailableJobs(&recorder_, info_.service_url, info_.print_token,
                                                        printer_id_, "poll", jobs);
       }},
      {"/cloudprint/control",
       [&] {
         return aio::CloudPrintHelper::UpdateJobStatus(&recorder_, info_.service_url, info_.print_token, "any",
                                                       JOB_STATUS_DONE);
       }},
      {"/cloudprint/delete",
       [&] {
         return aio::CloudPrintHelper::UnregisterPrinter(&recorder_, info_.service_url, info_.print_token, record);
       }},
  };
  for (const Op& op : ops) {
    for (int status : {401, 403, 500}) {
      SCOPED_TRACE(std::string(op.path) + " " + std::to_string(status));
      recorder_.invalid_tokens = 0;
      Fault(op.path, status);
      EXPECT_FALSE(op.call());
      EXPECT_EQ(status == 500 ? 0 : 1, recorder_.invalid_tokens);
    }
  }

  // The list answers in exactly one way.
  recorder_.invalid_tokens = 0;
  Fault("/cloudprint/list", 403);
  aio::CloudPrintHelper::ListPrinters(&recorder_, info_.service_url, info_.print_token, info_.proxy_id);
  EXPECT_EQ(1, recorder_.invalid_tokens);
  EXPECT_TRUE(recorder_.lists.empty());
  Json::Value drop;
  drop["path"] = "/cloudprint/list";
  drop["drop"] = true;
  drop["count"] = 2;  // every attempt of the request
  cloud_->InjectFault(drop);
  aio::CloudPrintHelper::ListPrinters(&recorder_, info_.service_url, info_.print_token, info_.proxy_id);
  ASSERT_EQ(1u, recorder_.lists.size());
  EXPECT_FALSE(recorder_.lists[0]);
  EXPECT_FALSE(recorder_.last_list);
  aio::CloudPrintHelper::ListPrinters(&recorder_, info_.service_url, info_.print_token, info_.proxy_id);
  ASSERT_EQ(2u, recorder_.lists.size());
  EXPECT_TRUE(recorder_.lists[1]);
  ASSERT_EQ(1u, recorder_.last_list->size());
  EXPECT_EQ(printer_id_, recorder_.last_list->front()->id);
}

TEST(CloudPrintHelper, PackagedPrinterAlwaysCarriesBothTags) {
  aio::PrinterBasicInfo info;
  info.printer_name = "Queue";
  info.printer_description = "Hall";
  info.printer_status = 0;
  aio::PrinterCapsAndDefaults caps;
  caps.capabilities = "*PPD-Adobe: \"4.3\"";
  caps.caps_mime_type = "application/pagemaker";
  const CloudPrinterInfo printer = aio::CloudPrintHelper::PackageCloudPrinter("proxy", "id", info, caps);
  EXPECT_EQ("online", printer.status);
  EXPECT_EQ((std::map<std::string, std::string>{{"drivername", ""}, {"location", ""}}), printer.tags);
  CloudPrinterInfo same = printer;
  same.SetDefaults("{}", "application/json");  // defaults take no part in the comparison
  EXPECT_TRUE(same == printer);
}

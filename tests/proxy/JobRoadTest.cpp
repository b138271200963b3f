// One printer's job road and the cloud helper's result mapping, driven directly on a loop of the test
// thread; and the whole road under faults and restarts, through a proxy service object. Against
// devcloud and a private cupsd.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/FileSystemTool.h"
#include "base/FullDisk.h"
#include "base/LogCapture.h"
#include "base/MessageLoop.h"
#include "base/TempFolder.h"
#include "proxy/CloudPrintHelper.h"
#include "proxy/JobJournal.h"
#include "proxy/PrintJob.h"
#include "proxy/Printer.h"
#include "proxy/ProxyTestSupport.h"
#include "support/DatabaseHolder.h"
#include "support/Threads.h"

using namespace proxytest;
using testsupport::DevCloud;

namespace {

// Another connection holding the journal's database, as another process would: its write lock (others
// still read), or all of it (nobody reads either), until Release. Any thread.
class HeldDatabase {
 public:
  ~HeldDatabase() { Release(); }
  bool Hold(const std::filesystem::path& file, bool exclusive) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) return true;
    if (sqlite3_open(file.c_str(), &m_db) != SQLITE_OK) return false;
    if (exclusive && sqlite3_exec(m_db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return false;
    }
    return sqlite3_exec(m_db, exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) ==
           SQLITE_OK;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) return;
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_db);
    m_db = nullptr;
  }

 private:
  std::mutex m_mutex;
  sqlite3* m_db = nullptr;
};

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
  // Runs the loop until done holds, looking every 20 ms, for at most a minute: whether it held.
  bool RunLoopUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop_.PostDelayedTask(base::Callback([this] { loop_.Quit(); }), 20);
      loop_.Run();
    }
    return true;
  }
  // A printer of the cloud record that records its jobs in journal.
  boost::shared_ptr<aio::Printer> JournalingPrinter(const CloudPrinterInfo& record, const aio::ProxyOptions& options,
                                                     aio::JobJournal& journal) {
    boost::shared_ptr<aio::Printer> printer(new aio::Printer(info_, &recorder_, print_system_.get(), &recorder_, options));
    printer->SetCloudPrinter(record);
    printer->SetJournal(&journal);
    return printer;
  }
  // A journal of one place, held by a job of another printer, and two printers recording in it: a (of
  // this test's cloud printer) and b (a second cloud printer of the same queue). Their retry timers
  // come due at once (a timer of the old kind would too); they would poll once a minute.
  struct SharedPlace {
    aio::JobJournal journal{std::filesystem::path(), 1};
    boost::shared_ptr<aio::Printer> a;
    boost::shared_ptr<aio::Printer> b;
    std::string other;  // the other printer's job
  };
  std::unique_ptr<SharedPlace> TwoPrintersSharingOnePlace() {
    std::unique_ptr<SharedPlace> shared(new SharedPlace);
    aio::ProxyOptions options = FastOptions(*cloud_);
    options.retry_delay_ms = 1;
    options.retry_max_delay_ms = 1;
    options.pulling_slice_ms = 60000;
    Json::Value second;
    second["name"] = "Tavex_AiO_700";
    second["proxy"] = info_.proxy_id;
    CloudPrinterInfo second_printer = printer_->CloudPrinter();
    second_printer.id = cloud_->Admin("POST", "/printers", &second)["id"].asString();
    shared->a = JournalingPrinter(printer_->CloudPrinter(), options, shared->journal);
    shared->b = JournalingPrinter(second_printer, options, shared->journal);
    shared->other = PutOtherPrintersJob(shared->journal);
    return shared;
  }
  // A PDF job of the cloud printer printer_id: its id.
  std::string QueueFor(const std::string& printer_id) {
    Json::Value job;
    job["printer"] = printer_id;
    job["content_type"] = "application/pdf";
    job["document_path"] = bed_->pdf();
    return cloud_->QueueJob(job)["id"].asString();
  }
  // A job of a printer that is not under test, in the journal: its id.
  static std::string PutOtherPrintersJob(aio::JobJournal& journal) {
    aio::JournalEntry other;
    other.job_id = "printing-elsewhere";
    other.printer_id = "another printer";
    other.state = aio::JournalEntry::kSpooled;
    journal.Put(other);
    return other.job_id;
  }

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
    ASSERT_TRUE(print_job.Create(printer_.get()));
    ASSERT_TRUE(print_job.SendDocument(printer_.get()));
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
  EXPECT_FALSE(refused.Create(printer_.get()));
  EXPECT_EQ(-1, refused.PrintJobId());
  EXPECT_EQ(JOB_STATUS_QUEUED, refused.Status());
  ASSERT_EQ(2u, recorder_.errors.size());
  EXPECT_EQ(std::make_pair(int(ERROR_SOURCE_PRINT_JOB), int(PROXY_ERR_NONE)), recorder_.errors[0]);
  EXPECT_EQ(std::make_pair(int(ERROR_SOURCE_PRINT_JOB), int(PROXY_ERR_SPOOL_JOB)), recorder_.errors[1]);
}

// A document that never ends is cut at the largest size: the job fails as too large (it will not get
// smaller), not as a full disk, and leaves no file behind.
TEST_F(JobRoadTest, EndlessDocumentFailsAsTooLargeAndLeavesNoFile) {
  ServiceProxy::Options saved = ServiceProxy::GetInstance().GetOptions();
  ServiceProxy::Options small = saved;
  small.downloads.max_document_bytes = 1u << 20;
  ServiceProxy::GetInstance().SetOptions(small);
  std::filesystem::path probe;
  ASSERT_EQ(0, base::FileSystemTool::GetTempFilePath(probe));
  const std::filesystem::path temp = probe.parent_path();
  auto files = [&temp] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(temp, ec), std::filesystem::directory_iterator());
  };
  const auto before = files();

  Queue("application/pdf", "application/pdf");
  boost::shared_ptr<CloudPrintJob> job = FetchOne();
  Json::Value endless;
  endless["path"] = "/cloudprint/download";
  endless["endless"] = true;
  cloud_->InjectFault(endless);
  aio::PrintJob too_large(&recorder_);
  EXPECT_FALSE(too_large.Initialize(job, info_));
  EXPECT_TRUE(too_large.TooLarge());
  EXPECT_FALSE(too_large.NotStoredHere());
  EXPECT_EQ(before, files());

  // The same document whole: not too large.
  aio::PrintJob whole(&recorder_);
  EXPECT_TRUE(whole.Initialize(job, info_));
  EXPECT_FALSE(whole.TooLarge());
  whole.Discard();
  ServiceProxy::GetInstance().SetOptions(saved);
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

TEST_F(JobRoadTest, StoppingPrinterTakesNoNewJobAndJournalsWhatItSpooled) {
  test_support::TempFolder folder("road-journal");
  aio::JobJournal journal(aio::JobJournal::FileFor(folder.path(), info_.proxy_id), 100);
  aio::ProxyOptions options = FastOptions(*cloud_);
  boost::shared_ptr<aio::Printer> printer;
  options.on_spooled = [&printer](const std::string&) { printer->Stop(); };  // the stop comes mid-check
  printer.reset(new aio::Printer(info_, &recorder_, print_system_.get(), &recorder_, options));
  printer->SetCloudPrinter(printer_->CloudPrinter());
  printer->SetJournal(&journal);
  const std::string first = Queue("application/pdf", "application/pdf");
  const std::string second = Queue("application/pdf", "application/pdf");

  EXPECT_TRUE(printer->CheckForJobs());
  EXPECT_EQ("in_progress", cloud_->GetJob(first)["status"].asString());
  EXPECT_EQ("queued", cloud_->GetJob(second)["status"].asString());
  EXPECT_EQ(1u, Downloads().size());
  aio::JobJournal next(journal.File(), 100);
  ASSERT_TRUE(next.Load());
  ASSERT_NE(nullptr, next.Find(first));
  EXPECT_EQ(aio::JournalEntry::kSpooled, next.Find(first)->state);
  EXPECT_GT(next.Find(first)->print_job_id, 0);
  EXPECT_EQ(nullptr, next.Find(second));

  cloud_->ClearRequests();
  EXPECT_FALSE(printer->CheckForJobs());
  Json::Value fetches;
  cloud_->WaitForRequests("cloudprint", "/cloudprint/fetch", 0, 1s, &fetches);
  EXPECT_EQ(0u, fetches.size());
}

// Jobs cancelled at the cloud before their document reached CUPS leave no record behind (it would hold
// a place in the journal for good); a CUPS job still waiting for such a document is cancelled.
TEST_F(JobRoadTest, RecordsOfJobsNoLongerQueuedAreDropped) {
  aio::JobJournal journal(std::filesystem::path(), 100);
  printer_->SetJournal(&journal);
  aio::JournalEntry spooling;
  spooling.job_id = "cancelled-before-cups";
  spooling.printer_id = printer_id_;
  journal.Put(spooling);
  aio::JobItem item;
  item.file_path = bed_->pdf();
  item.ticket = "{}";
  aio::JournalEntry created = spooling;
  created.job_id = "cancelled-before-its-document";
  created.state = aio::JournalEntry::kCreated;
  bool unreachable = false;
  created.print_job_id = print_system_->CreateJob("Tavex_AiO_700", item, created.print_job_uuid, unreachable);
  ASSERT_GT(created.print_job_id, 0);
  journal.Put(created);
  aio::JournalEntry kept = spooling;  // offered by the cloud: handed over
  kept.job_id = Queue("application/pdf", "application/pdf");
  journal.Put(kept);

  EXPECT_TRUE(printer_->CheckForJobs());
  EXPECT_EQ(nullptr, journal.Find(spooling.job_id));
  EXPECT_EQ(nullptr, journal.Find(created.job_id));
  ASSERT_NE(nullptr, journal.Find(kept.job_id));
  EXPECT_EQ(aio::JournalEntry::kSpooled, journal.Find(kept.job_id)->state);
  aio::PrintJobDetails details;
  ASSERT_TRUE(print_system_->GetJobDetails("Tavex_AiO_700", created.print_job_id, details));
  EXPECT_TRUE(details.ended);
}

// A full journal takes no new job: each waits at the cloud, not even downloaded, and the log says so
// once for the whole episode, not once per job or check.
TEST_F(JobRoadTest, FullJournalTakesNoNewJobAndSaysSoOnce) {
  aio::JobJournal journal(std::filesystem::path(), 1);
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.retry_delay_ms = 1;  // each check finds the jobs' turns come
  options.retry_max_delay_ms = 1;
  boost::shared_ptr<aio::Printer> printer = JournalingPrinter(printer_->CloudPrinter(), options, journal);
  PutOtherPrintersJob(journal);
  const std::vector<std::string> jobs = {Queue("application/pdf", "application/pdf"),
                                         Queue("application/pdf", "application/pdf")};
  test_support::LogCapture log;
  for (int check = 0; check < 3; ++check) EXPECT_TRUE(printer->CheckForJobs());
  EXPECT_EQ(0u, Downloads().size());
  for (const std::string& job : jobs) EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
  const std::string text = log.Text();
  size_t said = 0;
  for (size_t at = text.find("journal is full"); at != std::string::npos; at = text.find("journal is full", at + 1)) {
    ++said;
  }
  EXPECT_EQ(1u, said);  // they are taken at their turns once there is room: the fault table shows it
}

// Places that come free in a full journal go to the printers waiting for them in the order they
// began to wait, one at a time: a printer with many jobs does not take every place each round. While
// it waits, a printer asks the cloud only when it is woken or asked to check (no faster than polling).
TEST_F(JobRoadTest, FreedPlacesGoToWaitingPrintersInTurn) {
  std::unique_ptr<SharedPlace> shared = TwoPrintersSharingOnePlace();
  aio::JobJournal& journal = shared->journal;
  const boost::shared_ptr<aio::Printer>& a = shared->a;
  const boost::shared_ptr<aio::Printer>& b = shared->b;
  const std::string& other = shared->other;
  CloudPrinterInfo second_printer = b->CloudPrinter();
  const std::string a1 = Queue("application/pdf", "application/pdf");
  const std::string a2 = Queue("application/pdf", "application/pdf");
  const std::string b1 = QueueFor(second_printer.id);
  auto fetches = [this](const std::string& printer_id) {
    Json::Value requests;
    cloud_->WaitForRequests("cloudprint", "/cloudprint/fetch", 0, 1s, &requests);
    int count = 0;
    for (const Json::Value& request : requests) count += request["query"].asString().find(printer_id) != std::string::npos;
    return count;
  };
  auto status = [this](const std::string& id) { return cloud_->GetJob(id)["status"].asString(); };

  EXPECT_TRUE(a->CheckForJobs());  // a waits first
  EXPECT_TRUE(b->CheckForJobs());  // b second
  EXPECT_TRUE(a->CheckForJobs());  // asked again, a keeps its turn
  loop_.PostDelayedTask(base::Callback([this] { loop_.Quit(); }), 200);
  loop_.Run();  // nothing comes due on its own while they wait
  EXPECT_EQ(2, fetches(printer_id_));
  EXPECT_EQ(1, fetches(second_printer.id));
  EXPECT_EQ(0u, Downloads().size());

  journal.Remove(other);  // the one place goes to a, which takes one job and waits again
  loop_.RunAllPendings();
  EXPECT_EQ("in_progress", status(a1));
  EXPECT_EQ("queued", status(a2));
  EXPECT_EQ("queued", status(b1));

  journal.Remove(a1);  // the next place goes to b, which waited before a began again
  loop_.RunAllPendings();
  EXPECT_EQ("in_progress", status(b1));
  EXPECT_EQ("queued", status(a2));
  EXPECT_EQ(3, fetches(printer_id_));
  EXPECT_EQ(2, fetches(second_printer.id));
  for (const std::string& id : {a1, b1}) {
    aio::CloudPrintHelper::UpdateJobStatus(&recorder_, info_.service_url, info_.print_token, id, JOB_STATUS_DONE);
  }
}

// A printer woken for a place whose job list then fails gives the place on to the next printer
// waiting, and meets the journal full again once its list can be had.
TEST_F(JobRoadTest, WokenPrinterWhoseListFailsGivesThePlaceOn) {
  std::unique_ptr<SharedPlace> shared = TwoPrintersSharingOnePlace();
  aio::JobJournal& journal = shared->journal;
  const boost::shared_ptr<aio::Printer>& a = shared->a;
  const boost::shared_ptr<aio::Printer>& b = shared->b;
  const std::string a1 = Queue("application/pdf", "application/pdf");
  const std::string b1 = QueueFor(b->ID());
  auto status = [this](const std::string& id) { return cloud_->GetJob(id)["status"].asString(); };
  EXPECT_TRUE(a->CheckForJobs());  // a waits first
  EXPECT_TRUE(b->CheckForJobs());  // b second

  Fault("/cloudprint/fetch", 500);  // a's list, when it is woken
  journal.Remove(shared->other);
  // b takes the place; a asks again after its back-off and waits in line again.
  EXPECT_TRUE(RunLoopUntil([&] { return status(b1) == "in_progress" && journal.IsWaitingForRoom(a->ID()); }));
  EXPECT_EQ("queued", status(a1));

  journal.Remove(b1);  // a, in line again, takes the next place
  loop_.RunAllPendings();
  EXPECT_EQ("in_progress", status(a1));
  for (const std::string& id : {a1, b1}) {
    aio::CloudPrintHelper::UpdateJobStatus(&recorder_, info_.service_url, info_.print_token, id, JOB_STATUS_DONE);
  }
}

// Polling is off while push works, and the job was pushed before the list failed: no one else asks
// the cloud again. The list is asked for after the back-off until it comes, and then no more.
TEST_F(JobRoadTest, FailedListIsAskedForAgainUntilItComes) {
  const std::string job = Queue("application/pdf", "application/pdf");
  InjectStatusFault(*cloud_, "/cloudprint/fetch", 500, 3);
  EXPECT_FALSE(printer_->CheckForJobs());
  auto run_for = [this](int ms) {
    loop_.PostDelayedTask(base::Callback([this] { loop_.Quit(); }), ms);
    loop_.Run();
  };
  auto fetches = [this] {
    Json::Value requests;
    cloud_->WaitForRequests("cloudprint", "/cloudprint/fetch", 0, 1s, &requests);
    return requests.size();
  };
  // Back-offs of 20, 40 and 80 ms, however long the machine takes over them.
  EXPECT_TRUE(RunLoopUntil([&] { return cloud_->GetJob(job)["status"].asString() != "queued"; }));
  EXPECT_EQ(1u, Downloads().size());
  EXPECT_EQ(4u, fetches());
  run_for(500);
  EXPECT_EQ(4u, fetches());
  aio::CloudPrintHelper::UpdateJobStatus(&recorder_, info_.service_url, info_.print_token, job, JOB_STATUS_DONE);
}

TEST_F(JobRoadTest, JobWaitingForAnotherTryKeepsItsTurn) {
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.retry_delay_ms = 60000;
  boost::shared_ptr<aio::Printer> printer(
      new aio::Printer(info_, &recorder_, print_system_.get(), &recorder_, options));
  printer->SetCloudPrinter(printer_->CloudPrinter());
  const std::string job = Queue("application/pdf", "application/pdf");
  bed_->cups.Stop();
  // CUPS cannot take the job; checks asked for before its turn (pushes, polling) do not use up tries.
  for (int check = 0; check < 6; ++check) EXPECT_TRUE(printer->CheckForJobs());
  bed_->cups.Restart();
  const Json::Value record = cloud_->GetJob(job);
  EXPECT_EQ("queued", record["status"].asString());
  EXPECT_EQ(0u, record["reported"].size());
  EXPECT_EQ(1u, Downloads().size());
}

// A job that waits out a passing failure of the cloud is tried again soon once the cloud serves
// another download, not after the pause its own failures had grown to.
TEST_F(JobRoadTest, JobWaitingOutTheCloudIsTriedSoonOnceTheCloudServesAgain) {
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.retry_delay_ms = 50;
  options.retry_max_delay_ms = 3600000;
  boost::shared_ptr<aio::Printer> printer(
      new aio::Printer(info_, &recorder_, print_system_.get(), &recorder_, options));
  printer->SetCloudPrinter(printer_->CloudPrinter());
  const std::string waiting = Queue("application/pdf", "application/pdf");
  InjectStatusFault(*cloud_, "/cloudprint/download?id=" + waiting, 503, 7);
  auto downloads_of = [this](const std::string& job) {
    int count = 0;
    for (const Json::Value& request : Downloads()) count += request["query"].asString().find(job) != std::string::npos;
    return count;
  };
  EXPECT_TRUE(printer->CheckForJobs());
  // Seven failures in a row, each pause twice the last: the next would come 6.4 s later.
  ASSERT_TRUE(RunLoopUntil([&] { return downloads_of(waiting) == 7; }));
  const std::string other = Queue("application/pdf", "application/pdf");
  EXPECT_TRUE(printer->CheckForJobs());
  EXPECT_EQ("in_progress", cloud_->GetJob(other)["status"].asString());
  const auto served = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunLoopUntil([&] { return cloud_->GetJob(waiting)["status"].asString() != "queued"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - served, 3s);  // far less than the pause it had grown to
  EXPECT_EQ("in_progress", cloud_->GetJob(waiting)["status"].asString());
  EXPECT_EQ(8, downloads_of(waiting));
}

TEST_F(JobRoadTest, JobsOfAQueueThatIsGoneStayQueued) {
  CloudPrinterInfo gone = printer_->CloudPrinter();
  gone.name = "Gone_Queue";
  printer_->SetCloudPrinter(gone);
  const std::string job = Queue("application/pdf", "application/pdf");
  EXPECT_TRUE(printer_->CheckForJobs());
  const Json::Value record = cloud_->GetJob(job);
  EXPECT_EQ("queued", record["status"].asString());
  EXPECT_EQ(0u, record["reported"].size());
  EXPECT_EQ(0u, printer_->WatchedJobCount());
  EXPECT_FALSE(printer_->CheckForJobs());  // the printer is going away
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
  drop["count"] = 3;  // every attempt, and the free resend after the kept connection's drop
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

// ---- The whole road under faults: each case queues one job and names the outcome ----

class JobRoadFaultTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    bed_ = new TestBed();
    cloud_ = &bed_->cloud;
    bed_->cups.AddQueue(kFailingQueue, {"Tavex", "AiO 800", "--action", "fail"});
  }
  static void TearDownTestSuite() { delete bed_; }

  static constexpr const char* kQueue = "Tavex_AiO_700";
  static constexpr const char* kFailingQueue = "Tavex_Fails";  // CUPS aborts every job

  void SetUp() override { cloud_->Admin("DELETE", "/faults"); }
  void TearDown() override {
    proxy_.reset();
    ThawCups();
  }

  // A proxy service object for proxy_id, enabled with fresh tokens, its printers registered and push
  // subscribed.
  void StartProxy(const aio::ProxyOptions& options) {
    proxy_ = std::make_unique<TestProxy>(options);
    proxy_->RunloopWithinThread();
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->loops_made == 1; }));
    Enable();
  }
  void Enable() {
    ASSERT_TRUE(proxy_->EnableWithFreshTokens(*cloud_, proxy_id_));
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->registration_status >= 0; }));
    ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  }
  // Runs the connector in a child that dies (kill -9) at the point crash_at arms, queues a job for it
  // once it serves its printer, and gives that job once the child is dead.
  void QueueJobForAChildKilledAt(const std::function<void(aio::ProxyOptions&)>& crash_at, std::string* job) {
    ASSERT_EQ(1, testsupport::ThreadsOfThisProcess());  // the child runs our code
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);  // a child that never reaches the crash point still ends
      aio::ProxyOptions options = FastOptions(*cloud_);
      crash_at(options);
      StartProxy(options);
      proxy_->WaitFor([] { return false; }, std::chrono::hours(1));
      _exit(1);
    }
    ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 30s));
    for (size_t count = cloud_->ListPrinters().size(); CloudPrinters(*cloud_, proxy_id_).count(kQueue) == 0;) {
      ASSERT_TRUE(cloud_->WaitForPrinters(++count, 30s));  // the child registers its printers
    }
    *job = QueueJob();
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
  }
  // Once CUPS has given up the job made for it (aborted says so), the job, still queued at the cloud,
  // is printed once by the next start.
  void PrintedOnceAfterCupsGaveUp(const std::function<bool()>& aborted, const std::string& job) {
    for (int round = 0; !aborted(); ++round) {
      ASSERT_LT(round, 1200) << "CUPS did not abort the job without its document";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
    StartProxy(FastOptions(*cloud_));
    EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
    proxy_->RunOnWorker([] {});
    EXPECT_EQ(1, Printed(job));
    proxy_.reset();
  }
  // A job with a title of its own, or with the title given.
  std::string QueueJob(const std::string& queue = kQueue, const std::string& same_title = "") {
    Json::Value job;
    job["printer"] = CloudPrinters(*cloud_, proxy_id_).at(queue)["id"];
    const std::string title = same_title.empty() ? "fault case " + std::to_string(++queued_) : same_title;
    job["title"] = title;
    if (!ticket_.isNull()) job["ticket"] = ticket_;
    job["content_type"] = "application/pdf";
    job["document_path"] = document_.empty() ? bed_->pdf() : document_;
    for (const auto& extra : job_extras_) job[extra.first] = extra.second;
    const std::string id = cloud_->QueueJob(job)["id"].asString();
    titles_[id] = title;
    return id;
  }
  // A job that waits in CUPS (its queue disabled), "in_progress" at the cloud.
  std::string QueueHeldJob(const std::string& queue = kQueue) {
    Cups({"cupsdisable", queue});
    const std::string job = QueueJob(queue);
    EXPECT_TRUE(cloud_->WaitForJobStatus(job, "in_progress", 20s)) << cloud_->GetJob(job).toStyledString();
    return job;
  }
  // Copies of the job the test backend has printed, known by its title (the cloud's, as it stands).
  int Printed(const std::string& job_id, const std::string& queue = kQueue) {
    int copies = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(bed_->cups.OutputDir(queue), ec)) {
      if (item.path().extension() != ".title") continue;
      std::string title = test_support::ReadFile(item.path());
      while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
      copies += title == titles_[job_id];
    }
    return copies;
  }
  // Requests of the cloud print service to path about the job (requests: all of them on path).
  int Requests(const std::string& path, const std::string& job_id, Json::Value* all = nullptr) {
    Json::Value requests;
    cloud_->WaitForRequests("cloudprint", path, 0, 1s, &requests);
    int count = 0;
    for (const Json::Value& request : requests) count += request["query"].asString().find(job_id) != std::string::npos;
    if (all != nullptr) *all = requests;
    return count;
  }
  // Each round waits for one more request on path, of any job: a job that gets none ends the wait.
  void WaitForRequests(const std::string& path, const std::string& job_id, int count) {
    Json::Value all;
    while (Requests(path, job_id, &all) < count) {
      ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", path, all.size() + 1, 20s)) << path << " " << job_id;
    }
  }
  int Cups(std::initializer_list<std::string> argv) { return bed_->cups.Tool(argv); }
  // cupsd frozen: it accepts connections and answers none, until thawed.
  static void FreezeCups() {
    const pid_t pid = bed_->cups.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, kill(pid, SIGSTOP));
  }
  static void ThawCups() {
    if (const pid_t pid = bed_->cups.Pid(); pid > 0) kill(pid, SIGCONT);
  }
  // A print system that counts CUPS unreachable once a request has seen nothing move for a second.
  static void ShortStall(JobRoadFaultTest&, aio::ProxyOptions& options) {
    options.create_print_system = [] {
      aio::CupsPeriods periods = FastCupsPeriods();
      periods.stall_limit_ms = 1000;
      return new aio::PrintSystemCUPS(aio::PrintBackend::CreateInstance(), periods);
    };
  }
  // Waits until the log holds text.
  void WaitForLog(const std::string& text) {
    for (int round = 0; log_->Text().find(text) == std::string::npos; ++round) {
      ASSERT_LT(round, 600) << "no \"" << text << "\" in the log:\n" << log_->Text();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Waits until the log holds text count times.
  void WaitForLogCount(const std::string& text, int count) {
    for (int round = 0;; ++round) {
      const std::string log = log_->Text();
      int found = 0;
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      if (found >= count) return;
      ASSERT_LT(round, 600) << count << " times \"" << text << "\" not in the log:\n" << log;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The request for the job was cut while cupsd was frozen: it is then thawed, and the job, still
  // queued at the cloud, is handed over again.
  static void ThawWhenCut(JobRoadFaultTest& t, const std::string& job) {
    t.WaitForLog("job " + job + " of printer " + kQueue + " is handed over later");
    EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
    ThawCups();
  }
  // No job of this user is left in CUPS without its document.
  static void NoJobWaitsForItsDocument(JobRoadFaultTest&, const std::string&) {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 1, CUPS_WHICHJOBS_ACTIVE);
    for (int i = 0; i < count; ++i) ADD_FAILURE() << "CUPS job " << jobs[i].id << " is still open";
    cupsFreeJobs(count, jobs);
  }
  // cupsd keeps no job history (it drops each job as it ends) while this lives; started without the
  // subscriptions of the earlier tests when asked.
  struct ServerWithoutHistory {
    explicit ServerWithoutHistory(bool without_subscriptions) {
      bed_->cups.Stop();
      for (const char* file : {"/etc/subscriptions.conf", "/etc/subscriptions.conf.O"}) {
        if (without_subscriptions) std::filesystem::remove(bed_->cups.dir() + file);
      }
      bed_->cups.Restart(false);
    }
    ~ServerWithoutHistory() {
      bed_->cups.Stop();
      bed_->cups.Restart();
    }
  };
  // Every try is a job check: waits for count more of them.
  void WaitForMoreFetches(size_t count) {
    Json::Value fetches;
    cloud_->WaitForRequests("cloudprint", "/cloudprint/fetch", 0, 1s, &fetches);
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/fetch", fetches.size() + count, 30s));
  }
  // A push for the printer, and the job check it causes has run.
  void CheckAllPrinters() {
    Json::Value fetches;
    cloud_->WaitForRequests("cloudprint", "/cloudprint/fetch", 0, 1s, &fetches);
    Json::Value push;
    push["proxy"] = proxy_id_;
    push["data"] = CloudPrinters(*cloud_, proxy_id_).at(kQueue)["id"];
    cloud_->Push(push);
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/fetch", fetches.size() + 1, 20s));
    proxy_->RunOnWorker([] {});
  }

  static TestBed* bed_;
  static DevCloud* cloud_;
  // Every job of the suite gets a title of its own: the tests share the backend's output folder.
  static int queued_;
  std::map<std::string, std::string> titles_;
  std::string proxy_id_;
  aio::ProxyOptions options_;
  Json::Value ticket_;
  // Further fields of the jobs queued ("file_url", "served_content_type").
  std::map<std::string, std::string> job_extras_;
  std::string document_;  // the jobs' document; empty: the test bed's one-page PDF
  std::unique_ptr<TestProxy> proxy_;
  std::unique_ptr<test_support::FullDisk> disk_;
  test_support::LogCapture* log_ = nullptr;
};

TestBed* JobRoadFaultTest::bed_ = nullptr;
DevCloud* JobRoadFaultTest::cloud_ = nullptr;
int JobRoadFaultTest::queued_ = 0;

TEST_F(JobRoadFaultTest, EveryJobIsPrintedAtMostOnceAndEnds) {
  struct Case {
    const char* fault;
    const char* queue;
    // Before the job is queued, and after (with its id): the fault and what follows it.
    std::function<void(JobRoadFaultTest&)> before;
    std::function<void(JobRoadFaultTest&, const std::string&)> after;
    const char* final_status;
    int printed;
    std::function<void(JobRoadFaultTest&, const std::string&)> check;
    // Before the proxy starts.
    std::function<void(JobRoadFaultTest&, aio::ProxyOptions&)> configure = nullptr;
  };
  std::vector<Case> cases = {
      {"in_progress report fails, then a new sign-in", kQueue,
       [](JobRoadFaultTest&) { InjectStatusFault(*cloud_, "/cloudprint/control", 500, 1000); },
       [](JobRoadFaultTest& t, const std::string& job) {
         t.WaitForRequests("/cloudprint/control", job, 2);  // spooled, and its report failed again
         t.proxy_->DisableProxyService();
         cloud_->Admin("DELETE", "/faults");
         t.Enable();
       },
       "done", 1,
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_EQ(1, t.Requests("/cloudprint/download", job)); }},
      {"in_progress report refused with 403, and the token with it, then a new sign-in", kQueue,
       [](JobRoadFaultTest&) {
         InjectStatusFault(*cloud_, "/cloudprint/control", 403, 1);
         InjectStatusFault(*cloud_, "/cloudprint/list", 403, 1000);  // the refusal's confirmations
       },
       [](JobRoadFaultTest& t, const std::string&) {
         ASSERT_TRUE(t.proxy_->WaitFor([&t] { return t.proxy_->post_invalid_token == 1; }));
         cloud_->Admin("DELETE", "/faults");
         t.Enable();
       },
       "done", 1,
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_EQ(1, t.Requests("/cloudprint/download", job)); }},
      {"done report fails", kQueue,
       [](JobRoadFaultTest& t) { t.Cups({"cupsdisable", kQueue}); },  // the job waits in CUPS
       [](JobRoadFaultTest& t, const std::string& job) {
         ASSERT_TRUE(cloud_->WaitForJobStatus(job, "in_progress", 20s));
         InjectStatusFault(*cloud_, "/cloudprint/control", 500, 3);
         t.Cups({"cupsenable", kQueue});
       },
       "done", 1,
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_GE(t.Requests("/cloudprint/control", job), 5); }},
      // Only an answer that may not change ends a job after its tries: the cloud saying the document
      // is not there.
      {"document answers 404 for good", kQueue,
       [](JobRoadFaultTest&) { InjectStatusFault(*cloud_, "/cloudprint/download", 404, 1000); },
       nullptr, "error", 0,
       [](JobRoadFaultTest& t, const std::string& job) {
         EXPECT_EQ(5, t.Requests("/cloudprint/ticket", job));  // one ticket per try
         t.CheckAllPrinters();
         EXPECT_EQ(5, t.Requests("/cloudprint/ticket", job));  // and no more
         EXPECT_NE(t.log_->Text().find("error (fetching it failed 5 times: the download of its document was "
                                       "answered with HTTP 404)"),
                   std::string::npos)
             << t.log_->Text();
       }},
      // An error page in place of the document may pass: it counts no try.
      {"document answered by an HTML page for more than the tries", kQueue,
       [](JobRoadFaultTest&) {
         Json::Value fault;
         fault["path"] = "/cloudprint/download";
         fault["body"] = "<html>busy</html>";
         fault["content_type"] = "text/html; charset=utf-8";
         fault["count"] = 7;
         cloud_->InjectFault(fault);
       },
       nullptr, "done", 1,
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_EQ(8, t.Requests("/cloudprint/download", job)); }},
      // A type the connector never prints stays one: the job ends at once, the type named.
      {"document of a type never printed", kQueue,
       [](JobRoadFaultTest& t) { t.job_extras_["served_content_type"] = "text/markdown"; }, nullptr, "error", 0,
       [](JobRoadFaultTest& t, const std::string& job) {
         EXPECT_EQ(1, t.Requests("/cloudprint/download", job));
         EXPECT_NE(t.log_->Text().find("Job " + job + " of printer " + kQueue +
                                       " cannot be printed: its document is of type text/markdown, which is never "
                                       "printed"),
                   std::string::npos)
             << t.log_->Text();
       }},
      // Nor can a URL that is no URL come to work.
      {"document URL with a malformed port", kQueue,
       [](JobRoadFaultTest& t) {
         std::string url = cloud_->cloudprint_url() + "/download";  // https://127.0.0.1:+PORT/cloudprint/download
         url.insert(url.find(':', url.find("//")) + 1, "+");
         t.job_extras_["file_url"] = url;
       },
       nullptr, "error", 0,
       [](JobRoadFaultTest& t, const std::string& job) {
         EXPECT_EQ(1, t.Requests("/cloudprint/ticket", job));  // one try, not five
         EXPECT_EQ(std::string::npos, t.log_->Text().find("Failed to download job")) << t.log_->Text();
         EXPECT_NE(t.log_->Text().find("Job " + job + " of printer " + kQueue + " ended at the cloud: error (the URL "
                                       "of its document is malformed or not http or https, and can never be fetched)"),
                   std::string::npos)
             << t.log_->Text();
       }},
      {"ticket is not JSON once", kQueue,
       [](JobRoadFaultTest&) {
         Json::Value fault;
         fault["path"] = "/cloudprint/ticket";
         fault["body"] = "<html>busy</html>";
         cloud_->InjectFault(fault);
       },
       nullptr, "done", 1,
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_EQ(2, t.Requests("/cloudprint/ticket", job)); }},
      {"document of an unprintable type once", kQueue,
       [](JobRoadFaultTest&) {
         Json::Value fault;
         fault["path"] = "/cloudprint/download";
         fault["body"] = "{\"error\": \"try later\"}";  // 200, application/json
         cloud_->InjectFault(fault);
       },
       nullptr, "done", 1,
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_EQ(2, t.Requests("/cloudprint/download", job)); }},
      // A job is known in CUPS by the uuid recorded when CUPS made it, never by its title: a job of
      // the same title printed meanwhile is not taken for it.
      {"same-title jobs around a cupsd outage", kQueue, [](JobRoadFaultTest&) { bed_->cups.Stop(); },
       [](JobRoadFaultTest& t, const std::string& job) {
         t.WaitForRequests("/cloudprint/download", job, 1);  // its try met no cupsd
         bed_->cups.Restart();
         const std::string other = t.QueueJob(kQueue, t.titles_[job]);
         t.CheckAllPrinters();
         ASSERT_TRUE(cloud_->WaitForJobStatus(other, "done", 20s));
         EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
       },
       "done", 2,  // the job and the other one of its title
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_EQ(2, t.Requests("/cloudprint/download", job)); },
       [](JobRoadFaultTest&, aio::ProxyOptions& options) {
         options.retry_delay_ms = 3000;  // the other job is printed and done before this one's turn
         options.retry_max_delay_ms = 3000;
       }},
      // Nor by its CUPS id alone: on an emptied spool CUPS counts from 1 again.
      {"cupsd back on an emptied spool", kQueue,
       [](JobRoadFaultTest& t) {
         bed_->cups.RestartOnEmptySpool();  // the job becomes CUPS job 1
         t.Cups({"cupsdisable", kQueue});
       },
       [](JobRoadFaultTest& t, const std::string& job) {
         ASSERT_TRUE(cloud_->WaitForJobStatus(job, "in_progress", 20s));
         t.proxy_.reset();
         bed_->cups.RestartOnEmptySpool();
         t.Cups({"cupsenable", kQueue});
         ASSERT_EQ(0, t.Cups({"lp", "-d", kQueue, "-t", "another job", bed_->pdf()}));  // CUPS job 1 again
         t.StartProxy(t.options_);
       },
       "error", 0,
       [](JobRoadFaultTest&, const std::string& job) {
         const Json::Value reported = cloud_->GetJob(job)["reported"];
         for (const Json::Value& status : reported) EXPECT_NE("done", status.asString());
       }},
      // A CUPS job that never got its document never prints: it is cancelled and the job handed over
      // again.
      {"cupsd stopped between creation and document", kQueue, nullptr,
       [](JobRoadFaultTest& t, const std::string& job) {
         t.WaitForRequests("/cloudprint/download", job, 1);
         t.WaitForMoreFetches(2);
         EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
         bed_->cups.Restart();
       },
       "done", 1,
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_EQ(2, t.Requests("/cloudprint/download", job)); },
       [](JobRoadFaultTest&, aio::ProxyOptions& options) {
         auto stopped = std::make_shared<bool>(false);
         options.on_created = [stopped](const std::string&) {
           if (!*stopped) bed_->cups.Stop();
           *stopped = true;
         };
       }},
      // A CUPS that stops answering costs time, never the job: the request cut short counts as CUPS
      // unreachable, and the job is handed over once CUPS answers again, printed once. Its whole
      // document had gone before the freeze in the second case: CUPS takes it as it wakes, and the
      // job made before is the one printed, never a second.
      {"cupsd frozen during Create-Job", kQueue, [](JobRoadFaultTest&) { FreezeCups(); }, ThawWhenCut, "done", 1,
       NoJobWaitsForItsDocument, ShortStall},
      {"cupsd frozen during Send-Document", kQueue, nullptr, ThawWhenCut, "done", 1, NoJobWaitsForItsDocument,
       [](JobRoadFaultTest& t, aio::ProxyOptions& options) {
         ShortStall(t, options);
         auto frozen = std::make_shared<bool>(false);
         options.on_created = [frozen](const std::string&) {
           if (!*frozen) FreezeCups();
           *frozen = true;
         };
       }},
      // An outage of the cloud is waited out however long it lasts: only an answer that the job is
      // gone ends a report unsent.
      {"control answers 500 for a while, with pushes", kQueue,
       [](JobRoadFaultTest&) { InjectStatusFault(*cloud_, "/cloudprint/control", 500, 100000); },
       [](JobRoadFaultTest& t, const std::string& job) {
         t.WaitForRequests("/cloudprint/control", job, 15);  // more than any count of refusals
         t.CheckAllPrinters();  // the cloud still offers the job
         t.CheckAllPrinters();
         cloud_->Admin("DELETE", "/faults");
       },
       "done", 1,
       [](JobRoadFaultTest& t, const std::string& job) { EXPECT_EQ(1, t.Requests("/cloudprint/download", job)); },
       [](JobRoadFaultTest&, aio::ProxyOptions& options) {
         options.retry_delay_ms = 10;
         options.retry_max_delay_ms = 80;
       }},
      // A full journal forgets no job: new ones wait at the cloud until entries leave.
      {"journal at its bound across a restart", kQueue, [](JobRoadFaultTest& t) { t.Cups({"cupsdisable", kQueue}); },
       [](JobRoadFaultTest& t, const std::string& job) {
         std::vector<std::string> more;
         for (int i = 0; i < 3; ++i) more.push_back(t.QueueJob());
         ASSERT_TRUE(cloud_->WaitForJobStatus(job, "in_progress", 20s));
         ASSERT_TRUE(cloud_->WaitForJobStatus(more[0], "in_progress", 20s));
         t.CheckAllPrinters();
         for (int i = 1; i < 3; ++i) {
           EXPECT_EQ("queued", cloud_->GetJob(more[i])["status"].asString());
           EXPECT_EQ(0, t.Requests("/cloudprint/download", more[i]));  // not fetched while it cannot be recorded
         }
         t.proxy_.reset();
         t.StartProxy(t.options_);
         t.Cups({"cupsenable", kQueue});
         for (const std::string& other : more) {
           EXPECT_TRUE(cloud_->WaitForJobStatus(other, "done", 30s)) << cloud_->GetJob(other).toStyledString();
           EXPECT_EQ(1, t.Printed(other));
           EXPECT_EQ(1, t.Requests("/cloudprint/download", other));
         }
       },
       "done", 1, nullptr,
       [](JobRoadFaultTest&, aio::ProxyOptions& options) { options.journal_max_entries = 2; }},
      // A ticket cannot hold the job for good.
      {"held by its ticket", kQueue,
       [](JobRoadFaultTest& t) {
         t.ticket_ = Json::Value(Json::objectValue);
         t.ticket_["job-hold-until"] = "indefinite";
       },
       nullptr, "done", 1, nullptr},
      // Like a full disk, a cupsd that is down is no fault of the job: it waits at the cloud for
      // as many tries as the outage takes.
      {"cupsd stopped when the job arrives, for longer than the tries", kQueue,
       [](JobRoadFaultTest&) { bed_->cups.Stop(); },
       [](JobRoadFaultTest& t, const std::string& job) {
         // Every try is a job check: more of them than the bound.
         t.WaitForRequests("/cloudprint/download", job, 1);
         t.WaitForMoreFetches(8);
         EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
         bed_->cups.Restart();
       },
       "done", 1, nullptr},
      {"job cancelled in CUPS", kQueue, [](JobRoadFaultTest& t) { t.Cups({"cupsdisable", kQueue}); },
       [](JobRoadFaultTest& t, const std::string& job) {
         ASSERT_TRUE(cloud_->WaitForJobStatus(job, "in_progress", 20s));
         t.Cups({"cancel", "-a", kQueue});
       },
       "error", 0, [](JobRoadFaultTest& t, const std::string&) { t.Cups({"cupsenable", kQueue}); }},
      {"job purged from CUPS", kQueue, [](JobRoadFaultTest& t) { t.Cups({"cupsdisable", kQueue}); },
       [](JobRoadFaultTest& t, const std::string& job) {
         ASSERT_TRUE(cloud_->WaitForJobStatus(job, "in_progress", 20s));
         t.Cups({"cancel", "-a", "-x", kQueue});
       },
       "error", 0, [](JobRoadFaultTest& t, const std::string&) { t.Cups({"cupsenable", kQueue}); }},
      {"job aborted by CUPS", kFailingQueue, [](JobRoadFaultTest&) {}, nullptr, "error", 1, nullptr},
      // A full disk is this machine's fault, not the job's: the job waits at the cloud, however
      // many tries it takes, and is printed once there is room.
      {"job journal on a full disk", kQueue, nullptr,
       [](JobRoadFaultTest& t, const std::string& job) {
         t.WaitForRequests("/cloudprint/download", job, 7);  // more tries than the bound
         EXPECT_EQ(0, t.Printed(job));
         EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
         t.disk_->Free();
       },
       "done", 1, nullptr,
       [](JobRoadFaultTest& t, aio::ProxyOptions& options) {
         t.disk_ = std::make_unique<test_support::FullDisk>();
         options.journal_folder = t.disk_->path().string();
       }},
      {"temporary folder on a full disk", kQueue,
       [](JobRoadFaultTest& t) {
         std::filesystem::path file;
         ASSERT_EQ(0, base::FileSystemTool::GetTempFilePath(file));  // the process's own folder
         base::FileSystemTool::RemoveFile(file);
         t.disk_ = std::make_unique<test_support::FullDisk>(file.parent_path());
       },
       [](JobRoadFaultTest& t, const std::string& job) {
         // Every try is a job check: more of them than the bound.
         t.WaitForMoreFetches(8);
         EXPECT_EQ(0, t.Printed(job));
         EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
         t.disk_->Free();
       },
       "done", 1, nullptr},
  };
  // A passing failure of the cloud costs time, never the job: the ticket or the document answers
  // 5xx, or its connection is dropped, for more tries than any bound, and the job waits at the cloud
  // until the cloud serves it, then prints once.
  const struct {
    const char* name;
    const char* path;
    bool drop;
  } outages[] = {
      {"ticket answers 503 for more than the tries", "/cloudprint/ticket", false},
      {"ticket's connection dropped for more than the tries", "/cloudprint/ticket", true},
      {"document answers 503 for more than the tries", "/cloudprint/download", false},
      {"document's connection dropped for more than the tries", "/cloudprint/download", true},
  };
  for (const auto& outage : outages) {
    const std::string target = outage.path;
    const bool drop = outage.drop;
    cases.push_back({outage.name, kQueue,
                     [target, drop](JobRoadFaultTest&) {
                       Json::Value fault;
                       fault["path"] = target;
                       fault["count"] = 1000000;
                       if (drop) fault["drop"] = true;
                       if (!drop) fault["status"] = 503;
                       cloud_->InjectFault(fault);
                     },
                     [target](JobRoadFaultTest& t, const std::string& job) {
                       t.WaitForLogCount("Failed to download job : " + job + " ", 8);  // today's bound is 5
                       EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
                       if (target == "/cloudprint/ticket") {
                         EXPECT_EQ(0, t.Requests("/cloudprint/download", job));
                       }
                       cloud_->Admin("DELETE", "/faults");
                     },
                     "done", 1, nullptr,
                     [](JobRoadFaultTest&, aio::ProxyOptions& options) {
                       options.retry_delay_ms = 20;
                       options.retry_max_delay_ms = 300;
                     }});
  }
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    cloud_->Admin("DELETE", "/faults");
    proxy_id_ = "fault-" + std::to_string(++index);
    aio::ProxyOptions options = FastOptions(*cloud_);
    options.retry_delay_ms = 300;  // room for a cupsd to start again within the tries
    options.retry_max_delay_ms = 2000;
    if (c.configure) c.configure(*this, options);
    options_ = options;
    ticket_ = Json::Value();
    job_extras_.clear();
    test_support::LogCapture log(base::info);
    log_ = &log;
    StartProxy(options);
    if (c.before) c.before(*this);
    if (disk_ && !disk_->Problem().empty()) {
      std::cout << c.fault << ": skipped, " << disk_->Problem() << std::endl;
      proxy_.reset();
      disk_.reset();
      continue;
    }
    const std::string job = QueueJob(c.queue);
    if (c.after) c.after(*this, job);
    ThawCups();  // whatever happened in the case, no check below waits on a frozen cupsd
    EXPECT_TRUE(cloud_->WaitForJobStatus(job, c.final_status, 30s)) << cloud_->GetJob(job).toStyledString();
    proxy_->RunOnWorker([] {});
    EXPECT_EQ(c.printed, Printed(job, c.queue));
    if (c.check) c.check(*this, job);
    // The log at info tells each job's end with its id, and why it is an "error".
    std::string ended = "Job " + job + " of printer " + c.queue + " ended at the cloud: " + c.final_status;
    if (std::string(c.final_status) == "error") ended += " (";
    const std::map<std::string, std::string> causes = {
        {"job cancelled in CUPS", "was cancelled)"},
        {"job aborted by CUPS", "was aborted)"},
    };
    if (causes.count(c.fault)) ended += "CUPS job ";
    const std::string text = log.Text();
    const std::size_t at = text.find(ended);
    EXPECT_NE(at, std::string::npos) << text;
    if (causes.count(c.fault) && at != std::string::npos) {
      EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(causes.at(c.fault)), std::string::npos) << text;
    }
    proxy_.reset();
    disk_.reset();
    log_ = nullptr;
    cloud_->Admin("DELETE", "/faults");
  }
}

// The connector dies (kill -9) right after CUPS took the document, before it could record that: the
// next run finds the job in CUPS by the uuid recorded before the document went, and does not print
// it again; nor when the next run's first job list fails with an answer that echoes the request (only
// the service's "no print job available" answer is an empty queue).
TEST_F(JobRoadFaultTest, CrashBetweenSpoolAndRecordPrintsOnce) {
  for (const bool failed_list : {false, true}) {
    SCOPED_TRACE(failed_list ? "then a failed job list" : "then an ordinary start");
    cloud_->Admin("DELETE", "/faults");
    proxy_id_ = failed_list ? "crash-failed-list" : "crash";
    std::string job;
    ASSERT_NO_FATAL_FAILURE(QueueJobForAChildKilledAt(
        [](aio::ProxyOptions& options) { options.on_spooled = [](const std::string&) { raise(SIGKILL); }; }, &job));
    EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());

    if (failed_list) {
      Json::Value fault;  // the first list of the job's printer
      fault["path"] = "/cloudprint/fetch?printerid=" + CloudPrinters(*cloud_, proxy_id_).at(kQueue)["id"].asString();
      fault["body"] =
          "{\"success\": false, \"message\": \"Internal error.\", \"errorCode\": 500, "
          "\"request\": {\"user\": \"" + cloud_->IssueTokens()["user"].asString() + "\", \"params\": {}}}";
      cloud_->InjectFault(fault);
    }
    StartProxy(FastOptions(*cloud_));
    EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
    proxy_->RunOnWorker([] {});
    EXPECT_EQ(1, Printed(job));
    EXPECT_EQ(1, Requests("/cloudprint/download", job));
    proxy_.reset();
  }
}

// The connector dies (kill -9) once CUPS made the job, before its document went, and starts again only
// after CUPS has aborted that job for want of its document (MultipleOperationTimeout, 1 s here):
// nothing of it was printed, so it is handed over again, and printed once.
TEST_F(JobRoadFaultTest, JobAbortedWithoutItsDocumentWhileDownIsHandedOverAgain) {
  cloud_->Admin("DELETE", "/faults");
  proxy_id_ = "crash-created";
  bed_->cups.Stop();
  bed_->cups.Restart(true, "", 1);
  struct Restore {
    ~Restore() {
      bed_->cups.Stop();
      bed_->cups.Restart();
    }
  } restore;
  std::string job;
  ASSERT_NO_FATAL_FAILURE(QueueJobForAChildKilledAt(
      [](aio::ProxyOptions& options) { options.on_created = [](const std::string&) { raise(SIGKILL); }; }, &job));
  // CUPS gives up the job that waits for its document.
  const auto aborted = [] {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ALL);
    int last = 0;
    ipp_jstate_t state = IPP_JSTATE_PENDING;
    for (int i = 0; i < count; ++i) {
      if (jobs[i].id > last) last = jobs[i].id, state = jobs[i].state;
    }
    cupsFreeJobs(count, jobs);
    return state == IPP_JSTATE_ABORTED;
  };
  PrintedOnceAfterCupsGaveUp(aborted, job);
}

// Without job history a CUPS job's end is told only by its event, which carries no size: whether it
// had its document is what the journal knows. cupsd, frozen after Create-Job, never has the job's
// document whole (the send is cut: more than a socket holds), then aborts the job for want of it
// (MultipleOperationTimeout, 1 s here) while the connector is stopped: the next start hands the job
// over again, printed once and "done".
TEST_F(JobRoadFaultTest, JobAbortedWithoutItsDocumentIsHandedOverAgainWithoutHistory) {
  proxy_id_ = "aborted-no-history";
  bed_->cups.Stop();
  bed_->cups.Restart(false, "", 1);
  struct Restore {
    ~Restore() {
      ThawCups();
      bed_->cups.Stop();
      bed_->cups.Restart();
    }
  } restore;
  document_ = cloud_->state_dir() + "/two-megabytes.pdf";
  {
    std::ofstream out(document_, std::ios::binary);
    out << test_support::ReadFile(bed_->pdf());
    for (int line = 0; line < 2048; ++line) out << '%' << std::string(1022, 'x') << '\n';
  }
  ticket_["orientation-requested"] = "3";  // the document is not looked into
  aio::ProxyOptions options = FastOptions(*cloud_);
  ShortStall(*this, options);
  options.on_created = [](const std::string&) { FreezeCups(); };
  test_support::LogCapture log(base::info);
  log_ = &log;
  StartProxy(options);
  const std::string job = QueueJob();
  WaitForLog("job " + job + " of printer " + kQueue + " is handed over later");
  proxy_.reset();
  ThawCups();
  const auto dropped = [] {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(count, jobs);
    return count == 0;  // aborted, and dropped at once
  };
  PrintedOnceAfterCupsGaveUp(dropped, job);
  log_ = nullptr;
}

// The next start cancels the CUPS job that a killed run made (it waits for a document that will not
// come), and the download of the hand-over that follows fails once: the cancelled CUPS job is never
// taken for the job again, with or without job history. Printed once, "done".
TEST_F(JobRoadFaultTest, JobCancelledHereForWantOfItsDocumentIsNeverTakenForItAgain) {
  for (const bool history : {true, false}) {
    SCOPED_TRACE(history ? "with job history" : "without job history");
    cloud_->Admin("DELETE", "/faults");
    proxy_id_ = history ? "cancelled-here" : "cancelled-here-no-history";
    std::unique_ptr<ServerWithoutHistory> without_history;
    if (!history) without_history = std::make_unique<ServerWithoutHistory>(false);
    std::string job;
    ASSERT_NO_FATAL_FAILURE(QueueJobForAChildKilledAt(
        [](aio::ProxyOptions& options) { options.on_created = [](const std::string&) { raise(SIGKILL); }; }, &job));
    InjectStatusFault(*cloud_, "/cloudprint/download", 500, 1);
    test_support::LogCapture log(base::info);
    StartProxy(FastOptions(*cloud_));
    EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
    proxy_->RunOnWorker([] {});
    EXPECT_EQ(1, Printed(job));
    EXPECT_NE(std::string::npos, log.Text().find("without its document, which is cancelled")) << log.Text();
    proxy_.reset();
  }
}

// A CUPS that stops answering is cut once the stall limit passes without progress, once per try: the
// try's first request that meets it (the read of the job events before Create-Job) makes CUPS
// unreachable for the whole try, which asks it nothing more.
TEST_F(JobRoadFaultTest, SilentCupsIsCutOncePerTry) {
  proxy_id_ = "silent-once";
  static constexpr int kStallMs = 3000;
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.create_print_system = [] {
    aio::CupsPeriods periods;  // no refresh of its own meets the freeze
    periods.stall_limit_ms = kStallMs;
    return new aio::PrintSystemCUPS(aio::PrintBackend::CreateInstance(), periods);
  };
  test_support::LogCapture log(base::info);
  log_ = &log;
  StartProxy(options);
  proxy_->RunOnWorker([] {});
  FreezeCups();
  const std::string job = QueueJob();
  const std::string began = "Going to print job : " + job;  // downloaded: the try at CUPS begins
  const std::string ended = "job " + job + " of printer " + kQueue + " is handed over later";
  WaitForLog(ended);
  ThawCups();
  // The try's length by the log's own times: two cuts would take twice the limit at the least.
  const auto logged_at = [&log](const std::string& text) {
    const std::string all = log.Text();
    const std::size_t line = all.rfind('\n', all.find(text)) + 1;
    const std::size_t time = all.find(' ', all.find('[', line)) + 1;  // [YYYY-Mon-DD HH:MM:SS.ffffff]
    int hours = 0, minutes = 0;
    double seconds = 0;
    std::sscanf(all.c_str() + time, "%d:%d:%lf", &hours, &minutes, &seconds);
    return hours * 3600 + minutes * 60 + seconds;
  };
  EXPECT_LT(logged_at(ended) - logged_at(began), 2.0 * kStallMs / 1000) << log.Text();
  EXPECT_NE(std::string::npos, log.Text().find("CUPS did not answer within 3 s")) << log.Text();
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(1, Printed(job));
  proxy_.reset();
  log_ = nullptr;
}

// The journal cannot take the "spooled" record (another process holds its write lock; a full disk or
// an I/O error take the same road): the cloud hears nothing of the job until the record is on disk.
// Stopped before that, the next run finds the job "created" with its document, still queued at the
// cloud, and watches it to its end: printed once.
TEST_F(JobRoadFaultTest, NothingIsReportedBeforeItIsOnDisk) {
  proxy_id_ = "busy-journal";
  aio::ProxyOptions options = FastOptions(*cloud_);
  const std::filesystem::path file = aio::JobJournal::FileFor(options.journal_folder, proxy_id_);
  auto held = std::make_shared<HeldDatabase>();
  options.on_created = [held, file](const std::string&) { ASSERT_TRUE(held->Hold(file, false)); };
  StartProxy(options);
  const std::string job = QueueJob();
  WaitForRequests("/cloudprint/download", job, 1);
  proxy_->RunOnWorker([] {});  // the hand-over has run
  EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
  EXPECT_EQ(0u, cloud_->GetJob(job)["reported"].size());
  proxy_.reset();
  held->Release();

  StartProxy(FastOptions(*cloud_));
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(1, Printed(job));
  EXPECT_EQ(1, Requests("/cloudprint/download", job));
}

// Another process holds the journal's write lock while a watched job prints: its "done" waits until
// it is on disk, and the connector is killed meanwhile. The next run reports what is on disk, then
// what CUPS says: the cloud hears the job's states in order, with "done" once and last.
TEST_F(JobRoadFaultTest, DoneIsReportedOnceAndLastAcrossABusyJournalAndAKill) {
  proxy_id_ = "busy-done";
  const aio::ProxyOptions options = FastOptions(*cloud_);
  ASSERT_EQ(1, testsupport::ThreadsOfThisProcess());  // the child runs our code
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(120);  // a child that is never killed still ends
    StartProxy(options);
    proxy_->WaitFor([] { return false; }, std::chrono::hours(1));
    _exit(1);
  }
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 30s));
  for (size_t count = cloud_->ListPrinters().size(); CloudPrinters(*cloud_, proxy_id_).count(kQueue) == 0;) {
    ASSERT_TRUE(cloud_->WaitForPrinters(++count, 30s));
  }
  const std::string job = QueueHeldJob();
  testsupport::DatabaseHolder held;
  ASSERT_TRUE(held.Hold(aio::JobJournal::FileFor(options.journal_folder, proxy_id_).string()));
  Cups({"cupsenable", kQueue});
  for (int round = 0; Printed(job) == 0; ++round) {
    ASSERT_LT(round, 300) << "the job is not printed";
    std::this_thread::sleep_for(100ms);
  }
  cloud_->WaitForJobStatus(job, "done", 10s);  // a "done" sent before it is on disk comes here
  ASSERT_EQ(0, kill(child, SIGKILL));
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  held.Release();

  StartProxy(options);
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  CheckAllPrinters();  // a later report of the job would be sent by now
  const std::map<std::string, int> order = {{"in_progress", 1}, {"done", 2}};
  const Json::Value record = cloud_->GetJob(job);
  std::vector<int> reported;
  for (const Json::Value& status : record["reported"]) reported.push_back(order.at(status.asString()));
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end())) << record.toStyledString();
  EXPECT_EQ(1, std::count(reported.begin(), reported.end(), 2)) << record.toStyledString();
  EXPECT_EQ(1, Printed(job));
}

// A journal that cannot be read when the connector starts (another process holds the database) is
// read as soon as it can be, before any job is taken: the job it holds is watched to its end.
TEST_F(JobRoadFaultTest, JournalUnreadableAtStartIsReadBeforeAnyJob) {
  proxy_id_ = "unreadable-journal";
  const aio::ProxyOptions options = FastOptions(*cloud_);
  StartProxy(options);
  const std::string job = QueueHeldJob();
  proxy_.reset();

  HeldDatabase held;
  ASSERT_TRUE(held.Hold(aio::JobJournal::FileFor(options.journal_folder, proxy_id_), true));
  StartProxy(options);
  proxy_->RunOnWorker([] {});  // the printers have started on the journal that cannot be read
  held.Release();
  Cups({"cupsenable", kQueue});
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(1, Printed(job));
}

// The journal's files are removed while the connector runs: the next write notices that the database
// is no longer the file at its path and writes every job it knows to a fresh one, so a restart still
// watches them all.
TEST_F(JobRoadFaultTest, JournalFilesRemovedWhileRunningAreWrittenAgain) {
  proxy_id_ = "removed-journal";
  const aio::ProxyOptions options = FastOptions(*cloud_);
  StartProxy(options);
  const std::string first = QueueHeldJob();
  const std::filesystem::path file = aio::JobJournal::FileFor(options.journal_folder, proxy_id_);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  const std::string second = QueueHeldJob();
  proxy_.reset();

  StartProxy(options);
  Cups({"cupsenable", kQueue});
  for (const std::string& job : {first, second}) {
    EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
    EXPECT_EQ(1, Printed(job));
  }
}

// A queue deleted with a job in it: the job ends "error" at the cloud (CUPS dropped it unprinted) and
// leaves the journal, so a small journal takes the other printers' jobs again.
TEST_F(JobRoadFaultTest, JobsOfADeletedQueueEndAndLeaveTheJournal) {
  const std::string doomed_queue = "Tavex_Doomed";
  bed_->cups.AddQueue(doomed_queue, {"Tavex", "AiO 900"});
  proxy_id_ = "deleted-queue";
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.journal_max_entries = 1;
  StartProxy(options);
  const std::string doomed = QueueHeldJob(doomed_queue);
  ASSERT_EQ(0, Cups({"lpadmin", "-x", doomed_queue}));
  const std::string job = QueueJob();  // waits until the doomed job leaves the journal
  EXPECT_TRUE(cloud_->WaitForJobStatus(doomed, "error", 30s)) << cloud_->GetJob(doomed).toStyledString();
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  EXPECT_EQ(1, Printed(job));
  proxy_.reset();
  aio::JobJournal journal(aio::JobJournal::FileFor(options.journal_folder, proxy_id_), 10);
  ASSERT_TRUE(journal.Load());
  EXPECT_EQ(0u, journal.Size());
}

// A cupsd that keeps no job history drops each job as soon as it ends: the job ends as CUPS's event of
// its end said, also when it ended while the connector was stopped. Printed, "done"; aborted or
// cancelled in CUPS, "error".
TEST_F(JobRoadFaultTest, JobsEndAsCupsSaidOnAServerWithoutHistory) {
  // Without the subscriptions of the earlier tests: the events kept for the connector's next start are
  // then all of this run of cupsd (after a restart of cupsd a start cannot tell its jobs by them).
  ServerWithoutHistory without_history(true);
  proxy_id_ = "no-history";
  StartProxy(FastOptions(*cloud_));
  std::vector<std::string> printed;
  for (int i = 0; i < 3; ++i) printed.push_back(QueueJob());
  const std::string aborted = QueueJob(kFailingQueue);
  for (const std::string& job : printed) {
    EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  }
  const std::string cancelled = QueueHeldJob();
  ASSERT_EQ(0, Cups({"cancel", "-a", kQueue}));
  Cups({"cupsenable", kQueue});
  for (const std::string& job : {aborted, cancelled}) {
    EXPECT_TRUE(cloud_->WaitForJobStatus(job, "error", 30s)) << cloud_->GetJob(job).toStyledString();
  }
  // A job that prints while the connector is stopped is told by the events its subscription kept.
  const std::string while_off = QueueHeldJob();
  proxy_.reset();
  Cups({"cupsenable", kQueue});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto jobs_kept = [] {  // by CUPS, in any state
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(count, jobs);
    return count;
  };
  while ((Printed(while_off) == 0 || jobs_kept() != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(0, jobs_kept());
  StartProxy(FastOptions(*cloud_));
  EXPECT_TRUE(cloud_->WaitForJobStatus(while_off, "done", 30s)) << cloud_->GetJob(while_off).toStyledString();
  // Also when cupsd restarted (its spool kept) before the job printed: the next start reads the events
  // on from where the connector stopped.
  const std::string after_restart = QueueHeldJob();
  proxy_.reset();
  bed_->cups.Stop();
  bed_->cups.Restart(false);
  Cups({"cupsenable", kQueue});
  const auto printed_by = std::chrono::steady_clock::now() + 30s;
  while ((Printed(after_restart) == 0 || jobs_kept() != 0) && std::chrono::steady_clock::now() < printed_by) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(0, jobs_kept());
  StartProxy(FastOptions(*cloud_));
  EXPECT_TRUE(cloud_->WaitForJobStatus(after_restart, "done", 30s))
      << cloud_->GetJob(after_restart).toStyledString();
  proxy_->RunOnWorker([] {});
  for (const std::string& job : printed) EXPECT_EQ(1, Printed(job));
  EXPECT_EQ(1, Printed(while_off));
  EXPECT_EQ(1, Printed(after_restart));
  EXPECT_EQ(0, Printed(cancelled));
  proxy_.reset();
}

// The events are read whatever the worker waits for. Another process holds the journal's database, so
// the worker sits in journal writes (each job taken is recorded first) while a job prints on a cupsd
// without job history, which then restarts (it keeps no event across a restart): the end was read as
// it came, and the job is "done".
TEST_F(JobRoadFaultTest, EndReadWhileTheJournalIsBusyOutlivesACupsdRestart) {
  ServerWithoutHistory without_history(false);
  proxy_id_ = "busy-restart";
  const aio::ProxyOptions options = FastOptions(*cloud_);
  StartProxy(options);
  const std::string job = QueueHeldJob();
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ACTIVE);
  const int print_job = count == 1 ? jobs[0].id : 0;
  cupsFreeJobs(count, jobs);
  ASSERT_GT(print_job, 0);
  const std::filesystem::path journal = aio::JobJournal::FileFor(options.journal_folder, proxy_id_);
  std::filesystem::path events = journal;
  events.replace_extension(".cups-events");

  HeldDatabase held;
  ASSERT_TRUE(held.Hold(journal, false));
  std::vector<std::string> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(QueueJob());
  WaitForRequests("/cloudprint/download", waiting[0], 1);  // then recorded: the worker waits
  Cups({"cupsenable", kQueue});
  // The end is in the file the connector keeps of the events once it was read.
  const std::string ended = "\njob " + std::to_string(print_job) + " " + std::to_string(IPP_JSTATE_COMPLETED) + " ";
  bool read = false;
  for (int round = 0; round < 100 && !read; ++round) {
    read = test_support::ReadFile(events).find(ended) != std::string::npos;
    if (!read) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(read) << "the end was not read while the worker waited on the journal";
  bed_->cups.Stop();
  bed_->cups.Restart(false);
  held.Release();
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  for (const std::string& other : waiting) {
    EXPECT_TRUE(cloud_->WaitForJobStatus(other, "done", 60s)) << cloud_->GetJob(other).toStyledString();
  }
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(1, Printed(job));
  proxy_.reset();
}

// A job moved to another queue (lpmove) is asked for by itself when its printer no longer lists it:
// printed there, it is "done".
TEST_F(JobRoadFaultTest, JobMovedToAnotherQueueIsDoneWhenPrintedThere) {
  const std::string other_queue = "Tavex_AiO_500";
  proxy_id_ = "moved";
  StartProxy(FastOptions(*cloud_));
  const std::string job = QueueHeldJob();
  ASSERT_EQ(0, Cups({"lpmove", kQueue, other_queue}));
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  Cups({"cupsenable", kQueue});
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(1, Printed(job, other_queue));
  EXPECT_EQ(0, Printed(job));
}

// Jobs queued while the connector was off get no push of their own: each printer checks once it has
// started.
TEST_F(JobRoadFaultTest, JobQueuedWhileTheConnectorWasOffIsPrintedAtStart) {
  proxy_id_ = "off";
  StartProxy(FastOptions(*cloud_));
  proxy_.reset();
  const std::string job = QueueJob();
  StartProxy(FastOptions(*cloud_));
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(1, Printed(job));
}

// A held job moved (lpmove) to a queue the connector does not serve, then every served queue deleted:
// with no printer left to take it over, the job is still watched, ends "done" once printed there, and
// leaves the journal.
TEST_F(JobRoadFaultTest, JobOfAGonePrinterIsSettledWhenNoPrinterIsServed) {
  const std::string unserved = "Acme_Laser";
  struct Queue {
    const char* name;
    std::initializer_list<std::string> args;
  };
  const Queue served[] = {
      {"Tavex_AiO_500", {"Tavex", "AiO 500", "--location", "Office", "--info", "Tavex AiO 500 in the office", "--default"}},
      {"Tavex_AiO_700", {"Tavex", "AiO 700"}},
      {"Tavex_AiO_Fax", {"Tavex", "AiO 500 Fax"}},
      {"Tavex_Stopped", {"Tavex", "AiO 300", "--stopped"}},
      {kFailingQueue, {"Tavex", "AiO 800", "--action", "fail"}},
  };
  // The queues come back for the tests that follow, whatever this one's outcome.
  struct AddBack {
    const Queue* begin;
    const Queue* end;
    ~AddBack() {
      for (const Queue* queue = begin; queue != end; ++queue) bed_->cups.AddQueue(queue->name, queue->args);
      bed_->cups.Tool({"cupsenable", "Acme_Laser"});
    }
  } add_back{std::begin(served), std::end(served)};
  proxy_id_ = "no-printer-left";
  StartProxy(FastOptions(*cloud_));
  const std::string job = QueueHeldJob();
  ASSERT_EQ(0, Cups({"cupsdisable", unserved}));
  ASSERT_EQ(0, Cups({"lpmove", kQueue, unserved}));
  for (const Queue& queue : served) ASSERT_EQ(0, Cups({"lpadmin", "-x", queue.name}));
  for (int round = 0; !CloudPrinters(*cloud_, proxy_id_).empty(); ++round) {
    ASSERT_LT(round, 300) << "the printers of the deleted queues are still registered";
    std::this_thread::sleep_for(100ms);
  }
  proxy_->RunOnWorker([] {});
  Cups({"cupsenable", unserved});
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s)) << cloud_->GetJob(job).toStyledString();
  EXPECT_EQ(1, Printed(job, unserved));
  proxy_.reset();
  aio::JobJournal journal(aio::JobJournal::FileFor(FastOptions(*cloud_).journal_folder, proxy_id_), 10);
  ASSERT_TRUE(journal.Load());
  EXPECT_EQ(0u, journal.Size());
}

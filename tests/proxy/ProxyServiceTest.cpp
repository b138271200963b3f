// The print proxy core as a whole: a proxy service object with its worker thread, against devcloud
// (cloud print, e-mail print, XMPP push) and a private cupsd, with millisecond periods.
#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <gtest/gtest.h>

#include "proxy/ProxyTestSupport.h"
#include "service/ServiceResult.h"

using namespace proxytest;
using testsupport::DevCloud;
using testsupport::PrivateCups;

namespace {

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
    bed_ = new TestBed();
    cloud_ = &bed_->cloud;
    cups_ = &bed_->cups;
    cups_->AddQueue("Tavex_Hold", {"Tavex", "AiO 900", "--action", "hold"});
  }
  static void TearDownTestSuite() { delete bed_; }

  void SetUp() override {
    cloud_->Admin("DELETE", "/faults");
    proxy_id_ = std::string("proxy-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    proxy_ = std::make_unique<TestProxy>(FastOptions(*cloud_));
    proxy_->RunloopWithinThread();
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->loops_made == 1; }));
  }
  void TearDown() override { proxy_.reset(); }

  void Enable() { ASSERT_TRUE(proxy_->EnableWithFreshTokens(*cloud_, proxy_id_)); }
  // Waits until a registration run has ended; every printer task it queued has run afterwards.
  int WaitForRegistration() {
    EXPECT_TRUE(proxy_->WaitFor([this] { return proxy_->registration_status >= 0; }));
    proxy_->RunOnWorker([] {});
    return proxy_->Get(proxy_->registration_status);
  }
  // Queues a PDF for this proxy's printer of that name.
  Json::Value QueuePdf(const std::string& printer) {
    Json::Value job;
    job["printer"] = Printers().at(printer)["id"];
    job["title"] = "page";
    job["content_type"] = "application/pdf";
    job["document_path"] = bed_->pdf();
    return cloud_->QueueJob(job);
  }
  std::map<std::string, Json::Value> Printers() { return CloudPrinters(*cloud_, proxy_id_); }
  // Lists come every 100 ms, and 3 in a row prove a surplus printer this connector's (no least time).
  void ListOftenAndProveSoon() {
    aio::ProxyOptions options = FastOptions(*cloud_);
    options.registration_check_interval_ms = 100;
    options.printer_missing_ms = 0;
    Restart(options);
  }
  // Two cloud printers of this proxy named Tavex_AiO_700: the first is served, the second surplus.
  std::vector<std::string> TwoCloudPrintersOfOneName() {
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      Json::Value printer;
      printer["name"] = "Tavex_AiO_700";
      printer["proxy"] = proxy_id_;
      ids.push_back(cloud_->AddPrinter(printer)["id"].asString());
    }
    return ids;
  }
  std::set<std::string> CloudNames() {
    std::set<std::string> names;
    for (const auto& entry : Printers()) names.insert(entry.first);
    return names;
  }
  // A fresh proxy service object with these options in place of the fixture's.
  void Restart(const aio::ProxyOptions& options) {
    proxy_.reset();
    proxy_ = std::make_unique<TestProxy>(options);
    proxy_->RunloopWithinThread();
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->loops_made == 1; }));
  }
  // Waits for the registration and for the job check each printer makes once it has started: a job
  // queued after this reaches a printer only through a notifier.
  void WaitForStartedPrinters() {
    WaitForRegistration();
    proxy_->RunOnWorker([] {});
  }
  size_t CountRequests(const std::string& path) {
    size_t count = 0;
    for (const Json::Value& request : cloud_->Requests()) count += request["path"].asString() == path;
    return count;
  }
  std::string FormField(const Json::Value& request, const std::string& name) {
    for (const Json::Value& field : request["form"]) {
      if (field["name"].asString() == name) return field["value"].asString();
    }
    return std::string();
  }
  void Push(const std::string& data) {
    Json::Value push;
    push["proxy"] = proxy_id_;
    push["data"] = data;
    cloud_->Push(push);
  }

  static TestBed* bed_;
  static DevCloud* cloud_;
  static PrivateCups* cups_;
  std::string proxy_id_;
  std::unique_ptr<TestProxy> proxy_;
};

TestBed* ProxyServiceTest::bed_ = nullptr;
DevCloud* ProxyServiceTest::cloud_ = nullptr;
PrivateCups* ProxyServiceTest::cups_ = nullptr;

TEST_F(ProxyServiceTest, RegistersPrintsByPushAndShowsTheEmailAddress) {
  int status = 7;
  Json::Value list;
  ASSERT_TRUE(proxy_->GetPrinterList(status, list));
  EXPECT_EQ(0, status);
  EXPECT_TRUE(list.isNull());

  Enable();
  // The status counts the qualifying local printers.
  EXPECT_EQ(4, WaitForRegistration());
  EXPECT_EQ((std::set<std::string>{"Tavex_AiO_500", "Tavex_AiO_700", "Tavex_Hold", "Tavex_Stopped"}), CloudNames());

  // Every printer announced itself to the e-mail print service, with the default serial number.
  Json::Value registers;
  ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 4, 20s, &registers));
  for (const Json::Value& request : registers) {
    for (const Json::Value& field : request["form"]) {
      if (field["name"].asString() == "printerTsn") {
        EXPECT_EQ("0000000", field["value"].asString());
      }
    }
  }

  // A job pushed over XMPP is printed and its states reach the cloud, each once.
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const std::string job_id = QueuePdf("Tavex_AiO_700")["id"].asString();
  ASSERT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
  const Json::Value reported = cloud_->GetJob(job_id)["reported"];
  ASSERT_EQ(2u, reported.size());
  EXPECT_EQ("in_progress", reported[0].asString());
  EXPECT_EQ("done", reported[1].asString());

  // Addresses on two printers: the CUPS default printer's is shown, the list carries every printer.
  const std::map<std::string, Json::Value> printers = Printers();
  cloud_->EnableEmailAddress(printers.at("Tavex_AiO_700")["id"].asString(), "seven@eprint.test");
  cloud_->EnableEmailAddress(printers.at("Tavex_AiO_500")["id"].asString(), "five@eprint.test");
  aio::EPrintSettings shown;
  proxy_->GetEPrintSettings(shown);  // nothing enabled yet: asks the backend for a refresh
  EXPECT_FALSE(shown.enabled);
  ASSERT_TRUE(proxy_->WaitFor([&] { return proxy_->shown.email_address == "five@eprint.test"; }));
  ASSERT_TRUE(proxy_->WaitFor([&] {
    for (const Json::Value& entry : proxy_->printer_list) {
      if (entry["EmailAddres"].asString() == "seven@eprint.test") return proxy_->printer_list.size() == 4u;
    }
    return false;
  }));
  proxy_->GetEPrintSettings(shown);
  EXPECT_TRUE(shown.enabled);
  EXPECT_TRUE(shown.is_default);
  EXPECT_EQ("Tavex_AiO_500", shown.printer_name);
  EXPECT_EQ(printers.at("Tavex_AiO_500")["id"].asString(), shown.printer_id);

  // Switching off clears what the user interface shows, and late settings are ignored.
  proxy_->DisableProxyService();
  proxy_->OnUpdateEPrintSettings(shown);
  proxy_->GetEPrintSettings(shown);
  EXPECT_FALSE(shown.enabled);
  EXPECT_EQ("", shown.email_address);
}

// The list the user interface shows holds the current enablement's printers only, from the moment
// they are registered (no e-mail address is known here).
TEST_F(ProxyServiceTest, PrinterListBelongsToTheCurrentEnablement) {
  auto names = [this](int& status) {
    Json::Value list;
    proxy_->GetPrinterList(status, list);
    std::set<std::string> found;
    for (const Json::Value& entry : list) found.insert(entry["PrinterName"].asString());
    return found;
  };
  const std::set<std::string> all{"Tavex_AiO_500", "Tavex_AiO_700", "Tavex_Hold", "Tavex_Stopped"};
  int status = 0;
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  EXPECT_EQ(all, names(status));

  proxy_->DisableProxyService();
  proxy_->RunOnWorker([] {});
  EXPECT_TRUE(names(status).empty());

  // Signed in again: nothing of the previous enablement shows while the new one registers.
  Enable();
  EXPECT_TRUE(names(status).empty());
  EXPECT_EQ(-1, status);
  EXPECT_EQ(4, WaitForRegistration());
  EXPECT_EQ(all, names(status));
  EXPECT_EQ(4, status);
}

TEST_F(ProxyServiceTest, CloudPrinterWithoutQueueIsDeletedAndNamesMatchInAnyCase) {
  for (const char* name : {"Gone_Queue", "tavex_aio_700"}) {
    Json::Value printer;
    printer["name"] = name;
    printer["proxy"] = proxy_id_;
    cloud_->Admin("POST", "/printers", &printer);
  }
  cloud_->ClearRequests();
  Enable();
  WaitForRegistration();
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 1, 20s));
  // The queue whose name differs only in letter case was taken from the cloud, not registered again;
  // its cloud record takes the queue's own spelling at the first local change.
  for (const Json::Value& request : cloud_->Requests()) {
    if (request["path"].asString() != "/cloudprint/register") continue;
    for (const Json::Value& field : request["form"]) {
      if (field["name"].asString() == "printer") {
        EXPECT_NE("Tavex_AiO_700", field["value"].asString());
      }
    }
  }
  EXPECT_EQ(4u, Printers().size());
  EXPECT_EQ(0u, CloudNames().count("Gone_Queue"));
}

TEST_F(ProxyServiceTest, JobOfferedAgainIsNotPrintedTwice) {
  Enable();
  WaitForRegistration();
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const int before = CupsJobCount("Tavex_Hold");
  const std::string printer_id = Printers().at("Tavex_Hold")["id"].asString();

  // The "in_progress" reports fail until the cloud has offered the job again, at the check the second
  // push asks for once the first check has taken the job (a push while that check still waited would
  // be folded into it). CUPS holds the job, so it stays under watch meanwhile.
  InjectStatusFault(*cloud_, "/cloudprint/control", 500, 100000);
  cloud_->ClearRequests();
  const std::string job_id = QueuePdf("Tavex_Hold")["id"].asString();
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/control", 1, 20s));
  cloud_->ClearRequests();
  Push(printer_id);
  bool offered_again = false;
  Json::Value fetches;
  for (size_t count = 1; !offered_again && cloud_->WaitForRequests("cloudprint", "/cloudprint/fetch", count, 20s, &fetches);
       ++count) {
    for (const Json::Value& request : fetches) {
      offered_again = offered_again || request["query"].asString().find(printer_id) != std::string::npos;
    }
  }
  ASSERT_TRUE(offered_again);
  cloud_->Admin("DELETE", "/faults");

  ASSERT_TRUE(cloud_->WaitForJobStatus(job_id, "in_progress", 20s));
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(before + 1, CupsJobCount("Tavex_Hold"));
  EXPECT_GE(cloud_->GetJob(job_id)["fetches"].asInt(), 2);
}

// Counts log lines that contain a text and lets a test wait for them.
class LogLineWaiter
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  explicit LogLineWaiter(std::string text) : m_text(std::move(text)) {}
  void consume(const boost::log::record_view& record) {
    const auto message = record[boost::log::expressions::smessage];
    if (!message || message->find(m_text) == std::string::npos) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_changed.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 60s, [&] { return m_count >= count; });
  }

 private:
  const std::string m_text;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
};

// A burst of pushes for one printer while its check waits in the queue makes far fewer fetches than
// pushes, and loses none of the burst's jobs. How many fetches exactly depends on what else asks for
// a check meanwhile (the subscription's check of every printer, a retry), so only the bound counts.
TEST_F(ProxyServiceTest, ABurstOfPushesMakesFarFewerFetchesAndLosesNoJob) {
  Enable();
  WaitForRegistration();
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  auto waiter = boost::make_shared<LogLineWaiter>("Got printer job notification");
  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<LogLineWaiter>>(waiter);
  boost::log::core::get()->add_sink(sink);
  cloud_->ClearRequests();

  // The worker is busy while the burst arrives: jobs queued (each pushed) and pushes of their own, then
  // one for another printer (once that one is logged, the burst has been handed to the worker).
  const int kJobs = 4;
  const int kPushes = 32;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  proxy_->MainLoop()->PostTask(base::Callback([released] { released.wait(); }));
  const std::string printer_id = Printers().at("Tavex_AiO_500")["id"].asString();
  std::vector<std::string> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(QueuePdf("Tavex_AiO_500")["id"].asString());
  for (int i = kJobs; i < kPushes; ++i) Push(printer_id);
  Push(Printers().at("Tavex_AiO_700")["id"].asString());
  const bool all_arrived = waiter->WaitFor(kPushes + 1);
  release.set_value();
  boost::log::core::get()->remove_sink(sink);
  ASSERT_TRUE(all_arrived);

  for (const std::string& job : jobs) EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 60s)) << job;
  proxy_->RunOnWorker([] {});
  int fetches = 0;
  for (const Json::Value& request : cloud_->Requests()) {
    fetches += request["path"].asString() == "/cloudprint/fetch" &&
               request["query"].asString().find(printer_id) != std::string::npos;
  }
  EXPECT_GE(fetches, 1);
  EXPECT_LE(fetches * 4, kPushes) << fetches << " fetches for " << kPushes << " pushes";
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
  ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->post_invalid_token == 1; }));
  proxy_->RunOnWorker([] {});
  EXPECT_FALSE(proxy_->IsEnabled());
  EXPECT_EQ(1, proxy_->Get(proxy_->got_invalid_token));
  EXPECT_EQ(1, proxy_->Get(proxy_->post_invalid_token));

  // The cloud refuses the tokens: the job check that a push asks for switches the service off.
  Enable();
  WaitForRegistration();
  ASSERT_TRUE(proxy_->IsEnabled());
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const std::string printer_id = Printers().at("Tavex_AiO_500")["id"].asString();
  cloud_->Revoke();
  Push(printer_id);
  ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->post_invalid_token == 2; }));
  EXPECT_FALSE(proxy_->IsEnabled());
}

TEST_F(ProxyServiceTest, PushLostSwitchesToPollingAndBack) {
  // One registration fails: the printer waits on the failed list.
  InjectStatusFault(*cloud_, "/cloudprint/register", 500);
  cloud_->ClearRequests();
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  EXPECT_EQ(3u, Printers().size());
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  cloud_->DropXmpp();
  // The switch to polling retries the failed registration.
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", 5, 20s));
  // While polling, a job reaches the printer without a push.
  const Json::Value queued = QueuePdf("Tavex_AiO_500");
  ASSERT_TRUE(cloud_->WaitForJobStatus(queued["id"].asString(), "done", 20s));
  EXPECT_EQ(4u, Printers().size());
  // After its period the polling notifier hands back to push, which subscribes again.
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
}

TEST_F(ProxyServiceTest, EnablingAgainReplacesTheBackend) {
  Enable();
  Enable();
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  EXPECT_EQ(4u, Printers().size());
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const std::string job_id = QueuePdf("Tavex_AiO_500")["id"].asString();
  ASSERT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
  EXPECT_EQ(2u, cloud_->GetJob(job_id)["reported"].size());
}

// The cloud refuses the token from one request on. The refusal is put to the cloud print service
// with a printer list, which it refuses too: the user is signed out once, and after that list no
// further request reaches the cloud print service. No job is reported or printed twice.
TEST_F(ProxyServiceTest, TokenTheCloudRefusesAgainSignsOutOnce) {
  struct Case {
    const char* path;
    int status;
    bool with_jobs;  // printers known to the cloud, two jobs queued on one
  };
  const Case cases[] = {
      {"/cloudprint/register", 403, false},
      {"/cloudprint/register", 401, false},
      {"/cloudprint/list", 403, false},
      {"/cloudprint/control", 403, true},   // the jobs' "in_progress" reports
      {"/cloudprint/download", 403, true},  // the first job's document
  };
  const std::string base_id = proxy_id_;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    proxy_id_ = base_id + "-" + std::to_string(index++);
    std::vector<std::string> jobs;
    if (c.with_jobs) {
      for (const char* name : {"Tavex_AiO_500", "Tavex_AiO_700", "Tavex_Hold", "Tavex_Stopped"}) {
        Json::Value printer;
        printer["name"] = name;
        printer["proxy"] = proxy_id_;
        cloud_->AddPrinter(printer);
      }
      for (int i = 0; i < 2; ++i) jobs.push_back(QueuePdf("Tavex_Hold")["id"].asString());
    }
    const int refusals = proxy_->Get(proxy_->post_invalid_token);
    Json::Value refusal;
    refusal["path"] = c.path;
    refusal["status"] = c.status;
    refusal["count"] = 1000;
    if (!c.with_jobs) refusal["delay_ms"] = 300;  // room to refuse the lists after the run's own
    cloud_->InjectFault(refusal);
    cloud_->ClearRequests();
    Enable();
    if (std::string(c.path) != "/cloudprint/list") {
      ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/list", 1, 20s));
      InjectStatusFault(*cloud_, "/cloudprint/list", 403, 1000);
    }
    if (c.with_jobs) {
      // A job check as a notifier asks for it (unless the printers' own start checks already did).
      proxy_->RunOnWorker([this] {
        if (aio::ProxyBackend* backend = proxy_->Backend()) backend->OnJobNotifiedForAll();
      });
    }
    ASSERT_TRUE(proxy_->WaitFor([&] { return proxy_->post_invalid_token == refusals + 1; }));
    proxy_->RunOnWorker([] {});
    EXPECT_FALSE(proxy_->IsEnabled());
    EXPECT_EQ(refusals + 1, proxy_->Get(proxy_->got_invalid_token));

    std::vector<std::string> paths;
    for (const Json::Value& request : cloud_->Requests()) {
      if (request["service"].asString() == "cloudprint") paths.push_back(request["path"].asString());
    }
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ("/cloudprint/list", paths.back());
    if (!c.with_jobs) {
      // The refused call itself, and for the list the confirmations too (asked again until the
      // refusal has lasted).
      const long refused = std::count(paths.begin(), paths.end(), std::string(c.path));
      if (std::string(c.path) == "/cloudprint/list") {
        EXPECT_GE(refused, 1 + FastOptions(*cloud_).refusal_confirmations);
      } else {
        EXPECT_EQ(1, refused);
      }
    }
    for (const std::string& job : jobs) {
      EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
      EXPECT_LE(cloud_->GetJob(job)["downloads"].asInt(), 1);
    }
    cloud_->Admin("DELETE", "/faults");
  }
}

// One refusal (a quota or rate limit answered 401 or 403) while the cloud print service still takes
// the token is a failed call: it is tried again, and the user stays signed in.
TEST_F(ProxyServiceTest, OneRefusalOfATokenTheCloudTakesIsAFailedCall) {
  struct Case {
    const char* path;
    int status;
    size_t registers;  // the refused one included
  };
  const Case cases[] = {
      {"/cloudprint/fetch", 403, 4},  // a pushed job's fetch
      {"/cloudprint/register", 403, 5},
      {"/cloudprint/list", 401, 4},
  };
  const std::string base_id = proxy_id_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    proxy_id_ = base_id + "-" + std::string(c.path).substr(12);
    const bool fetch = std::string(c.path) == "/cloudprint/fetch";
    Json::Value refusal;
    refusal["path"] = c.path;
    refusal["status"] = c.status;
    refusal["body"] = "Rate Limit Exceeded";
    if (!fetch) cloud_->InjectFault(refusal);
    cloud_->ClearRequests();
    Enable();
    EXPECT_EQ(4, WaitForRegistration());
    // A refused registration or list is tried again on the back-off.
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", c.registers, 20s));
    WaitForStartedPrinters();
    EXPECT_EQ(4u, Printers().size());
    ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
    WaitForStartedPrinters();
    if (fetch) cloud_->InjectFault(refusal);
    const std::string first = QueuePdf("Tavex_AiO_500")["id"].asString();
    EXPECT_TRUE(cloud_->WaitForJobStatus(first, "done", 20s));
    const std::string second = QueuePdf("Tavex_AiO_700")["id"].asString();
    EXPECT_TRUE(cloud_->WaitForJobStatus(second, "done", 20s));
    EXPECT_TRUE(proxy_->IsEnabled());
    EXPECT_EQ(0, proxy_->Get(proxy_->got_invalid_token));
  }
}

// A refusal must last to sign the user out. A 403 that names a rate limit is a failed call, and so is
// a refusal that ends before several confirmations spanning refusal_min_ms: the user stays signed in
// and the job prints once it lapses. While refusals go on, every printer's fetch waits for the next
// confirmation: a check of all printers adds no request. A refusal that lasts signs the user out.
TEST_F(ProxyServiceTest, SignOutNeedsARefusalThatLasts) {
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.refusal_min_ms = 1500;
  Restart(options);
  struct Case {
    const char* name;
    int status;
    const char* body;
    int for_ms;  // 0: for good
    bool signed_out;
  };
  const Case cases[] = {
      {"rate limit", 403, "<html><body><h1>403</h1>Rate Limit Exceeded</body></html>", 2500, false},
      {"short refusal", 403, "<html><body>Forbidden</body></html>", 1000, false},
      {"short 401", 401, "", 1000, false},
      {"lasting refusal", 403, "", 0, true},
  };
  const std::string base_id = proxy_id_;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_id_ = base_id + "-" + std::to_string(index++);
    const int refusals = proxy_->Get(proxy_->post_invalid_token);
    Enable();
    WaitForStartedPrinters();
    ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
    WaitForStartedPrinters();
    Json::Value fault;
    fault["path"] = "/cloudprint/";
    fault["status"] = c.status;
    fault["body"] = c.body;
    fault["count"] = 1000000;
    if (c.for_ms > 0) fault["for_ms"] = c.for_ms;
    cloud_->ClearRequests();
    const auto start = std::chrono::steady_clock::now();
    cloud_->InjectFault(fault);
    const std::string job = QueuePdf("Tavex_AiO_700")["id"].asString();
    // Checks of every printer, as polling asks for them, while the refusal goes on.
    for (int i = 0; i < 8; ++i) {
      proxy_->RunOnWorker([this] {
        if (aio::ProxyBackend* backend = proxy_->Backend()) backend->OnJobNotifiedForAll();
      });
    }
    if (c.signed_out) {
      ASSERT_TRUE(proxy_->WaitFor([&] { return proxy_->post_invalid_token == refusals + 1; }));
      const auto elapsed = std::chrono::steady_clock::now() - start;
      EXPECT_GE(elapsed, std::chrono::milliseconds(options.refusal_min_ms));
      EXPECT_GE(CountRequests("/cloudprint/list"), static_cast<size_t>(options.refusal_confirmations));
      EXPECT_FALSE(proxy_->IsEnabled());
      EXPECT_EQ("queued", cloud_->GetJob(job)["status"].asString());
    } else {
      EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s));
      EXPECT_TRUE(proxy_->IsEnabled());
      EXPECT_EQ(refusals, proxy_->Get(proxy_->post_invalid_token));
    }
    // The pushed job's fetch and one fetch per confirmation that let the calls go; with the lasting
    // refusal none lets them go.
    const size_t lists = CountRequests("/cloudprint/list");
    const size_t fetches = CountRequests("/cloudprint/fetch");
    EXPECT_LE(fetches, lists + 2 * 4) << lists << " lists";
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
    std::printf("[ figures  ] %s: %zu fetches, %zu lists, %zu requests in all, %.0f requests per minute\n", c.name,
                fetches, lists, static_cast<size_t>(cloud_->Requests().size()), cloud_->Requests().size() / minutes);
    cloud_->Admin("DELETE", "/faults");
  }
}

// An "Unknown printer." answer while the cloud's list holds the printer is a failed call: the list is
// asked on the back-off, the printer keeps its id and its e-mail address, nothing is registered or
// deleted, and its job prints once the answers lapse. Once the list lacks it too, it is retired once.
TEST_F(ProxyServiceTest, UnknownPrinterAnswerIsTakenOnlyOnceTheListConfirmsIt) {
  Enable();
  WaitForStartedPrinters();
  ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 4, 20s));
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const std::string seven = Printers().at("Tavex_AiO_700")["id"].asString();
  const std::string notice = cloud_->EnableEmailAddress(seven, "seven@eprint.test")["job"].asString();
  ASSERT_TRUE(cloud_->WaitForJobStatus(notice, "done", 20s));
  ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->shown.email_address == "seven@eprint.test"; }));

  Json::Value unknown;
  unknown["path"] = "/cloudprint/fetch";
  unknown["body"] = R"({"success":false,"message":"Unknown printer.","errorCode":404})";
  unknown["count"] = 15;
  cloud_->ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  cloud_->InjectFault(unknown);
  const std::string job = QueuePdf("Tavex_AiO_700")["id"].asString();
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s));
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(0u, CountRequests("/cloudprint/register"));
  EXPECT_EQ(0u, CountRequests("/cloudprint/delete"));
  EXPECT_EQ(0u, CountRequests("/eprint/delete"));
  EXPECT_EQ(0u, CountRequests("/eprint/register"));
  // One list per pause of the back-off (50 ms doubling to 400 ms here), not one per answer.
  EXPECT_LE(CountRequests("/cloudprint/list"), 10u);
  std::printf("[ figures  ] unknown printer, listed: %zu fetches, %zu lists, %.0f requests per minute\n",
              CountRequests("/cloudprint/fetch"), CountRequests("/cloudprint/list"),
              cloud_->Requests().size() / minutes);
  EXPECT_EQ(seven, Printers().at("Tavex_AiO_700")["id"].asString());
  bool address_kept = false;
  for (const Json::Value& entry : cloud_->EPrintRegistrations()) {
    if (entry["printerId"].asString() == seven) address_kept = entry["emailAddress"].asString() == "seven@eprint.test";
  }
  EXPECT_TRUE(address_kept);
  EXPECT_EQ("seven@eprint.test", proxy_->Get(proxy_->shown).email_address);

  // Deleted at the cloud: the answer is confirmed, and the printer retired once.
  CloudPrinterInfo deleted;
  deleted.id = seven;
  ASSERT_EQ(SERVICE_OK, ServiceProxy::GetInstance().DeletePrinter(
                            cloud_->cloudprint_url(), cloud_->IssueTokens()["print_token"].asString(), deleted));
  cloud_->ClearRequests();
  Push(seven);
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", 1, 20s));
  WaitForStartedPrinters();
  proxy_->RunOnWorkerAfter(500, [] {});
  EXPECT_EQ(1u, CountRequests("/cloudprint/register"));
  EXPECT_EQ(1u, CountRequests("/eprint/delete"));
  EXPECT_NE(seven, Printers().at("Tavex_AiO_700")["id"].asString());
}

// Signing in to another account without a sign-out: the job the first account left open in CUPS is
// reported with the first account's token once it prints (the second account's is answered "Unknown
// job."), and the second account's printers take over the queues with journal rows of their own.
TEST_F(ProxyServiceTest, AccountChangeSettlesTheOldAccountsJobsWithItsToken) {
  const std::string second = proxy_id_ + "@second.test";
  Enable();
  WaitForStartedPrinters();
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  const std::string job = QueuePdf("Tavex_Stopped")["id"].asString();  // stays in CUPS while stopped
  ASSERT_TRUE(cloud_->WaitForJobStatus(job, "in_progress", 20s));

  cloud_->AddAccount(second, "secret");
  const Json::Value tokens = cloud_->IssueTokens(second);
  proxy_->ForgetStatus();
  cloud_->ClearRequests();
  ASSERT_TRUE(proxy_->EnableProxyService(cloud_->cloudprint_url(), second, tokens["print_token"].asString(),
                                         tokens["xmpp_token"].asString(), proxy_id_));
  EXPECT_EQ(4, WaitForRegistration());
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", 4, 20s));
  ASSERT_EQ(0, cups_->Tool({"cupsenable", "Tavex_Stopped"}));
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 30s));
  ASSERT_EQ(0, cups_->Tool({"cupsdisable", "Tavex_Stopped"}));
  proxy_->RunOnWorker([] {});
  EXPECT_TRUE(proxy_->IsEnabled());

  // The second account's own printer prints its own job.
  std::string own;
  for (const Json::Value& printer : cloud_->ListPrinters()) {
    if (printer["proxy"].asString() == proxy_id_ && printer["owner"].asString() == second &&
        printer["name"].asString() == "Tavex_AiO_500") {
      own = printer["id"].asString();
    }
  }
  ASSERT_FALSE(own.empty());
  Json::Value mine;
  mine["printer"] = own;
  mine["title"] = "page";
  mine["content_type"] = "application/pdf";
  mine["document_path"] = bed_->pdf();
  EXPECT_TRUE(cloud_->WaitForJobStatus(cloud_->QueueJob(mine)["id"].asString(), "done", 20s));
}

// Its deletion waits for lists over a while (here 3 lists, no least time): one answer is no proof.
TEST_F(ProxyServiceTest, SecondCloudPrinterOfOneNameIsDrainedThenDeleted) {
  ListOftenAndProveSoon();
  const std::vector<std::string> ids = TwoCloudPrintersOfOneName();
  std::vector<std::string> jobs;
  for (const std::string& id : ids) {
    Json::Value job;
    job["printer"] = id;
    job["content_type"] = "application/pdf";
    job["document_path"] = bed_->pdf();
    jobs.push_back(cloud_->QueueJob(job)["id"].asString());
  }
  cloud_->ClearRequests();
  Enable();
  WaitForRegistration();
  // Both jobs are printed once; then the surplus printer, and only it, is deleted, once 3 lists held it.
  for (const std::string& job : jobs) {
    ASSERT_TRUE(cloud_->WaitForJobStatus(job, "done", 20s));
    EXPECT_EQ(1, cloud_->GetJob(job)["downloads"].asInt());
  }
  Json::Value deletes;
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 1, 20s, &deletes));
  proxy_->RunOnWorker([] {});
  ASSERT_EQ(1u, deletes.size());
  size_t lists_before_delete = 0;
  for (const Json::Value& request : cloud_->Requests()) {
    if (request["path"].asString() == "/cloudprint/delete") break;
    lists_before_delete += request["path"].asString() == "/cloudprint/list";
  }
  EXPECT_LE(3u, lists_before_delete);
  EXPECT_NE(std::string::npos, deletes[0]["query"].asString().find(ids[1]));
  EXPECT_EQ(4u, Printers().size());
  EXPECT_EQ(ids[0], Printers().at("Tavex_AiO_700")["id"].asString());
  size_t surplus = 1;
  proxy_->RunOnWorker([&] { surplus = proxy_->Backend()->SurplusPrinters().size(); });
  EXPECT_EQ(0u, surplus);
  // The e-mail print registration belongs to the served printer alone: the surplus one only removes
  // any of its own.
  for (const Json::Value& request : cloud_->Requests()) {
    if (request["service"].asString() != "eprint" || request["path"].asString() == "/eprint/delete") continue;
    for (const Json::Value& field : request["form"]) EXPECT_NE(ids[1], field["value"].asString());
  }
}

// The surplus printer is not deleted while the last report of one of its jobs waits for another try:
// the report would be lost with it.
TEST_F(ProxyServiceTest, SurplusPrinterOutlivesTheReportsOfItsJobs) {
  ListOftenAndProveSoon();
  const std::vector<std::string> ids = TwoCloudPrintersOfOneName();
  cups_->Tool({"cupsdisable", "Tavex_AiO_700"});  // the job waits in CUPS
  Json::Value queued;
  queued["printer"] = ids[1];
  queued["content_type"] = "application/pdf";
  queued["document_path"] = bed_->pdf();
  const std::string job = cloud_->QueueJob(queued)["id"].asString();
  Enable();
  WaitForRegistration();
  ASSERT_TRUE(cloud_->WaitForJobStatus(job, "in_progress", 20s));
  InjectStatusFault(*cloud_, "/cloudprint/control", 500, 100000);
  cloud_->ClearRequests();
  cups_->Tool({"cupsenable", "Tavex_AiO_700"});
  // The "done" report fails again and again; the surplus checks run meanwhile.
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/control", 6, 20s));
  proxy_->RunOnWorker([] {});
  Json::Value deletes;
  cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 0, 1s, &deletes);
  EXPECT_EQ(0u, deletes.size());
  cloud_->Admin("DELETE", "/faults");
  EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 20s)) << cloud_->GetJob(job).toStyledString();
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 1, 20s, &deletes));
  EXPECT_NE(std::string::npos, deletes[0]["query"].asString().find(ids[1]));
}

TEST_F(ProxyServiceTest, CapabilitiesChangedWhileDownAreSentAtStart) {
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  proxy_->DisableProxyService();
  const Json::Value before = Printers().at("Tavex_Hold");

  // The queue's PPD changes while the connector is down.
  ASSERT_EQ(0, cups_->Tool({"lpadmin", "-p", "Tavex_Hold", "-o", "PageSize=A4"}));
  cloud_->ClearRequests();
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  Json::Value updates;
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/update", 1, 20s, &updates));
  proxy_->RunOnWorker([] {});
  cloud_->WaitForRequests("cloudprint", "/cloudprint/update", 0, 1s, &updates);  // all of them by now
  // One update, for the changed printer alone; the three unchanged ones are left as they are.
  ASSERT_EQ(1u, updates.size());
  EXPECT_NE(std::string::npos, updates[0]["query"].asString().find(before["id"].asString()));
  const Json::Value after = cloud_->Admin("GET", "/printers/" + before["id"].asString());
  EXPECT_NE(before["capsHash"].asString(), after["capsHash"].asString());
  EXPECT_EQ(after["computed_caps_hash"].asString(), after["capsHash"].asString());
  EXPECT_NE(std::string::npos, after["capabilities"].asString().find("*DefaultPageSize: A4"));
  for (const Json::Value& request : cloud_->Requests()) {
    EXPECT_NE("/cloudprint/register", request["path"].asString());
  }
  ASSERT_EQ(0, cups_->Tool({"lpadmin", "-p", "Tavex_Hold", "-o", "PageSize=Letter"}));
}

TEST_F(ProxyServiceTest, FailedRunIsRepeatedOnTheBackendsOwnTimer) {
  // Each failed run still ends and reports the local printers; a run of the backend's timer repeats
  // it, with no printer change and no switch to polling to ask for it.
  struct Case {
    const char* path;
    size_t lists;
    size_t registers;
  };
  const Case cases[] = {
      {"/cloudprint/list", 3, 4},      // two listings fail, the third succeeds
      {"/cloudprint/register", 2, 6},  // two printers fail in the first run, the second registers them
  };
  const std::string base_id = proxy_id_;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    proxy_id_ = base_id + "-" + std::to_string(index++);
    InjectStatusFault(*cloud_, c.path, 500, 2);
    cloud_->ClearRequests();
    Enable();
    EXPECT_EQ(4, WaitForRegistration());
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", c.registers, 20s));
    proxy_->RunOnWorker([] {});
    Json::Value lists;
    cloud_->WaitForRequests("cloudprint", "/cloudprint/list", 0, 1s, &lists);
    EXPECT_EQ(c.lists, lists.size());
    EXPECT_EQ(4u, Printers().size());
    bool polling = true;
    proxy_->RunOnWorker([&] { polling = proxy_->Backend()->IsPolling(); });
    EXPECT_FALSE(polling);
  }
}

// Push that fails in any way brings no job: a subscription refused or never answered (on a connection
// that stays up), or a sign-in the push service refuses while the cloud print service takes the
// token. The backend polls, tries push again after the polling period, and the user stays signed in.
TEST_F(ProxyServiceTest, PushFailuresFallBackToPollingAndSignOutOnlyWhenTheCloudRefuses) {
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.talk.subscribe_timeout_ms = 300;
  Restart(options);
  struct Case {
    const char* name;
    const char* path;
    const char* key;
    Json::Value value;
  };
  const Case cases[] = {
      {"subscription-refused", "/xmpp/subscribe", "status", 500},
      {"subscription-unanswered", "/xmpp/subscribe", "body", ""},  // nothing comes back
      {"sign-in-refused", "/xmpp/auth", "status", 401},
  };
  const std::string base_id = proxy_id_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_id_ = base_id + "-" + c.name;
    Json::Value fault;
    fault["path"] = c.path;
    fault[c.key] = c.value;
    cloud_->InjectFault(fault);
    Enable();
    WaitForStartedPrinters();
    const std::string job_id = QueuePdf("Tavex_AiO_500")["id"].asString();
    EXPECT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
    EXPECT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
    EXPECT_TRUE(proxy_->IsEnabled());
    EXPECT_EQ(0, proxy_->Get(proxy_->got_invalid_token));
  }

  // A push sign-in refusal that the cloud print service shares signs the user out.
  cloud_->Revoke();
  proxy_->RunOnWorker([this] { proxy_->Backend()->OnPushSignInRefused(); });
  ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->post_invalid_token == 1; }));
  EXPECT_FALSE(proxy_->IsEnabled());
}

// A list answer without its "printers" array is a failed list: nothing is registered again, and the
// run is repeated.
TEST_F(ProxyServiceTest, ListAnswerWithoutPrintersChangesNothing) {
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  proxy_->DisableProxyService();
  Json::Value fault;
  fault["path"] = "/cloudprint/list";
  fault["body"] = "{\"success\": true}";
  cloud_->InjectFault(fault);
  cloud_->ClearRequests();
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/list", 2, 20s));
  WaitForStartedPrinters();
  EXPECT_EQ(0u, CountRequests("/cloudprint/register"));
  EXPECT_EQ(4u, Printers().size());
  size_t listed = 0;
  for (const Json::Value& printer : cloud_->ListPrinters()) listed += printer["proxy"].asString() == proxy_id_;
  EXPECT_EQ(4u, listed);
}

// A surplus cloud printer registered with the e-mail print service (while it was the one served)
// takes that registration with it when it is deleted, also when the e-mail print service fails the
// first removal (tried again with the back-off, after the printer has left the cloud).
TEST_F(ProxyServiceTest, SurplusPrinterLeavesTheEmailPrintService) {
  const std::string base_id = proxy_id_;
  for (int failures : {0, 1}) {
    SCOPED_TRACE(failures);
    proxy_id_ = base_id + "-" + std::to_string(failures);
    ListOftenAndProveSoon();
    cloud_->ClearRequests();
    Enable();
    WaitForRegistration();
    ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 4, 20s));
    const std::string served = Printers().at("Tavex_AiO_700")["id"].asString();
    std::string register_key;
    for (const Json::Value& entry : cloud_->EPrintRegistrations()) {
      if (entry["printerId"].asString() == served) register_key = entry["registerKey"].asString();
    }
    ASSERT_FALSE(register_key.empty());
    proxy_->DisableProxyService();

    Json::Value second;
    second["name"] = "Tavex_AiO_700";
    second["proxy"] = proxy_id_;
    const std::string surplus = cloud_->AddPrinter(second)["id"].asString();
    ASSERT_EQ(SERVICE_OK, ServiceProxy::GetInstance().RegisterPrinterToEmailPrint(
                              cloud_->eprint_url(), "0000000", register_key, surplus, "", ""));
    if (failures > 0) InjectStatusFault(*cloud_, "/eprint/delete", 503, failures);
    cloud_->ClearRequests();
    Enable();
    WaitForRegistration();
    Json::Value deletes;
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 1, 20s, &deletes));
    EXPECT_NE(std::string::npos, deletes[0]["query"].asString().find(surplus));
    ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/delete", 1 + failures, 20s));
    proxy_->RunOnWorker([] {});
    std::set<std::string> registered;
    for (const Json::Value& entry : cloud_->EPrintRegistrations()) registered.insert(entry["printerId"].asString());
    EXPECT_EQ(0u, registered.count(surplus));
    EXPECT_EQ(1u, registered.count(served));
  }
}

// An update, a delete and an e-mail print registration that fail are tried again until they succeed.
TEST_F(ProxyServiceTest, FailedUpdateDeleteAndEmailRegistrationAreTriedAgain) {
  cups_->AddQueue("Tavex_Leaving", {"Tavex", "AiO 900"});
  InjectStatusFault(*cloud_, "/eprint/register", 500);
  Enable();
  EXPECT_EQ(5, WaitForRegistration());
  // Refused once at the start: registered on the next try, with no change of any queue.
  ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 6, 20s));
  WaitForStartedPrinters();
  std::set<std::string> registered;
  for (const Json::Value& entry : cloud_->EPrintRegistrations()) registered.insert(entry["printerId"].asString());
  for (const auto& printer : Printers()) {
    EXPECT_EQ(1u, registered.count(printer.second["id"].asString())) << printer.first;
  }

  // The update after a local change fails once.
  InjectStatusFault(*cloud_, "/cloudprint/update", 503);
  cloud_->ClearRequests();
  ASSERT_EQ(0, cups_->Tool({"lpadmin", "-p", "Tavex_AiO_500", "-D", "Second floor"}));
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/update", 2, 20s));
  proxy_->RunOnWorker([] {});
  EXPECT_EQ("Second floor", Printers().at("Tavex_AiO_500")["description"].asString());

  // The delete of a removed queue fails twice.
  const std::string leaving = Printers().at("Tavex_Leaving")["id"].asString();
  // The delete of a removed queue fails twice, and its e-mail print removal three times.
  InjectStatusFault(*cloud_, "/cloudprint/delete", 503, 2);
  InjectStatusFault(*cloud_, "/eprint/delete", 503, 3);
  cloud_->ClearRequests();
  ASSERT_EQ(0, cups_->Tool({"lpadmin", "-x", "Tavex_Leaving"}));
  Json::Value deletes;
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 3, 20s, &deletes));
  for (const Json::Value& request : deletes) EXPECT_NE(std::string::npos, request["query"].asString().find(leaving));
  ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/delete", 4, 20s));
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(0u, CloudNames().count("Tavex_Leaving"));
  EXPECT_EQ(4u, Printers().size());
  for (const Json::Value& entry : cloud_->EPrintRegistrations()) EXPECT_NE(leaving, entry["printerId"].asString());
}

// A cloud printer renamed at the cloud is matched to its queue by its id and given its name back, in a
// running service as after a sign-out and sign-in: no second printer is registered, none deleted, and
// the job queued to it while the user was signed out prints.
TEST_F(ProxyServiceTest, PrinterRenamedAtTheCloudIsBroughtBackInStep) {
  const std::string base_id = proxy_id_;
  for (bool signed_out : {false, true}) {
    SCOPED_TRACE(signed_out ? "renamed while signed out" : "renamed while served");
    proxy_id_ = base_id + (signed_out ? "-out" : "-in");
    Enable();
    WaitForStartedPrinters();
    ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 4, 20s));
    CloudPrinterInfo current;
    current.id = Printers().at("Tavex_AiO_700")["id"].asString();
    current.name = "Tavex_AiO_700";
    CloudPrinterInfo renamed = current;
    renamed.name = "Renamed at the cloud";
    if (signed_out) proxy_->DisableProxyService();
    ASSERT_EQ(SERVICE_OK, ServiceProxy::GetInstance().UpdatePrinter(
                              cloud_->cloudprint_url(), cloud_->IssueTokens()["print_token"].asString(), current, renamed));
    std::string job;
    if (signed_out) {
      Json::Value queued;
      queued["printer"] = current.id;
      queued["title"] = "page";
      queued["content_type"] = "application/pdf";
      queued["document_path"] = bed_->pdf();
      job = cloud_->QueueJob(queued)["id"].asString();
    }
    cloud_->ClearRequests();
    if (signed_out) {
      Enable();
    } else {
      proxy_->ForgetStatus();
      proxy_->RunOnWorker([this] { proxy_->Backend()->OnPrinterAdded(); });
    }
    EXPECT_EQ(4, WaitForRegistration());
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/update", 1, 20s));
    proxy_->RunOnWorker([] {});
    EXPECT_EQ(0u, CountRequests("/cloudprint/register"));
    EXPECT_EQ(0u, CountRequests("/cloudprint/delete"));
    EXPECT_EQ(0u, CountRequests("/eprint/delete"));
    const std::map<std::string, Json::Value> printers = Printers();
    EXPECT_EQ(4u, printers.size());
    ASSERT_EQ(1u, printers.count("Tavex_AiO_700"));
    EXPECT_EQ(current.id, printers.at("Tavex_AiO_700")["id"].asString());
    if (signed_out) {
      EXPECT_TRUE(cloud_->WaitForJobStatus(job, "done", 20s));
    }
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->printer_list.size() == 4u; }));
    proxy_->DisableProxyService();
  }
}

// A queue that left CUPS while the user was signed out: at the next sign-in its cloud printer (made
// from the list, with no queue to make its key from) leaves the e-mail print service too. A removal
// still failing at a sign-out is made by the next sign-in's backend.
TEST_F(ProxyServiceTest, EmailPrintRemovalsOutliveASignOut) {
  for (bool fails_at_sign_out : {false, true}) {
    SCOPED_TRACE(fails_at_sign_out ? "removal failing at the sign-out" : "queue gone while signed out");
    proxy_id_ += fails_at_sign_out ? "-failing" : "-gone";
    cups_->AddQueue("Tavex_Away", {"Tavex", "AiO 900"});
    Enable();
    EXPECT_EQ(5, WaitForRegistration());
    ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 5, 20s));
    WaitForStartedPrinters();
    const std::string away = Printers().at("Tavex_Away")["id"].asString();
    cloud_->ClearRequests();
    if (fails_at_sign_out) {
      InjectStatusFault(*cloud_, "/eprint/delete", 503, 1000);
      ASSERT_EQ(0, cups_->Tool({"lpadmin", "-x", "Tavex_Away"}));
      ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/delete", 2, 20s));
      proxy_->DisableProxyService();
      cloud_->Admin("DELETE", "/faults");
    } else {
      proxy_->DisableProxyService();
      ASSERT_EQ(0, cups_->Tool({"lpadmin", "-x", "Tavex_Away"}));
    }
    cloud_->ClearRequests();
    Enable();
    EXPECT_EQ(4, WaitForRegistration());
    ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/delete", 1, 20s));
    proxy_->RunOnWorker([] {});
    EXPECT_EQ(0u, CloudNames().count("Tavex_Away"));
    for (const Json::Value& entry : cloud_->EPrintRegistrations()) EXPECT_NE(away, entry["printerId"].asString());
    proxy_->DisableProxyService();
  }
}

// A printer deleted at the cloud while its queue stays is registered again as soon as any answer
// says so: an update after a change of its queue, or a job fetch (a push for it, or a check of every
// printer) answered "Unknown printer.". The page lists it once, its e-mail print registration
// follows it, and it prints.
TEST_F(ProxyServiceTest, PrinterDeletedAtTheCloudIsRegisteredAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& deleted_id)> tell;
  };
  const Case cases[] = {
      {"change of its queue",
       [this](const std::string&) {
         ASSERT_EQ(0, cups_->Tool({"lpadmin", "-p", "Tavex_AiO_500", "-D", "Registered again"}));
       }},
      {"push for it", [this](const std::string& id) { Push(id); }},
      {"check of every printer",
       [this](const std::string&) { proxy_->RunOnWorker([this] { proxy_->Backend()->OnJobNotifiedForAll(); }); }},
  };
  const std::string base_id = proxy_id_;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_id_ = base_id + "-" + std::to_string(index++);
    cloud_->ClearRequests();
    Enable();
    WaitForStartedPrinters();
    ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 4, 20s));
    ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
    proxy_->RunOnWorker([] {});
    CloudPrinterInfo deleted;
    deleted.id = Printers().at("Tavex_AiO_500")["id"].asString();
    ASSERT_EQ(SERVICE_OK, ServiceProxy::GetInstance().DeletePrinter(cloud_->cloudprint_url(),
                                                                    cloud_->IssueTokens()["print_token"].asString(),
                                                                    deleted));
    cloud_->ClearRequests();
    c.tell(deleted.id);
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", 1, 20s));
    ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 1, 20s));
    WaitForStartedPrinters();
    const Json::Value again = Printers().at("Tavex_AiO_500");
    EXPECT_NE(deleted.id, again["id"].asString());
    EXPECT_EQ("Registered again", again["description"].asString());
    EXPECT_EQ(4u, Printers().size());
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->printer_list.size() == 4u; }));
    std::set<std::string> listed;
    for (const Json::Value& entry : proxy_->Get(proxy_->printer_list)) listed.insert(entry["PrinterID"].asString());
    EXPECT_EQ(1u, listed.count(again["id"].asString()));
    EXPECT_EQ(0u, listed.count(deleted.id));
    std::set<std::string> registered;
    for (const Json::Value& entry : cloud_->EPrintRegistrations()) registered.insert(entry["printerId"].asString());
    EXPECT_EQ(1u, registered.count(again["id"].asString()));
    EXPECT_EQ(0u, registered.count(deleted.id));
    const std::string job_id = QueuePdf("Tavex_AiO_500")["id"].asString();
    EXPECT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
  }
}

// A sign-out ends the registration run at its next step: nothing more is registered for the account.
TEST_F(ProxyServiceTest, SignOutEndsTheRegistrationRun) {
  Json::Value slow;
  slow["path"] = "/cloudprint/register";
  slow["delay_ms"] = 5000;  // the sign-out comes while the first still waits, on a busy machine too
  slow["count"] = 4;
  cloud_->InjectFault(slow);
  cloud_->ClearRequests();
  Enable();
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", 1, 20s));
  proxy_->DisableProxyService();
  proxy_->RunOnWorker([] {});
  EXPECT_EQ(1u, CountRequests("/cloudprint/register"));
  EXPECT_LE(Printers().size(), 1u);
}

// The page asks for the e-mail print settings at every refresh while no address shows: the printers'
// settings are asked for at most once per interval, however often it asks, and a tagged job that
// changes them brings them at once.
TEST_F(ProxyServiceTest, EmailSettingsThePageShowsAreAskedForBoundedly) {
  Enable();
  WaitForStartedPrinters();
  ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 4, 20s));
  ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
  proxy_->RunOnWorker([] {});
  cloud_->ClearRequests();
  aio::EPrintSettings shown;
  for (int i = 0; i < 20; ++i) {
    proxy_->GetEPrintSettings(shown);
    proxy_->RunOnWorker([] {});
  }
  EXPECT_LE(CountRequests("/eprint/retrieve"), 4u);

  cloud_->EnableEmailAddress(Printers().at("Tavex_AiO_700")["id"].asString(), "seven@eprint.test");
  EXPECT_TRUE(proxy_->WaitFor([&] { return proxy_->shown.email_address == "seven@eprint.test"; }));
}

// A list taken just before the cloud shows a printer lacks it: a printer of this connector missing
// from one list (or from one empty list) is kept and served, later as at a start (when it is known
// only from the printers file): no queue is registered again, no e-mail print registration is
// removed, and the e-mail address stays on the printer that is served.
TEST_F(ProxyServiceTest, PrinterMissingFromOneListIsKeptAndServed) {
  const std::string base_id = proxy_id_;
  for (bool at_start : {false, true}) {
    for (bool empty : {true, false}) {
      SCOPED_TRACE(std::string(empty ? "empty list" : "list without one printer") + (at_start ? " at a start" : ""));
      proxy_id_ = base_id + (empty ? "-empty" : "-one") + (at_start ? "-start" : "");
      cloud_->ClearRequests();
      Enable();
      WaitForStartedPrinters();
      ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 4, 20s));
      ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
      const std::map<std::string, Json::Value> before = Printers();
      const std::string seven = before.at("Tavex_AiO_700")["id"].asString();
      cloud_->EnableEmailAddress(seven, "seven@eprint.test");
      ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->shown.email_address == "seven@eprint.test"; }));
      if (at_start) proxy_->DisableProxyService();

      Json::Value stale;
      stale["success"] = true;
      stale["printers"] = Json::Value(Json::arrayValue);
      for (const auto& printer : before) {
        if (!empty && printer.first != "Tavex_AiO_700") stale["printers"].append(printer.second);
      }
      Json::Value fault;
      fault["path"] = "/cloudprint/list";
      fault["body"] = Json::FastWriter().write(stale);
      cloud_->InjectFault(fault);
      cloud_->ClearRequests();
      proxy_->ForgetStatus();
      if (at_start) {
        Enable();
        ASSERT_TRUE(cloud_->WaitForXmppSubscription(proxy_id_, 20s));
      } else {
        proxy_->RunOnWorker([this] { proxy_->Backend()->OnPrinterAdded(); });  // a registration run
      }
      WaitForStartedPrinters();
      proxy_->RunOnWorker([] {});
      EXPECT_EQ(1u, CountRequests("/cloudprint/list"));
      EXPECT_EQ(0u, CountRequests("/cloudprint/register"));
      EXPECT_EQ(0u, CountRequests("/eprint/register"));
      EXPECT_EQ(0u, CountRequests("/eprint/delete"));
      std::map<std::string, std::string> ids_before, ids_after;
      for (const auto& printer : before) ids_before[printer.first] = printer.second["id"].asString();
      for (const auto& printer : Printers()) ids_after[printer.first] = printer.second["id"].asString();
      EXPECT_EQ(ids_before, ids_after);
      const std::string job_id = QueuePdf("Tavex_AiO_700")["id"].asString();
      EXPECT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
      EXPECT_TRUE(proxy_->WaitFor([this] { return proxy_->shown.email_address == "seven@eprint.test"; }));
      EXPECT_EQ(seven, proxy_->Get(proxy_->shown).printer_id);
      proxy_->DisableProxyService();
    }
  }
}

// Missing from lists over a while (here 3 lists in a row, with no least time) while the cloud never
// answers that it has no such printer: the printer is retired, its queue registered again, and the
// old printer deleted once it has no job left. The count of those lists survives a restart (the
// printers file keeps it).
TEST_F(ProxyServiceTest, PrinterMissingFromListsOverAWhileIsRetired) {
  const std::string base_id = proxy_id_;
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart between the lists" : "one run of the connector");
    proxy_id_ = base_id + (restart ? "-restart" : "");
    aio::ProxyOptions options = FastOptions(*cloud_);
    options.printer_missing_ms = 0;
    Restart(options);
    Enable();
    WaitForStartedPrinters();
    const std::map<std::string, Json::Value> before = Printers();
    const std::string old_id = before.at("Tavex_AiO_700")["id"].asString();
    Json::Value stale;
    stale["success"] = true;
    stale["printers"] = Json::Value(Json::arrayValue);
    for (const auto& printer : before) {
      if (printer.first != "Tavex_AiO_700") stale["printers"].append(printer.second);
    }
    Json::Value fault;
    fault["path"] = "/cloudprint/list";
    fault["body"] = Json::FastWriter().write(stale);
    fault["count"] = options.printer_missing_lists;
    cloud_->InjectFault(fault);
    cloud_->ClearRequests();
    for (int i = 0; i < options.printer_missing_lists; ++i) {
      EXPECT_EQ(0u, CountRequests("/cloudprint/register"));
      proxy_->ForgetStatus();
      if (restart && i == options.printer_missing_lists - 1) {
        Restart(options);
        Enable();
      } else {
        proxy_->RunOnWorker([this] { proxy_->Backend()->OnPrinterAdded(); });
      }
      WaitForStartedPrinters();
    }
    Json::Value deletes;
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 1, 20s, &deletes));
    EXPECT_NE(std::string::npos, deletes[0]["query"].asString().find(old_id));
    EXPECT_EQ(1u, CountRequests("/cloudprint/register"));
    proxy_->RunOnWorker([] {});
    EXPECT_EQ(4u, Printers().size());
    EXPECT_NE(old_id, Printers().at("Tavex_AiO_700")["id"].asString());
    const std::string job_id = QueuePdf("Tavex_AiO_700")["id"].asString();
    EXPECT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
    proxy_->DisableProxyService();
  }
}

// Registering never holds up printing: a run registers one printer per task, so a job pushed to a
// printer already served is printed between two registrations of a slow run, not after it.
TEST_F(ProxyServiceTest, RegisteringNeverHoldsUpPrinting) {
  const std::vector<std::string> added = {"Tavex_New_1", "Tavex_New_2", "Tavex_New_3",
                                          "Tavex_New_4", "Tavex_New_5", "Tavex_New_6"};
  for (const std::string& name : added) cups_->AddQueue(name, {"Tavex", "AiO 900"});
  Json::Value served;
  served["name"] = "Tavex_AiO_500";
  served["proxy"] = proxy_id_;
  cloud_->AddPrinter(served);
  const size_t to_register = added.size() + 3;
  Json::Value slow;
  slow["path"] = "/cloudprint/register";
  slow["delay_ms"] = 700;
  slow["count"] = static_cast<int>(to_register);
  cloud_->InjectFault(slow);
  cloud_->ClearRequests();
  Enable();
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", 1, 20s));
  const std::string job_id = QueuePdf("Tavex_AiO_500")["id"].asString();
  ASSERT_TRUE(cloud_->WaitForJobStatus(job_id, "in_progress", 30s));
  EXPECT_LT(CountRequests("/cloudprint/register"), to_register);
  EXPECT_EQ(static_cast<int>(added.size()) + 4, WaitForRegistration());
  EXPECT_EQ(to_register + 1, Printers().size());
  for (const std::string& name : added) ASSERT_EQ(0, cups_->Tool({"lpadmin", "-x", name}));
}

// A queue whose record cannot be read (its PPD gone from the print server) is read again on the
// back-off, at registration and after a change, with no further change of the queue; nothing is sent
// for it meanwhile.
TEST_F(ProxyServiceTest, QueueThatCannotBeReadIsReadAgain) {
  const std::string ppd = cups_->dir() + "/etc/ppd/Tavex_Stopped.ppd";
  const std::string aside = ppd + ".aside";
  ASSERT_EQ(0, std::rename(ppd.c_str(), aside.c_str()));
  cloud_->ClearRequests();
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  EXPECT_EQ(0u, CloudNames().count("Tavex_Stopped"));
  ASSERT_EQ(0, std::rename(aside.c_str(), ppd.c_str()));
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", 4, 20s));
  WaitForStartedPrinters();
  EXPECT_EQ(4u, Printers().size());

  ASSERT_EQ(0, std::rename(ppd.c_str(), aside.c_str()));
  cloud_->ClearRequests();
  ASSERT_EQ(0, cups_->Tool({"lpadmin", "-p", "Tavex_Stopped", "-D", "Read again"}));
  proxy_->RunOnWorkerAfter(500, [] {});
  EXPECT_EQ(0u, CountRequests("/cloudprint/update"));
  ASSERT_EQ(0, std::rename(aside.c_str(), ppd.c_str()));
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/update", 1, 20s));
  proxy_->RunOnWorker([] {});
  EXPECT_EQ("Read again", Printers().at("Tavex_Stopped")["description"].asString());
}

// A queue deleted and added back before the removal of its old printer keeps the printer registered
// for it: the removal takes the old printer by its id, not whatever printer bears the name by then.
TEST_F(ProxyServiceTest, QueueAddedBackBeforeTheRemovalKeepsItsNewPrinter) {
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.printer_remove_delay_ms = 2000;
  Restart(options);
  cups_->AddQueue("Tavex_Back", {"Tavex", "AiO 900"});
  Enable();
  EXPECT_EQ(5, WaitForRegistration());
  const std::string first = Printers().at("Tavex_Back")["id"].asString();
  cloud_->ClearRequests();
  ASSERT_EQ(0, cups_->Tool({"lpadmin", "-x", "Tavex_Back"}));
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 1, 20s));
  cups_->AddQueue("Tavex_Back", {"Tavex", "AiO 900"});
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/register", 1, 20s));
  WaitForStartedPrinters();
  const std::string second = Printers().at("Tavex_Back")["id"].asString();
  ASSERT_NE(first, second);
  aio::Printer* served = nullptr;
  proxy_->RunOnWorker([&] { served = proxy_->Backend()->GetPrinterFromID(second).get(); });
  ASSERT_NE(nullptr, served);
  // Past the old printer's removal, and any run it asks for.
  proxy_->RunOnWorkerAfter(options.printer_remove_delay_ms + 300, [] {});
  for (int i = 0; i < 3; ++i) proxy_->RunOnWorker([] {});
  aio::Printer* now = nullptr;
  proxy_->RunOnWorker([&] { now = proxy_->Backend()->GetPrinterFromID(second).get(); });
  EXPECT_EQ(served, now);
  const std::string job_id = QueuePdf("Tavex_Back")["id"].asString();
  EXPECT_TRUE(cloud_->WaitForJobStatus(job_id, "done", 20s));
  ASSERT_EQ(0, cups_->Tool({"lpadmin", "-x", "Tavex_Back"}));
  ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/delete", 2, 20s));
}

// The e-mail print registration that failed is tried again on its own back-off: changes of the
// queue meanwhile send no registration of their own.
TEST_F(ProxyServiceTest, QueueChangesLeaveTheEmailPrintRegistrationToItsBackoff) {
  aio::ProxyOptions options = FastOptions(*cloud_);
  options.registration_retry_delay_ms = 60000;
  options.registration_retry_max_delay_ms = 60000;
  Restart(options);
  InjectStatusFault(*cloud_, "/eprint/register", 500, 1000);
  cloud_->ClearRequests();
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  ASSERT_TRUE(cloud_->WaitForRequests("eprint", "/eprint/register", 4, 20s));
  size_t updates = 0;
  for (const char* text : {"First change", "Second change", "Third change"}) {
    ASSERT_EQ(0, cups_->Tool({"lpadmin", "-p", "Tavex_AiO_700", "-D", text}));
    ASSERT_TRUE(cloud_->WaitForRequests("cloudprint", "/cloudprint/update", ++updates, 20s));
  }
  proxy_->RunOnWorker([] {});
  EXPECT_EQ("Third change", Printers().at("Tavex_AiO_700")["description"].asString());
  EXPECT_EQ(4u, CountRequests("/eprint/register"));
  cloud_->Admin("DELETE", "/faults");
}

// Stops and restarts the private cupsd: keep it last.
TEST_F(ProxyServiceTest, UnreachableCupsDeletesNoPrinter) {
  Enable();
  EXPECT_EQ(4, WaitForRegistration());
  proxy_->DisableProxyService();

  cups_->Stop();
  cloud_->ClearRequests();
  Enable();
  // The printers are made from the cloud's list and started while CUPS cannot be asked.
  EXPECT_EQ(0, WaitForRegistration());
  EXPECT_EQ(4u, Printers().size());

  // CUPS comes back: the printer set is seen again, nothing was deleted or registered twice.
  cups_->Restart();
  ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->registration_status == 4; }));
  proxy_->RunOnWorker([] {});
  size_t listed = 0;
  for (const Json::Value& printer : cloud_->ListPrinters()) listed += printer["proxy"].asString() == proxy_id_;
  EXPECT_EQ(4u, listed);
  for (const Json::Value& request : cloud_->Requests()) {
    EXPECT_NE("/cloudprint/delete", request["path"].asString());
    EXPECT_NE("/cloudprint/register", request["path"].asString());
  }
}

TEST(ProxyServiceObject, StopsCleanlyInEveryState) {
  aio::ProxyOptions options;
  { TestProxy never_started(options); }
  {
    TestProxy stopped_twice(options);
    stopped_twice.RunloopWithinThread();
    stopped_twice.TerminateRunnloop();
    stopped_twice.TerminateRunnloop();
    EXPECT_EQ(nullptr, stopped_twice.MainLoop());
    // Without a worker loop the service cannot be switched on, and says so.
    EXPECT_FALSE(stopped_twice.EnableProxyService("https://127.0.0.1:1/", "u@x.test", "p", "x", "id"));
    // Started again after a stop (the first worker may have ended before it made its loop).
    const int loops = stopped_twice.Get(stopped_twice.loops_made);
    stopped_twice.RunloopWithinThread();
    ASSERT_TRUE(stopped_twice.WaitFor([&] { return stopped_twice.loops_made == loops + 1; }));
  }
  {
    // An empty string: the backend starts nothing and the status stays -1.
    TestProxy invalid(options);
    invalid.RunloopWithinThread();
    ASSERT_TRUE(invalid.WaitFor([&] { return invalid.loops_made == 1; }));
    EXPECT_TRUE(invalid.EnableProxyService("https://127.0.0.1:1/cloudprint", "u@x.test", "p", "", "id"));
    invalid.RunOnWorker([] {});
    EXPECT_EQ(-1, invalid.Get(invalid.registration_status));
  }
}

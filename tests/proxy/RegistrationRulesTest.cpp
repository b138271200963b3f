// The rules around registration, against devcloud and a private cupsd: a run never holds up the
// printers it registers, a job is reported with its own account's token, a rate limit never hides a
// refusal, the printers file keeps only printers that still exist, and its printers serve their
// queues from the start whatever one list answer holds.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/LogCapture.h"
#include "proxy/AccountJournals.h"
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
  // Every register is answered after 1.5 s, until the faults are cleared.
  void SlowRegisters() {
    Json::Value slow;
    slow["path"] = "/cloudprint/register";
    slow["delay_ms"] = 1500;
    slow["count"] = 1000;
    cloud().InjectFault(slow);
  }
  // Signs in as user (empty: the first account) and queues a job to its printer of Tavex_Stopped,
  // where it is held while the queue is stopped; its id.
  std::string QueueHeldJob(const std::string& user = std::string()) {
    SignIn(user);
    WaitForRegistration();
    EXPECT_TRUE(cloud().WaitForXmppSubscription(proxy_id_, 20s));
    const std::string job = QueuePdf(PrinterIds(user).at("Tavex_Stopped"));
    EXPECT_TRUE(cloud().WaitForJobStatus(job, "in_progress", 20s));
    return job;
  }
  // The connector stopped and started again, the journal's account mark lost meanwhile.
  void RestartWithoutMark() {
    proxy_->DisableProxyService();
    Restart(FastOptions(cloud()));
    ASSERT_TRUE(std::filesystem::remove(JournalFile(".account")));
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
  SlowRegisters();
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
  const std::string job = QueueHeldJob();
  RestartWithoutMark();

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
  size_t queues = 0;
  for (size_t round = 0; round < accounts.size(); ++round) {
    SCOPED_TRACE(round);
    if (round >= 2) delete_printers_of(accounts[round]);
    cloud().ClearRequests();
    SignIn(accounts[round]);
    WaitForRegistration();
    if (round < 2) queues = PrinterIds(accounts[round]).size();
    if (round >= 2) {
      // The printers deleted at the cloud are confirmed gone (its answer that it has no such
      // printer, and its list): their e-mail print registrations are removed, their queues
      // registered again.
      EXPECT_TRUE(cloud().WaitForRequests("eprint", "/eprint/delete", queues, 20s));
      ASSERT_TRUE(cloud().WaitForRequests("cloudprint", "/cloudprint/register", queues, 20s));
    }
    ASSERT_TRUE(cloud().WaitForRequests("eprint", "/eprint/register", queues, 20s));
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

// A printer's entry in the printers file is written when the cloud answers its registration, not
// with its start-up work: a stop before that work keeps the printer, and the next start, on a list
// that lacks it, does not register its queue again.
TEST_F(RegistrationRulesTest, PrinterStoppedBeforeItsStartUpWorkIsKeptFromTheStart) {
  aio::ProxyOptions options = FastOptions(cloud());
  options.startup_work_interval_ms = 600000;  // no batch of start-up work while the run goes on
  Restart(options);
  SlowRegisters();
  const size_t stored = cloud().ListPrinters().size();
  SignIn();
  ASSERT_TRUE(cloud().WaitForPrinters(stored + 1, 30s));
  // Every printer the cloud has now had its answer handled once the worker takes the next task.
  proxy_->RunOnWorker([] {});
  const std::map<std::string, std::string> registered = PrinterIds();
  proxy_.reset();
  cloud().Admin("DELETE", "/faults");

  std::ifstream in(JournalFile(".printers"));
  Json::Value kept;
  if (in) in >> kept;
  for (const auto& printer : registered) {
    EXPECT_TRUE(kept.isMember(printer.second)) << printer.first;
  }

  Json::Value empty;
  empty["path"] = "/cloudprint/list";
  empty["body"] = "{\"success\": true, \"printers\": []}";
  cloud().InjectFault(empty);
  Restart(FastOptions(cloud()));
  SignIn();
  WaitForRegistration();
  for (const auto& printer : registered) {
    size_t printers_of_queue = 0;
    for (const Json::Value& listed : cloud().ListPrinters()) {
      printers_of_queue += listed["proxy"].asString() == proxy_id_ && listed["name"].asString() == printer.first;
    }
    EXPECT_EQ(1u, printers_of_queue) << printer.first;
  }
}

// An account change that stops half-way (the journal full, so the rows of no known account cannot
// come in) is completed by the next try: the job of the account signed in stays its own and is
// reported with its token, and the account signed in before gets none of its rows.
TEST_F(RegistrationRulesTest, AccountChangeStoppedHalfWayFilesNoJobUnderAnotherAccount) {
  const std::string first = cloud().IssueTokens()["user"].asString();
  const std::string second = proxy_id_ + "@second.test";
  cloud().AddAccount(second, "secret");
  aio::ProxyOptions options = FastOptions(cloud());
  options.journal_max_entries = 1;
  Restart(options);
  const std::string job = QueueHeldJob();
  SignIn(second);  // no sign-out in between
  WaitForRegistration();
  const std::filesystem::path folder = cloud().state_dir() + "/journals";
  {
    aio::JobJournal none(aio::JobJournal::FileFor(folder, proxy_id_ + "-no-known-account"), 10);
    ASSERT_TRUE(none.Load());
    aio::JournalEntry row;
    row.job_id = "job-of-no-known-account";
    row.printer_id = "printer-of-no-known-account";
    row.state = aio::JournalEntry::kFailed;
    row.status = 4;
    ASSERT_TRUE(none.Put(row));
  }
  SignIn(first);
  WaitForRegistration();
  proxy_->RunOnWorkerAfter(options.registration_retry_max_delay_ms, [] {});
  {
    aio::JobJournal of_second(aio::JobJournal::FileFor(folder, proxy_id_ + "-" + aio::AccountJournals::KeyOf(second)),
                              10);
    ASSERT_TRUE(of_second.Load());
    EXPECT_EQ(nullptr, of_second.Find(job));
  }
  ASSERT_EQ(0, bed_->cups.Tool({"cupsenable", "Tavex_Stopped"}));
  EXPECT_TRUE(cloud().WaitForJobStatus(job, "done", 30s));
  ASSERT_EQ(0, bed_->cups.Tool({"cupsdisable", "Tavex_Stopped"}));
}

// A journal whose mark is lost, or unreadable (a FIFO in its place is never waited on): a held job's
// row is of no known account until the list of the account signed in holds its printer. From then on
// it is that account's: an account change puts it apart with that account's rows, the other account
// never reports it, and it is reported "done" with its own token at its account's next sign-in.
TEST_F(RegistrationRulesTest, RowOfNoKnownAccountWhosePrinterIsListedIsThatAccounts) {
  const std::string first = cloud().IssueTokens()["user"].asString();
  const std::string base_id = proxy_id_;
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO in the mark's place" : "mark lost");
    proxy_id_ = base_id + (fifo ? "-fifo" : "-lost");
    const std::string second = proxy_id_ + "@second.test";
    cloud().AddAccount(second, "secret");
    const std::string job = QueueHeldJob();
    RestartWithoutMark();
    if (fifo) {
      ASSERT_EQ(0, ::mkfifo(JournalFile(".account").c_str(), 0600));
    }

    SignIn();
    WaitForRegistration();
    cloud().ClearRequests();
    SignIn(second);
    WaitForRegistration();
    {
      const std::filesystem::path folder = cloud().state_dir() + "/journals";
      aio::JobJournal of_first(aio::JobJournal::FileFor(folder, proxy_id_ + "-" + aio::AccountJournals::KeyOf(first)),
                               10);
      ASSERT_TRUE(of_first.Load());
      EXPECT_NE(nullptr, of_first.Find(job));
    }
    ASSERT_EQ(0, bed_->cups.Tool({"cupsenable", "Tavex_Stopped"}));
    proxy_->RunOnWorker([] {});
    for (const Json::Value& request : cloud().Requests()) {
      if (request["path"].asString() != "/cloudprint/control") continue;
      EXPECT_EQ(std::string::npos, Json::FastWriter().write(request).find(job))
          << "reported with the second account's token";
    }
    SignIn();
    EXPECT_TRUE(cloud().WaitForJobStatus(job, "done", 30s));
    ASSERT_EQ(0, bed_->cups.Tool({"cupsdisable", "Tavex_Stopped"}));
    proxy_->DisableProxyService();
  }
}

// A start where one list answer lists first, for a queue, a printer that the printers file does not
// name for it: a stale one (deleted earlier, with the queue's name and this proxy id) or another
// account's printer of the queue. The printer the file names keeps serving the queue: it is not
// deleted, no queue is registered again, its jobs print, and the other account's printer stays. With
// the printers file lost, the stale printer serves the queue until the cloud confirms it has no such
// printer; the queue then goes back to its own printer, not to a new registration.
TEST_F(RegistrationRulesTest, PrinterListedFirstInOneAnswerTakesNoQueueFromTheFilesPrinter) {
  const std::string base_id = proxy_id_;
  const std::string queue = "Tavex_AiO_700";
  struct Case {
    const char* name;
    bool others;
    bool file_lost;
  };
  for (const Case& c : {Case{"stale", false, false}, Case{"others", true, false}, Case{"stale-file-lost", false, true}}) {
    SCOPED_TRACE(c.name);
    const bool others = c.others;
    proxy_id_ = base_id + "-" + c.name;
    const std::string second = proxy_id_ + "@second.test";
    Json::Value first_listed;
    first_listed["name"] = queue;
    first_listed["proxy"] = proxy_id_;
    first_listed["id"] = proxy_id_ + "-deleted-printer";
    if (others) {
      cloud().AddAccount(second, "secret");
      SignIn(second);
      WaitForRegistration();
      first_listed["id"] = PrinterIds(second).at(queue);
      proxy_->DisableProxyService();
    }
    SignIn();
    WaitForRegistration();
    const std::map<std::string, std::string> registered = PrinterIds();
    ASSERT_EQ(1u, registered.count(queue));
    aio::ProxyOptions options = FastOptions(cloud());
    options.registration_check_interval_ms = 100;  // lists again and again
    Restart(options);
    if (c.file_lost) ASSERT_TRUE(std::filesystem::remove(JournalFile(".printers")));

    Json::Value stale;
    stale["path"] = "/cloudprint/list";
    stale["list_first"].append(first_listed);
    cloud().InjectFault(stale);
    cloud().ClearRequests();
    SignIn();
    WaitForRegistration();
    ASSERT_TRUE(cloud().WaitForXmppSubscription(proxy_id_, 20s));
    // Lists well after the stale one, each with its surplus check.
    ASSERT_TRUE(cloud().WaitForRequests("cloudprint", "/cloudprint/list", 5, 30s));
    proxy_->RunOnWorkerAfter(options.surplus_printer_check_ms * 2, [] {});
    EXPECT_EQ(registered, PrinterIds());
    for (const Json::Value& request : cloud().Requests()) {
      EXPECT_NE("/cloudprint/delete", request["path"].asString()) << Json::FastWriter().write(request);
    }
    bool served = false;
    proxy_->RunOnWorker([&] {
      for (const auto& printer : proxy_->Backend()->Printers()) {
        served = served || (printer->Name() == queue && printer->ID() == registered.at(queue));
      }
    });
    EXPECT_TRUE(served);
    EXPECT_TRUE(cloud().WaitForJobStatus(QueuePdf(registered.at(queue)), "done", 30s));
    if (others) EXPECT_EQ(first_listed["id"].asString(), PrinterIds(second).at(queue));
    proxy_->DisableProxyService();
  }
}

// A start while the cloud's list answers 500: the printers the printers file holds for the account are
// served from the start, and a job pushed to one is fetched and printed while lists still fail.
TEST_F(RegistrationRulesTest, PrintersOfTheFileAreServedWhileListsFail) {
  SignIn();
  WaitForRegistration();
  const std::map<std::string, std::string> registered = PrinterIds();
  Restart(FastOptions(cloud()));
  InjectStatusFault(cloud(), "/cloudprint/list", 500, 1000000);
  SignIn();
  ASSERT_TRUE(cloud().WaitForXmppSubscription(proxy_id_, 20s));
  const std::string job = QueuePdf(registered.at("Tavex_AiO_700"));
  EXPECT_TRUE(cloud().WaitForJobStatus(job, "done", 30s));
  // Lists failed all along: nothing was registered again.
  EXPECT_EQ(registered, PrinterIds());
}

// A journal that lost its account's mark, and one list answer of the account signed in that also
// holds another account's printer: that printer's held job stays of no known account (the printers
// file keeps the printer for the other account), so it is reported "done" with its own account's token
// once that account signs in again.
TEST_F(RegistrationRulesTest, OneListAnswerHoldingAnotherAccountsPrinterClaimsNoneOfItsJobs) {
  const std::string second = proxy_id_ + "@second.test";
  cloud().AddAccount(second, "secret");
  const std::string job = QueueHeldJob();
  Json::Value theirs;
  theirs["id"] = PrinterIds().at("Tavex_Stopped");
  theirs["name"] = "Tavex_Stopped";
  theirs["proxy"] = proxy_id_;
  RestartWithoutMark();

  Json::Value stale;
  stale["path"] = "/cloudprint/list";
  stale["list_first"].append(theirs);
  cloud().InjectFault(stale);
  SignIn(second);
  WaitForRegistration();
  SignIn();
  WaitForRegistration();
  ASSERT_EQ(0, bed_->cups.Tool({"cupsenable", "Tavex_Stopped"}));
  EXPECT_TRUE(cloud().WaitForJobStatus(job, "done", 30s));
  ASSERT_EQ(0, bed_->cups.Tool({"cupsdisable", "Tavex_Stopped"}));
}

// A printers file that cannot be read is set aside beside it, with a line naming where, and never
// written over: the next registration writes a new file.
TEST_F(RegistrationRulesTest, UnreadablePrintersFileIsSetAside) {
  const std::string garbage = "{\"printer\": {\"delete_key\": \"a key no service gives again\"";
  {
    std::filesystem::create_directories(JournalFile(".printers").parent_path());
    std::ofstream out(JournalFile(".printers"));
    out << garbage;
  }
  ASSERT_EQ(0, ::chmod(JournalFile(".printers").c_str(), 0600));
  test_support::LogCapture log(base::error);
  SignIn();
  WaitForRegistration();
  const std::string text = log.Text();
  const size_t moved = text.find("it was moved to " + JournalFile(".printers").string() + ".unreadable-");
  ASSERT_NE(std::string::npos, moved) << text;
  size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(JournalFile(".printers").parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(JournalFile(".printers").filename().string() + ".unreadable-", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(garbage, kept);
    ++found;
  }
  EXPECT_EQ(1u, found);
}

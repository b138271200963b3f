#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/LogCapture.h"
#include "base/MessageLoop.h"
#include "printing/PDFInfoHelper.h"
#include "printing/PrintSystemCUPS.h"
#include "printing/support/PdfFixtures.h"
#include "printing/support/PrivateCups.h"

using aio::JobItem;
using aio::JobLookup;
using aio::PrintJobDetails;
using aio::PrintSystemCUPS;
using test_support::ReadFile;
using test_support::TempFolder;
using testsupport::PrivateCups;

namespace {

std::map<std::string, std::string> ParseOptions(const std::string& text) {
  std::map<std::string, std::string> options;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    auto equals = word.find('=');
    if (equals != std::string::npos) options[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return options;
}

const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xff, 0xff, 0x3f, 0x00, 0x05, 0xfe, 0x02, 0xfe, 0xa7,
    0x35, 0x81, 0x84, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A request of this user to the server itself.
ipp_t* ServerRequest(ipp_op_t op) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// Sends the request; the integer attribute of the answer, or `missing` when it was refused or lacks it.
int AskInteger(ipp_t* request, const char* attribute, int missing) {
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  ipp_attribute_t* found = response != nullptr && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE
                               ? ippFindAttribute(response, attribute, IPP_TAG_INTEGER)
                               : nullptr;
  const int result = found != nullptr ? ippGetInteger(found, 0) : missing;
  ippDelete(response);
  return result;
}

// Another client's subscription of this user to the job events the connector reads, pulled, for a
// minute; its id, 0 when the server refused it.
int OtherSubscription() {
  ipp_t* request = ServerRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  static const char* const kEvents[] = {"job-completed", "job-created", "server-started"};
  ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", 3, nullptr, kEvents);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 60);
  return AskInteger(request, "notify-subscription-id", 0);
}

void CancelSubscription(int id) {
  ipp_t* request = ServerRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
}

// Another client holds every subscription the server allows (MaxSubscriptions) until Free.
struct AllSubscriptionsTaken {
  std::vector<int> ids;
  AllSubscriptionsTaken() {
    for (int id = OtherSubscription(); id > 0 && ids.size() < 10000; id = OtherSubscription()) ids.push_back(id);
  }
  ~AllSubscriptionsTaken() { Free(); }
  void Free() {
    for (int id : ids) CancelSubscription(id);
    ids.clear();
  }
};

// Jobs in CUPS by another client, each created and cancelled at once (two events each).
void CancelledJobs(int count) {
  // A connection of its own: the default one may still be to a server since restarted.
  std::unique_ptr<http_t, void (*)(http_t*)> http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr), httpClose);
  ASSERT_NE(nullptr, http);
  for (int i = 0; i < count; ++i) {
    const int id = cupsCreateJob(http.get(), "Tavex_Stopped", "other", 0, nullptr);
    ASSERT_GT(id, 0) << cupsLastErrorString();
    cupsCancelJob2(http.get(), "Tavex_Stopped", id, 0);
    ASSERT_LE(cupsLastError(), IPP_STATUS_OK_EVENTS_COMPLETE) << cupsLastErrorString();
  }
}

// The jobs CUPS keeps of the queue, in any state.
int KeptByCups(const char* queue) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue, 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(count, jobs);
  return count;
}

bool PrintedAndDropped(const char* queue) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (KeptByCups(queue) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return KeptByCups(queue) == 0;
}


// Wake-ups of the job-event readers of this process (the threads named "cups-events") so far; none
// when there is no reader.
uint64_t ReaderWakeUps(int* readers = nullptr) {
  uint64_t total = 0;
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "cups-events") continue;
    ++count;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  if (readers != nullptr) *readers = count;
  return total;
}

// A subscription's lease as the server holds it (seconds); -1 when it has none of that id.
int LeaseOf(int subscription) {
  ipp_t* request = ServerRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription);
  return AskInteger(request, "notify-lease-duration", -1);
}

// The subscription a state file of the job events names; 0 when none.
int SubscriptionIn(const std::filesystem::path& state) {
  std::istringstream text(ReadFile(state));
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("subscription ", 0) == 0) return std::atoi(line.c_str() + 13);
  }
  return 0;
}

}  // namespace

class PrintSystemCUPSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    aio::PDFInfoHelper::Reader reader;
    reader.program = SKYRELAY_PDF_BOX_READER;
    aio::PDFInfoHelper::SetReader(reader);
    cups = new PrivateCups();
    cups->AddQueue("Tavex_Fail", {"Tavex", "AiO 1", "--action", "fail"});
    cups->AddQueue("Tavex_Cancel", {"Tavex", "AiO 1", "--action", "cancel"});
  }
  static void TearDownTestSuite() { delete cups; }

  void SetUp() override {
    dir = std::make_unique<TempFolder>("skyspool");
    ASSERT_TRUE(system.Init());
  }

  JobItem Pdf(const std::string& name, const std::string& box, const std::string& ticket) {
    JobItem item;
    item.file_path = (*dir / name).string();
    testsupport::WritePdf(item.file_path.string(), box);
    item.content_type = "application/pdf";
    item.ticket = ticket;
    item.title = name;
    return item;
  }

  // Waits until CUPS reports the job in a state other than pending or processing.
  PrintJobDetails Settled(const std::string& printer, int job_id) {
    PrintJobDetails details;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (system.GetJobDetails(printer, job_id, details) && details.platform_status != IPP_JSTATE_PENDING &&
          details.platform_status != IPP_JSTATE_PROCESSING) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return details;
  }

  // A job of system made with its document (a PDF named name): its id, 0 on failure.
  int Spool(PrintSystemCUPS& events_system, const char* printer, const std::string& name, std::string& uuid) {
    bool unreachable = false;
    JobItem item = Pdf(name, "[0 0 595 842]", "{}");
    const int job = events_system.CreateJob(printer, item, uuid, unreachable);
    return job > 0 && events_system.SendDocument(printer, job, item, unreachable) ? job : 0;
  }
  // The job is found, ended with that status, as the job of that uuid.
  static void ExpectEnded(PrintSystemCUPS& events_system, const char* printer, int job, const std::string& uuid,
                          int status) {
    PrintJobDetails details;
    ASSERT_EQ(JobLookup::kFound, events_system.LookupJob(printer, job, details));
    EXPECT_EQ(status, details.status);
    EXPECT_EQ(uuid, details.uuid);
  }
  // The job looked up until the look tells something (within 15 s): kFailed is no news.
  static JobLookup LookedUpOnceTold(PrintSystemCUPS& events_system, const char* printer, int job,
                                    PrintJobDetails& details) {
    JobLookup lookup = JobLookup::kFailed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((lookup = events_system.LookupJob(printer, job, details)) == JobLookup::kFailed &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lookup;
  }

  static PrivateCups* cups;
  // The server keeps no job history (it drops each job as it ends) while this lives.
  struct ServerWithoutHistory {
    ServerWithoutHistory() {
      cups->Stop();
      cups->Restart(false);
    }
    ~ServerWithoutHistory() {
      cups->Stop();
      cups->Restart();
    }
  };
  std::unique_ptr<TempFolder> dir;
  PrintSystemCUPS system;
};

PrivateCups* PrintSystemCUPSTest::cups = nullptr;

TEST_F(PrintSystemCUPSTest, CacheListsTheQualifyingPrinters) {
  std::vector<aio::PrinterBasicInfo> printers;
  ASSERT_TRUE(system.EnumeratePrinters(printers));
  EXPECT_EQ(printers.size(), 5u);  // the three of the test bed and the two added above
  aio::PrinterBasicInfo info;
  EXPECT_TRUE(system.GetPrinterInfo("Tavex_AiO_500", info));
  EXPECT_EQ(info.OptionValue("location", ""), "Office");
  EXPECT_FALSE(system.GetPrinterInfo("Acme_Laser", info));
  EXPECT_TRUE(system.IsValidPrinter("Tavex_AiO_700"));
  EXPECT_FALSE(system.IsValidPrinter("Tavex_AiO_Fax"));
  aio::PrinterCapsAndDefaults caps;
  EXPECT_TRUE(system.GetPrinterCapsAndDefaults("Tavex_AiO_700", caps));
}

TEST_F(PrintSystemCUPSTest, TicketOptionsReachTheBackendAndTheFileIsRemoved) {
  JobItem item = Pdf("Quarterly\nreport.pdf", "[0 0 842 595]", R"({"PageSize":"A4","ColorModel":"Gray","copies":3})");
  int job = system.SpoolPrintJob("Tavex_AiO_500", item);
  ASSERT_GT(job, 0);
  EXPECT_FALSE(std::filesystem::exists(item.file_path.string()));
  EXPECT_EQ(Settled("Tavex_AiO_500", job).status, 3);
  auto options = ParseOptions(cups->JobOptions("Tavex_AiO_500", job));
  EXPECT_EQ(options["PageSize"], "A4");
  EXPECT_EQ(options["media"], "A4");
  EXPECT_EQ(options["ColorModel"], "Gray");
  EXPECT_EQ(options["orientation-requested"], "4");
  EXPECT_EQ(options.count("copies"), 0u);  // a number in the ticket is no option
  std::string out = cups->OutputDir("Tavex_AiO_500") + "/" + std::to_string(job);
  EXPECT_EQ(ReadFile(out + ".title"), "Quarterly report.pdf");
  EXPECT_EQ(ReadFile(out + ".data").substr(0, 5), "%PDF-");
}

// What CUPS, lpstat and the backend see of a job comes from the cleaned title, never from the
// ticket's job-name, and no option the ticket gives reaches them with a control character.
TEST_F(PrintSystemCUPSTest, TheTicketRenamesNoJobAndPassesNoControlCharacters) {
  JobItem item = Pdf("report\x1b[2J.pdf", "[0 0 595 842]",
                     R"({"job-name":"EVIL\u0007\u001b[31mRED\u001b[0m\nSECOND LINE",)"
                     R"("ColorModel":"Gray\u001b[31m","MediaType":"plain\u0085x","Duplex":"None"})");
  int job = system.SpoolPrintJob("Tavex_AiO_500", item);
  ASSERT_GT(job, 0);
  EXPECT_EQ(Settled("Tavex_AiO_500", job).status, 3);
  const std::string out = cups->OutputDir("Tavex_AiO_500") + "/" + std::to_string(job);
  EXPECT_EQ(ReadFile(out + ".title"), "report [2J.pdf");
  const std::string options = cups->JobOptions("Tavex_AiO_500", job);
  for (unsigned char c : options) EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != 0xc2) << options;
  const auto parsed = ParseOptions(options);
  EXPECT_EQ(parsed.count("ColorModel"), 0u);
  EXPECT_EQ(parsed.count("MediaType"), 0u);
  EXPECT_EQ(parsed.at("Duplex"), "None");
  EXPECT_EQ(options.find("EVIL"), std::string::npos);
}

// CUPS matches option names without regard to case: the PPD's Duplex is set by "duplex". A ticket of
// thousands of options no queue knows costs the log one line, with their count and a few names.
TEST_F(PrintSystemCUPSTest, OptionNamesMatchWithoutCaseAndDroppedOnesCostOneLine) {
  std::string ticket = R"({"duplex":"DuplexNoTumble","colormodel":"Gray")";
  const int unknown = 10000;
  for (int i = 0; i < unknown; ++i) ticket += ",\"Unknown" + std::to_string(100000 + i) + "\":\"x\"";
  ticket += "}";
  test_support::LogCapture log(base::info);
  int job = system.SpoolPrintJob("Tavex_AiO_500", Pdf("many.pdf", "[0 0 595 842]", ticket));
  ASSERT_GT(job, 0);
  EXPECT_EQ(Settled("Tavex_AiO_500", job).status, 3);
  const auto parsed = ParseOptions(cups->JobOptions("Tavex_AiO_500", job));
  EXPECT_EQ(parsed.at("duplex"), "DuplexNoTumble");
  EXPECT_EQ(parsed.at("colormodel"), "Gray");
  EXPECT_EQ(parsed.count("Unknown100000"), 0u);
  const std::string text = log.Text();
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_LE(lines, 5u) << text.substr(0, 2000);
  EXPECT_NE(text.find("10000 of the ticket's options not passed on (10000 do not set how the job prints on this "
                      "queue, 0 hold control characters or are not UTF-8): Unknown100000, Unknown100001, "
                      "Unknown100002, Unknown100003, Unknown100004 and 9995 more"),
            std::string::npos)
      << text.substr(0, 2000);
}

// A ticket says how a job prints, never what the job is: two jobs whose tickets name the same uuid
// (and an owner, a host and a name) each carry the uuid CUPS gave them, which is how the connector
// tells its jobs apart. Options the queue's PPD defines and printing options pass; others do not.
TEST_F(PrintSystemCUPSTest, TheTicketNamesNeitherTheJobsIdentityNorItsOwner) {
  const std::string forged = "urn:uuid:11111111-1111-1111-1111-111111111111";
  const std::string ticket = R"({"job-uuid":")" + forged +
                             R"(","job-originating-host-name":"evil.example","Job-Originating-User-Name":"root",)"
                             R"("job-name":"forged","PageRegion":"A4","number-up":"2","NoSuchOption":"x"})";
  std::set<std::string> uuids;
  for (const char* name : {"one.pdf", "two.pdf"}) {
    SCOPED_TRACE(name);
    std::string uuid;
    bool unreachable = false;
    JobItem item = Pdf(name, "[0 0 595 842]", ticket);
    const int job = system.CreateJob("Tavex_AiO_500", item, uuid, unreachable);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(system.SendDocument("Tavex_AiO_500", job, item, unreachable));
    const PrintJobDetails details = Settled("Tavex_AiO_500", job);
    EXPECT_EQ(details.status, 3);
    EXPECT_EQ(details.uuid, uuid);
    EXPECT_NE(details.uuid, forged);
    EXPECT_EQ(details.uuid.rfind("urn:uuid:", 0), 0u) << details.uuid;
    uuids.insert(details.uuid);
    const std::string options = cups->JobOptions("Tavex_AiO_500", job);
    const auto parsed = ParseOptions(options);
    EXPECT_EQ(options.find("11111111"), std::string::npos) << options;
    EXPECT_EQ(options.find("evil.example"), std::string::npos) << options;
    EXPECT_EQ(options.find("forged"), std::string::npos) << options;
    EXPECT_EQ(parsed.count("NoSuchOption"), 0u) << options;
    EXPECT_EQ(parsed.at("PageRegion"), "A4") << options;
    EXPECT_EQ(parsed.at("number-up"), "2") << options;
    EXPECT_EQ(ReadFile(cups->OutputDir("Tavex_AiO_500") + "/" + std::to_string(job) + ".title"), name);
  }
  EXPECT_EQ(uuids.size(), 2u);
}

TEST_F(PrintSystemCUPSTest, AutomaticPaperForAnImage) {
  JobItem item;
  item.file_path = (*dir / "photo.png").string();
  test_support::WriteFile(item.file_path.string(), std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng)));
  item.content_type = "image/png";
  item.ticket = R"({"PageSize":"A4"})";
  item.tags = {"PaperSizeAuto"};
  int job = system.SpoolPrintJob("Tavex_AiO_700", item);
  ASSERT_GT(job, 0);
  EXPECT_EQ(Settled("Tavex_AiO_700", job).status, 3);
  auto options = ParseOptions(cups->JobOptions("Tavex_AiO_700", job));
  EXPECT_EQ(options["PageSize"], "Photo4x6Borderless");
  EXPECT_EQ(options["media"], "Photo4x6Borderless");
  EXPECT_EQ(options.count("orientation-requested"), 0u);
}

TEST_F(PrintSystemCUPSTest, FailedSubmissionsReturnZeroAndRemoveTheFile) {
  JobItem bad_ticket = Pdf("a.pdf", "[0 0 595 842]", "[\"not an object\"]");
  EXPECT_EQ(system.SpoolPrintJob("Tavex_AiO_500", bad_ticket), 0);
  EXPECT_FALSE(std::filesystem::exists(bad_ticket.file_path.string()));
  JobItem no_printer = Pdf("b.pdf", "[0 0 595 842]", "{}");
  EXPECT_EQ(system.SpoolPrintJob("No_Such_Printer", no_printer), 0);
  EXPECT_FALSE(std::filesystem::exists(no_printer.file_path.string()));
  JobItem no_file;
  no_file.file_path = (*dir / "never-downloaded.pdf").string();
  no_file.ticket = "{}";
  EXPECT_EQ(system.SpoolPrintJob("Tavex_AiO_500", no_file), 0);
}

TEST_F(PrintSystemCUPSTest, JobStates) {
  struct Case {
    const char* printer;
    const char* ticket;
    int ipp_state;
    int status;
  } cases[] = {
      {"Tavex_AiO_500", "{}", IPP_JSTATE_COMPLETED, 3},
      {"Tavex_Fail", "{}", IPP_JSTATE_ABORTED, 4},
      {"Tavex_Cancel", "{}", IPP_JSTATE_CANCELED, 0},
      // A ticket cannot hold the job for good: the hold is not taken.
      {"Tavex_AiO_700", R"({"job-hold-until":"indefinite"})", IPP_JSTATE_COMPLETED, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer);
    int job = system.SpoolPrintJob(c.printer, Pdf("state.pdf", "[0 0 595 842]", c.ticket));
    ASSERT_GT(job, 0);
    PrintJobDetails details = Settled(c.printer, job);
    EXPECT_EQ(details.platform_status, c.ipp_state);
    EXPECT_EQ(details.status, c.status);
  }
  // Unknown ids and jobs of another printer are not found; the details stay as they were.
  int job = system.SpoolPrintJob("Tavex_AiO_500", Pdf("other.pdf", "[0 0 595 842]", "{}"));
  ASSERT_GT(job, 0);
  PrintJobDetails details;
  details.status = 42;
  EXPECT_FALSE(system.GetJobDetails("Tavex_AiO_700", job, details));
  EXPECT_FALSE(system.GetJobDetails("Tavex_AiO_500", 999999, details));
  EXPECT_EQ(details.status, 42);
}

// The hand-over in steps: a job made without its document is held until the document comes, keeps
// its uuid across a restart of the server, and is told from a job of the same id by its uuid.
TEST_F(PrintSystemCUPSTest, JobInStepsIsKnownByItsUuid) {
  std::string uuid;
  bool unreachable = true;
  JobItem item = Pdf("steps.pdf", "[0 0 595 842]", "{}");
  const int job = system.CreateJob("Tavex_AiO_500", item, uuid, unreachable);
  ASSERT_GT(job, 0);
  EXPECT_FALSE(unreachable);
  EXPECT_EQ(0u, uuid.find("urn:uuid:"));
  std::map<int, PrintJobDetails> jobs;
  ASSERT_TRUE(system.ListJobs("Tavex_AiO_500", 1, jobs));
  ASSERT_EQ(1u, jobs.count(job));
  EXPECT_EQ(uuid, jobs[job].uuid);
  EXPECT_EQ(0, jobs[job].documents);
  EXPECT_FALSE(jobs[job].ended);
  cups->Stop();
  cups->Restart();
  ASSERT_TRUE(system.ListJobs("Tavex_AiO_500", 1, jobs));
  EXPECT_EQ(uuid, jobs[job].uuid);
  EXPECT_EQ(0, jobs[job].documents);
  EXPECT_EQ(IPP_JSTATE_HELD, jobs[job].platform_status);
  ASSERT_TRUE(system.SendDocument("Tavex_AiO_500", job, item, unreachable));
  EXPECT_FALSE(std::filesystem::exists(item.file_path.string()));
  EXPECT_EQ(3, Settled("Tavex_AiO_500", job).status);

  // A job that waits in a stopped queue holds its document; a cancelled one has ended.
  JobItem waiting = Pdf("waiting.pdf", "[0 0 595 842]", "{}");
  const int waiting_job = system.CreateJob("Tavex_Stopped", waiting, uuid, unreachable);
  ASSERT_TRUE(system.SendDocument("Tavex_Stopped", waiting_job, waiting, unreachable));
  ASSERT_TRUE(system.ListJobs("Tavex_Stopped", 1, jobs));
  EXPECT_EQ(1, jobs[waiting_job].documents);
  ASSERT_TRUE(system.ListJobs("Tavex_AiO_500", job + 1, jobs));  // the history before is not read
  EXPECT_EQ(0u, jobs.count(job));
  EXPECT_TRUE(system.CancelJob("Tavex_Stopped", waiting_job));
  EXPECT_TRUE(system.CancelJob("Tavex_Stopped", waiting_job));  // ended already
  ASSERT_TRUE(system.ListJobs("Tavex_Stopped", 1, jobs));
  EXPECT_TRUE(jobs[waiting_job].ended);

  // On an emptied spool ids start at 1 again; the uuid tells the new job 1 from the old one.
  PrintJobDetails first;
  ASSERT_TRUE(system.GetJobDetails("Tavex_AiO_500", 1, first));
  cups->RestartOnEmptySpool();
  const int again = system.SpoolPrintJob("Tavex_AiO_500", Pdf("again.pdf", "[0 0 595 842]", "{}"));
  EXPECT_EQ(1, again);
  PrintJobDetails second;
  ASSERT_TRUE(system.GetJobDetails("Tavex_AiO_500", 1, second));
  EXPECT_NE(first.uuid, second.uuid);

  cups->Stop();
  EXPECT_EQ(0, system.CreateJob("Tavex_AiO_500", Pdf("down.pdf", "[0 0 595 842]", "{}"), uuid, unreachable));
  EXPECT_TRUE(unreachable);
  EXPECT_FALSE(system.ListJobs("Tavex_AiO_500", 1, jobs));
  cups->Restart();
}

// A server that keeps no job history drops each job as soon as it ends: the job's end, as CUPS told it
// when it happened, answers for it. A job of the same id after a fresh start of the server is not
// taken for it, and a subscription that the server lost is made again.
TEST_F(PrintSystemCUPSTest, EndsOfJobsAServerWithoutHistoryDropped) {
  ServerWithoutHistory without_history;
  // A job made now, with its document: its id (0 on failure) and uuid.
  auto spool = [this](const char* printer, const std::string& name, std::string& uuid) {
    bool unreachable = false;
    JobItem item = Pdf(name, "[0 0 595 842]", "{}");
    const int job = system.CreateJob(printer, item, uuid, unreachable);
    return job > 0 && system.SendDocument(printer, job, item, unreachable) ? job : 0;
  };
  // The end of the job, once CUPS no longer lists it.
  auto end_of_job = [this](const char* printer, int job, const std::string& uuid, PrintJobDetails& details) {
    JobLookup lookup = JobLookup::kFailed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::map<int, PrintJobDetails> listed;
    while (std::chrono::steady_clock::now() < deadline) {
      details.Clear();
      lookup = system.LookupJob(printer, job, details);
      if (lookup != JobLookup::kFound || details.ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(system.ListJobs(printer, 1, listed));
    EXPECT_EQ(0u, listed.count(job)) << "the server kept the job";
    EXPECT_EQ(uuid, details.uuid);
    return lookup;
  };
  auto end_of = [&](const char* printer, const std::string& name, PrintJobDetails& details) {
    std::string uuid;
    const int job = spool(printer, name, uuid);
    return job > 0 ? end_of_job(printer, job, uuid, details) : JobLookup::kFailed;
  };
  struct Case {
    const char* printer;
    int ipp_state;
    int status;
  } cases[] = {
      {"Tavex_AiO_500", IPP_JSTATE_COMPLETED, 3},
      {"Tavex_Fail", IPP_JSTATE_ABORTED, 4},
      {"Tavex_Cancel", IPP_JSTATE_CANCELED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer);
    PrintJobDetails details;
    ASSERT_EQ(JobLookup::kFound, end_of(c.printer, "ended.pdf", details));
    EXPECT_TRUE(details.ended);
    EXPECT_EQ(c.ipp_state, details.platform_status);
    EXPECT_EQ(c.status, details.status);
  }

  // A job kept in the spool across a restart of the server ends as usual.
  std::string kept_uuid;
  const int kept = spool("Tavex_Stopped", "kept.pdf", kept_uuid);
  ASSERT_GT(kept, 0);
  cups->Stop();
  cups->Restart(false);
  ASSERT_EQ(0, cups->Tool({"cupsenable", "Tavex_Stopped"}));
  PrintJobDetails kept_end;
  EXPECT_EQ(JobLookup::kFound, end_of_job("Tavex_Stopped", kept, kept_uuid, kept_end));
  EXPECT_EQ(3, kept_end.status);
  ASSERT_EQ(0, cups->Tool({"cupsdisable", "Tavex_Stopped"}));

  // On an emptied spool ids start at 1 again: the end of another job 1 is not the end of a job 1 that
  // was lost with the spool before it could print.
  cups->RestartOnEmptySpool(false);
  std::string uuid;
  bool unreachable = false;
  JobItem held = Pdf("held.pdf", "[0 0 595 842]", "{}");
  ASSERT_EQ(1, system.CreateJob("Tavex_Stopped", held, uuid, unreachable));
  ASSERT_TRUE(system.SendDocument("Tavex_Stopped", 1, held, unreachable));
  cups->RestartOnEmptySpool(false);
  JobItem other = Pdf("other.pdf", "[0 0 595 842]", "{}");
  ASSERT_EQ(0, cups->Tool({"lp", "-d", "Tavex_AiO_500", other.file_path.string()}));
  // Not listed by the connector meanwhile: a listing would know that job 1 by its own uuid, and its end
  // would be told as that job's (the caller tells the jobs apart by their uuids).
  ASSERT_TRUE(PrintedAndDropped("Tavex_AiO_500"));
  PrintJobDetails details;
  EXPECT_EQ(JobLookup::kNotFound, system.LookupJob("Tavex_Stopped", 1, details));

  // A server started from an older copy of its subscriptions counts their events again from a lower
  // number; one that lost them (its state emptied) needs a new subscription. Either way the ends are
  // told again.
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "lost" : "older copy");
    const std::string file = cups->dir() + "/etc/subscriptions.conf";
    std::filesystem::copy_file(file, file + ".old", std::filesystem::copy_options::overwrite_existing);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(JobLookup::kFound, end_of("Tavex_AiO_500", "moved.pdf", details));
    cups->Stop();
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".O");
    if (!lost) std::filesystem::rename(file + ".old", file);
    cups->Restart(false);
    ASSERT_EQ(JobLookup::kFound, end_of("Tavex_AiO_500", "again.pdf", details));
    EXPECT_EQ(3, details.status);
  }
}

// A job that ends while no run of the connector reads the events, after a restart of a server that
// keeps no job history, is told by the next run: it reads on from where the last run stopped, from
// the file the last run kept. Not when the spool was emptied and another job got the id, nor from a
// file that is damaged or was written for another subscription that had the same id.
TEST_F(PrintSystemCUPSTest, NextRunReadsTheEventsOnFromWhereTheLastStopped) {
  ServerWithoutHistory without_history;
  const std::filesystem::path state = *dir / "jobs.cups-events";
  // One run of the connector's print system.
  struct Run {
    PrintSystemCUPS system;
    explicit Run(const std::filesystem::path& file) {
      system.Init();
      system.KeepStateIn(file);
    }
  };
  // A server without subscriptions and jobs: the first subscription is 1, the first job 1.
  auto afresh = [&] {
    cups->Stop();
    for (const char* file : {"/etc/subscriptions.conf", "/etc/subscriptions.conf.O"}) {
      std::filesystem::remove(cups->dir() + file);
    }
    cups->RestartOnEmptySpool(false);
  };
  // Another client's job prints; on an emptied spool, with the id of the job held before.
  auto other_job_1 = [&] {
    JobItem other = Pdf("other.pdf", "[0 0 595 842]", "{}");
    ASSERT_EQ(0, cups->Tool({"lp", "-d", "Tavex_AiO_500", other.file_path.string()}));
    ASSERT_TRUE(PrintedAndDropped("Tavex_AiO_500"));
  };
  auto rewrite = [&](const std::string& from, const std::string& to) {
    std::string text = ReadFile(state);
    const size_t at = text.find(from);
    ASSERT_NE(std::string::npos, at) << text;
    test_support::WriteFile(state, text.replace(at, from.size(), to));
  };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // while no run is there, before the held job is let print
    bool told;
    int jobs_before = 0;  // other jobs made before the held one, which gets the id after theirs
  } cases[] = {
      {"server restarted",
       [&] {
         cups->Stop();
         cups->Restart(false);
       },
       true},
      {"spool emptied, id taken",
       [&] {
         cups->RestartOnEmptySpool(false);
         other_job_1();
       },
       false},
      {"file of another subscription",
       [&] {
         const std::string saved = ReadFile(state);
         afresh();
         {
           Run other(state);
           PrintJobDetails ignored;
           other.system.LookupJob("Tavex_AiO_500", 1, ignored);  // subscribes: subscription 1 again
         }
         other_job_1();
         test_support::WriteFile(state, saved);
       },
       false},
      // Another subscription of the user to the same events is not the connector's, whatever it
      // holds: the job's end can't be told.
      {"state emptied, another subscription of the user",
       [&] {
         afresh();
         ASSERT_GT(OtherSubscription(), 0);
         other_job_1();
       },
       false},
      // Nor is the connector's own without the file that names it, though it kept every event since
      // the server's start but the start itself.
      {"file cut short, spool emptied, more events than the server keeps",
       [&] {
         rewrite("end\n", "");
         cups->RestartOnEmptySpool(false);
         CancelledJobs(55);
         other_job_1();
       },
       false, 55},
      {"file cut short",
       [&] {
         cups->Stop();
         cups->Restart(false);
         rewrite("end\n", "");
       },
       false},
      {"file with a line it can't read",
       [&] {
         cups->Stop();
         cups->Restart(false);
         rewrite("\nlast ", "\nlast x ");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    afresh();
    CancelledJobs(c.jobs_before);
    std::string uuid;
    int job = 0;
    {
      Run first(state);
      bool unreachable = false;
      JobItem item = Pdf("held.pdf", "[0 0 595 842]", "{}");
      job = first.system.CreateJob("Tavex_Stopped", item, uuid, unreachable);
      ASSERT_EQ(c.jobs_before + 1, job);
      ASSERT_TRUE(first.system.SendDocument("Tavex_Stopped", job, item, unreachable));
    }
    c.meanwhile();
    ASSERT_EQ(0, cups->Tool({"cupsenable", "Tavex_Stopped"}));
    ASSERT_TRUE(PrintedAndDropped("Tavex_Stopped"));
    ASSERT_EQ(0, cups->Tool({"cupsdisable", "Tavex_Stopped"}));
    PrintJobDetails details;
    {
      Run next(state);
      next.system.ExpectJob(job, uuid);  // as the connector does for the jobs of its journal
      EXPECT_EQ(c.told ? JobLookup::kFound : JobLookup::kNotFound,
                next.system.LookupJob("Tavex_Stopped", job, details));
    }
    if (!c.told) continue;
    EXPECT_EQ(3, details.status);
    EXPECT_EQ(uuid, details.uuid);
    // An end a run learned is told by the run after it, whatever became of the subscription.
    cups->Stop();
    std::filesystem::remove(cups->dir() + "/etc/subscriptions.conf");
    cups->Restart(false);
    Run after(state);
    details.Clear();
    EXPECT_EQ(JobLookup::kFound, after.system.LookupJob("Tavex_Stopped", job, details));
    EXPECT_EQ(uuid, details.uuid);
  }
}

// While a job of ours has not ended, the events are read every job_events_poll_ms: the end of a job
// that a server without history dropped is kept even when the server stops before the job was
// looked at again (the server keeps no event across its restart).
TEST_F(PrintSystemCUPSTest, EndsAreReadAsTheyComeWhileJobsAreOpen) {
  ServerWithoutHistory without_history;
  base::MessageLoop loop;
  aio::CupsPeriods periods;
  periods.job_events_poll_ms = 20;
  PrintSystemCUPS events_system(aio::PrintBackend::CreateInstance(), periods);
  ASSERT_TRUE(events_system.Init());
  const std::filesystem::path events = *dir / "read.cups-events";
  events_system.KeepStateIn(events);
  std::string uuid;
  bool unreachable = false;
  JobItem item = Pdf("read.pdf", "[0 0 595 842]", "{}");
  const int job = events_system.CreateJob("Tavex_AiO_500", item, uuid, unreachable);
  ASSERT_GT(job, 0);
  ASSERT_TRUE(events_system.SendDocument("Tavex_AiO_500", job, item, unreachable));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "Tavex_AiO_500", 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(count, jobs);
    if (count == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job did not print";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The events' own thread reads the end as it comes, however busy the machine: the file it keeps of
  // the events shows it once read.
  const std::string ended = "\njob " + std::to_string(job) + " " + std::to_string(IPP_JSTATE_COMPLETED) + " ";
  const auto read_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(events).find(ended) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), read_by) << "the end was not read: " << ReadFile(events);
    loop.PostDelayedTask(base::Callback([&loop] { loop.QuitNow(); }), 20);
    loop.Run();
  }
  cups->Stop();
  cups->Restart(false);
  PrintJobDetails details;
  ASSERT_EQ(JobLookup::kFound, events_system.LookupJob("Tavex_AiO_500", job, details));
  EXPECT_EQ(3, details.status);
  EXPECT_EQ(uuid, details.uuid);
}

// Another client holds every subscription the server allows (MaxSubscriptions): the events can't be
// read. That is no news of a job: one CUPS dropped meanwhile is not missing at any look. Once a
// subscription can be made, a job held all the while ends as its events tell; one that ended while
// none could be made can't be told. The log says why once, not at every look.
TEST_F(PrintSystemCUPSTest, EventsThatCannotBeReadTellNothingOfAJob) {
  ServerWithoutHistory without_history;
  AllSubscriptionsTaken others;
  ASSERT_FALSE(others.ids.empty());
  test_support::LogCapture log(base::info);
  aio::CupsPeriods periods;
  periods.job_events_failure_said_ms = 0;
  PrintSystemCUPS events_system(aio::PrintBackend::CreateInstance(), periods);
  ASSERT_TRUE(events_system.Init());
  std::string printed_uuid, held_uuid;
  const int printed = Spool(events_system, "Tavex_AiO_500", "unread.pdf", printed_uuid);
  ASSERT_GT(printed, 0);
  ASSERT_TRUE(PrintedAndDropped("Tavex_AiO_500"));
  const int held = Spool(events_system, "Tavex_Stopped", "unread.pdf", held_uuid);
  ASSERT_GT(held, 0);
  PrintJobDetails details;
  for (int look = 0; look < 5; ++look) {
    EXPECT_EQ(JobLookup::kFailed, events_system.LookupJob("Tavex_AiO_500", printed, details)) << look;
  }

  auto said = [&log](const std::string& what) {
    const std::string text = log.Text();
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(1u, said("Job events can't be read: no subscription to them can be made")) << log.Text();

  others.Free();
  // A subscription is asked for again on a back-off: looked at until one is made.
  EXPECT_EQ(JobLookup::kNotFound, LookedUpOnceTold(events_system, "Tavex_AiO_500", printed, details));
  EXPECT_EQ(1u, said("Job events are read again")) << log.Text();
  ASSERT_EQ(0, cups->Tool({"cupsenable", "Tavex_Stopped"}));
  ASSERT_TRUE(PrintedAndDropped("Tavex_Stopped"));
  ASSERT_EQ(0, cups->Tool({"cupsdisable", "Tavex_Stopped"}));
  ExpectEnded(events_system, "Tavex_Stopped", held, held_uuid, 3);
}

// With job history, the user's other jobs (any lp of its own) are listed beside the connector's:
// only the jobs this print system made are watched by the events. Once they ended, the reader
// reads no more and sleeps: no Get-Notifications and no wake-up at idle.
TEST_F(PrintSystemCUPSTest, OnlyItsOwnJobsAreWatchedAndTheReaderSleepsOnceTheyEnd) {
  // The user's own jobs, printed before the connector's: their ends came before it read any event.
  JobItem other = Pdf("lp.pdf", "[0 0 595 842]", "{}");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, cups->Tool({"lp", "-d", "Tavex_AiO_500", other.file_path.string()}));
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);;) {
    cups_job_t* jobs = nullptr;
    const int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "Tavex_AiO_500", 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(active, jobs);
    if (active == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lp jobs did not print";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  aio::CupsPeriods periods;
  periods.job_events_poll_ms = 20;
  PrintSystemCUPS events_system(aio::PrintBackend::CreateInstance(), periods);
  ASSERT_TRUE(events_system.Init());
  std::string uuid;
  const int job = Spool(events_system, "Tavex_AiO_500", "own.pdf", uuid);
  ASSERT_GT(job, 0);
  // The watch passes list every job of the user, until all have ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    std::map<int, PrintJobDetails> listed;
    ASSERT_TRUE(events_system.ListJobs("Tavex_AiO_500", 1, listed));
    bool all_ended = listed.size() >= 4 && listed.count(job) == 1;
    for (const auto& entry : listed) all_ended = all_ended && entry.second.ended;
    if (all_ended) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the jobs did not print";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A read under way when the jobs ended may still finish; then none follows for many intervals.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t reads = cups->Requests("Get-Notifications");
  const uint64_t wake_ups = ReaderWakeUps();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int readers = 0;
  EXPECT_EQ(reads, cups->Requests("Get-Notifications"));
  EXPECT_EQ(wake_ups, ReaderWakeUps(&readers));
  EXPECT_GT(readers, 0);
}

// The subscription outlives an ordinary stop: it is asked for with a lease of a day or more, and is
// renewed while the connector runs, so the next run takes it over and tells the ends that came
// meanwhile (here with the lease shortened to seconds, the run longer than the lease).
TEST_F(PrintSystemCUPSTest, TheSubscriptionOutlivesAStopAndIsRenewedWhileRunning) {
  ServerWithoutHistory without_history;
  const std::filesystem::path state = *dir / "lease.cups-events";
  struct Run {
    PrintSystemCUPS system;
    Run(const std::filesystem::path& file, const aio::CupsPeriods& periods)
        : system(aio::PrintBackend::CreateInstance(), periods) {
      system.Init();
      system.KeepStateIn(file);
    }
  };
  {
    Run run(state, aio::CupsPeriods());
    std::string uuid;
    const int job = Spool(run.system, "Tavex_Stopped", "held.pdf", uuid);
    ASSERT_GT(job, 0);
    EXPECT_GE(LeaseOf(SubscriptionIn(state)), 24 * 3600);
    ASSERT_TRUE(run.system.CancelJob("Tavex_Stopped", job));
  }
  std::filesystem::remove(state);

  aio::CupsPeriods short_lease;
  short_lease.job_events_lease_s = 3;
  std::string uuid;
  int job = 0;
  {
    Run run(state, short_lease);
    job = Spool(run.system, "Tavex_Stopped", "held.pdf", uuid);
    ASSERT_GT(job, 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // longer than the lease
    EXPECT_GT(LeaseOf(SubscriptionIn(state)), 0) << "the lease ran out while running";
  }
  ASSERT_EQ(0, cups->Tool({"cupsenable", "Tavex_Stopped"}));
  ASSERT_TRUE(PrintedAndDropped("Tavex_Stopped"));
  ASSERT_EQ(0, cups->Tool({"cupsdisable", "Tavex_Stopped"}));
  {
    Run next(state, short_lease);
    next.system.ExpectJob(job, uuid);
    ExpectEnded(next.system, "Tavex_Stopped", job, uuid, 3);
  }
  // Its short lease would run out in a later test, freeing a place that test means to keep taken.
  CancelSubscription(SubscriptionIn(state));
}

// After events were missed, only the open jobs CUPS lists are told by the events from then on. A
// list that fails is no news: the open jobs stay watched, and their ends are told once a list works.
TEST_F(PrintSystemCUPSTest, AFailedListAfterMissedEventsDropsNoOpenJob) {
  ServerWithoutHistory without_history;
  const std::filesystem::path state = *dir / "gap.cups-events";
  aio::CupsPeriods periods;
  periods.job_events_poll_ms = 20;
  std::string uuid;
  int job = 0;
  {
    PrintSystemCUPS first(aio::PrintBackend::CreateInstance(), periods);
    first.Init();
    first.KeepStateIn(state);
    job = Spool(first, "Tavex_Stopped", "held.pdf", uuid);
    ASSERT_GT(job, 0);
  }
  // Events come while no run reads them, and the server loses them: it restarts, now refusing to list
  // jobs.
  CancelledJobs(3);
  cups->Stop();
  cups->Restart(false, "Get-Jobs");
  // Waits until the server has answered (granted) at least more requests of the operation than before.
  auto answered = [](const char* operation, size_t before, bool granted = false, size_t more = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (cups->Requests(operation, granted) < before + more && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cups->Requests(operation, granted) >= before + more;
  };
  PrintSystemCUPS next(aio::PrintBackend::CreateInstance(), periods);
  next.Init();
  next.KeepStateIn(state);
  const size_t lists = cups->Requests("Get-Jobs");
  next.ExpectJob(job, uuid);
  ASSERT_TRUE(answered("Get-Jobs", lists)) << "the gap was not read";
  // The list works again: the job, still held, is confirmed (a whole read after the list), then prints.
  const size_t granted = cups->Requests("Get-Jobs", true);
  cups->Stop();
  cups->Restart(false);
  EXPECT_TRUE(answered("Get-Jobs", granted, true)) << "the open job was dropped";
  EXPECT_TRUE(answered("Get-Notifications", cups->Requests("Get-Notifications"), false, 2));
  ASSERT_EQ(0, cups->Tool({"cupsenable", "Tavex_Stopped"}));
  ASSERT_TRUE(PrintedAndDropped("Tavex_Stopped"));
  ASSERT_EQ(0, cups->Tool({"cupsdisable", "Tavex_Stopped"}));
  ExpectEnded(next, "Tavex_Stopped", job, uuid, 3);
}

// Another client holds every subscription the server allows for long: a job CUPS dropped meanwhile
// is counted missing once the bound has passed (its end can't be told), said once in the log. A
// subscription is asked for again on a back-off, not at every look.
TEST_F(PrintSystemCUPSTest, WithoutASubscriptionForLongADroppedJobIsMissingAfterTheBound) {
  ServerWithoutHistory without_history;
  AllSubscriptionsTaken others;
  ASSERT_FALSE(others.ids.empty());
  test_support::LogCapture log(base::info);
  aio::CupsPeriods periods;
  periods.job_events_unsubscribed_ms = 1000;
  PrintSystemCUPS events_system(aio::PrintBackend::CreateInstance(), periods);
  ASSERT_TRUE(events_system.Init());
  std::string uuid;
  const int job = Spool(events_system, "Tavex_AiO_500", "unread.pdf", uuid);
  ASSERT_GT(job, 0);
  ASSERT_TRUE(PrintedAndDropped("Tavex_AiO_500"));
  PrintJobDetails details;
  const size_t asked = cups->Requests("Create-Printer-Subscriptions");
  for (int look = 0; look < 5; ++look) {
    EXPECT_EQ(JobLookup::kFailed, events_system.LookupJob("Tavex_AiO_500", job, details)) << look;
  }
  EXPECT_EQ(asked, cups->Requests("Create-Printer-Subscriptions")) << "asked at a look";
  EXPECT_EQ(JobLookup::kNotFound, LookedUpOnceTold(events_system, "Tavex_AiO_500", job, details));
  const std::string text = log.Text();
  const std::string line = "No subscription to job events could be made for 1 s";
  const size_t at = text.find(line);
  ASSERT_NE(std::string::npos, at) << text;
  EXPECT_EQ(std::string::npos, text.find(line, at + 1)) << text;
}

// Runs last in this suite: it stops the server.
TEST_F(PrintSystemCUPSTest, ZServerDown) {
  int job = system.SpoolPrintJob("Tavex_AiO_500", Pdf("before.pdf", "[0 0 595 842]", "{}"));
  ASSERT_GT(job, 0);
  Settled("Tavex_AiO_500", job);
  cups->Stop();
  PrintJobDetails details;
  EXPECT_FALSE(system.GetJobDetails("Tavex_AiO_500", job, details));
  JobItem item = Pdf("down.pdf", "[0 0 595 842]", "{}");
  EXPECT_EQ(system.SpoolPrintJob("Tavex_AiO_500", item), 0);
  EXPECT_FALSE(std::filesystem::exists(item.file_path.string()));
  // A failed refresh keeps the last good cache.
  system.UpdatePrinters();
  EXPECT_FALSE(system.LastUpdateSucceeded());
  std::vector<aio::PrinterBasicInfo> printers;
  ASSERT_TRUE(system.EnumeratePrinters(printers));
  EXPECT_EQ(printers.size(), 5u);
  bool exists = false;
  EXPECT_FALSE(system.CheckPrinterExists("Tavex_AiO_500", exists));
}

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "printing/PrintSystemCUPS.h"
#include "printing/support/PdfFixtures.h"
#include "printing/support/PrivateCups.h"

using aio::JobItem;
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

}  // namespace

class PrintSystemCUPSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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

  static PrivateCups* cups;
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

/*
 * Tests how PrintSystemCUPS turns a job's JSON ticket, content type and tags into CUPS options,
 * and how it cleans job titles. Also covers how the default paper maps to a borderless size, and
 * how PDFInfoHelper reads the first page's orientation through an external reader run under time
 * and CPU bounds. BuildPrintOptions receives its PPD check, its orientation and its default paper
 * as callbacks, so the tests can count how often each is asked. The reader setting is
 * process-wide, and each PDF test sets it first.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "printing/PDFInfoHelper.h"
#include "printing/PrintSystemCUPS.h"
#include "printing/support/PdfFixtures.h"
#include "base/LogCapture.h"
#include "base/TempFolder.h"

using aio::JobItem;
using aio::PrintSystemCUPS;
using Options = std::map<std::string, std::string>;

namespace {
// The document reader of this build, within the given bounds.
void UseReader(std::chrono::milliseconds time_limit = std::chrono::seconds(4), long cpu_seconds = 2) {
  // Sets the process-wide reader: the build's reader program with a wall-clock limit and a
  // CPU-second limit; any other bounds keep their defaults.
  aio::PDFInfoHelper::Reader reader;
  reader.program = SKYRELAY_PDF_BOX_READER;
  reader.bounds.time_limit = time_limit;
  reader.bounds.cpu_seconds = cpu_seconds;
  aio::PDFInfoHelper::SetReader(reader);
}

// The options of the queue's PPD, as the tickets below meet them.
bool PpdDefines(const std::string& name) {
  // Only these names count as PPD options for the tickets below.
  return name == "ColorModel" || name == "Duplex" || name == "InputSlot" || name == "MediaType";
}
}  // namespace

TEST(PrintOptions, TicketTagsContentTypeOrientationAndPaper) {
  // Only string members of the ticket pass. A PaperSizeAuto tag, matched case-sensitively and also
  // with text after '=', gives an image Photo4x6Borderless and a PDF the default paper, replacing
  // PageSize and media; without it a PageSize is copied over media. A landscape PDF with no ticket
  // orientation gets orientation-requested 4.
  struct Case {
    const char* what;
    std::string ticket;
    std::string content_type;
    std::vector<std::string> tags;
    bool landscape;
    std::string default_paper;
    // In the control-character case only Duplex and InputSlot survive: the job name, values with
    // ESC or a C1 control, and a name with BEL are dropped, while a non-breaking space is kept.
    Options expected;
  } cases[] = {
      {"string members only", R"({"ColorModel":"Gray","copies":2,"duplex":true,"n":null,"a":[1],"o":{}})",
       "application/pdf", {}, false, "A4Borderless", {{"ColorModel", "Gray"}}},
      {"landscape PDF", "{}", "application/pdf", {}, true, "", {{"orientation-requested", "4"}}},
      {"the ticket's orientation stands", R"({"orientation-requested":"3"})", "application/pdf", {}, true, "",
       {{"orientation-requested", "3"}}},
      {"images get no orientation", "{}", "image/png", {}, true, "", {}},
      {"PageSize copied to media", R"({"PageSize":"A4","media":"Letter"})", "application/pdf", {}, false, "",
       {{"PageSize", "A4"}, {"media", "A4"}}},
      {"auto paper for an image", R"({"PageSize":"A4"})", "image/png", {"PaperSizeAuto"}, false, "A4Borderless",
       {{"PageSize", "Photo4x6Borderless"}, {"media", "Photo4x6Borderless"}}},
      {"auto paper for a PDF on A4", R"({"PageSize":"Letter"})", "application/pdf", {"x", "PaperSizeAuto=1=2"},
       false, "A4Borderless", {{"PageSize", "A4Borderless"}, {"media", "A4Borderless"}}},
      {"auto paper for a PDF on Letter", "{}", "application/pdf", {"PaperSizeAuto"}, true, "LetterBorderless",
       {{"PageSize", "LetterBorderless"}, {"media", "LetterBorderless"}, {"orientation-requested", "4"}}},
      {"tag in another case is no tag", "{}", "image/jpeg", {"papersizeauto"}, false, "A4Borderless", {}},
      // Options that would hold the job, give it another owner or bypass the driver are not taken.
      {"hold, owner and raw options are not taken",
       R"({"job-hold-until":"indefinite","Job-Originating-User-Name":"root","requesting-user-name":"lp",)"
       R"("document-format":"application/vnd.cups-raw","raw":"true","job-sheets":"none"})",
       "application/pdf", {}, false, "", {{"job-sheets", "none"}}},
      // The job's name is its cleaned title; a name or value with a control character is dropped.
      {"the ticket renames no job and passes no control characters",
       R"({"job-name":"EVIL\u0007\u001b[31mRED\u001b[0m\nSECOND LINE","ColorModel":"Gray\u001b[31m",)"
       R"("MediaType":"plain\u0085","Bad\u0007Name":"x","InputSlot":"Tray\u00a02","Duplex":"None"})",
       "image/png", {}, false, "", {{"Duplex", "None"}, {"InputSlot", "Tray\xc2\xa0" "2"}}},
      {"JSON null ticket", "null", "application/pdf", {"PaperSizeAuto"}, false, "LetterBorderless",
       {{"PageSize", "LetterBorderless"}, {"media", "LetterBorderless"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobItem item;
    item.ticket = c.ticket;
    item.content_type = c.content_type;
    item.tags = c.tags;
    int landscape_asked = 0, paper_asked = 0;
    // The stale entry shows the output is replaced, not merged.
    Options options{{"stale", "x"}};
    ASSERT_TRUE(PrintSystemCUPS::BuildPrintOptions(
        item, PpdDefines, [&] { ++landscape_asked; return c.landscape; }, [&] { ++paper_asked; return c.default_paper; },
        options));
    EXPECT_EQ(options, c.expected);
    // The PDF is opened only for a PDF without a ticket orientation.
    EXPECT_LE(landscape_asked, 1);
    if (c.content_type != "application/pdf") {
      EXPECT_EQ(landscape_asked, 0);
    }
  }
}

TEST(PrintOptions, UnreadableTicketsFail) {
  // Empty, truncated, non-object and trailing-text tickets fail, unlike the JSON null ticket
  // above, which counts as empty.
  for (const char* ticket : {"", "{", "[1,2]", "\"text\"", "42", "true", "{\"a\":\"b\"} trailing"}) {
    SCOPED_TRACE(ticket);
    JobItem item;
    item.ticket = ticket;
    item.content_type = "application/pdf";
    Options options;
    EXPECT_FALSE(PrintSystemCUPS::BuildPrintOptions(item, PpdDefines, [] { return false; }, [] { return std::string(); }, options));
  }
}

TEST(PrintOptions, JobTitleIsCleanUtf8OfBoundedLength) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Report 2026.pdf", "Report 2026.pdf"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x96\xa8", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x96\xa8"},
      {"line\nbreak\ttab\x7f\x01", "line break tab  "},
      {"c1 \xc2\x85 end", "c1   end"},
      {"bad \xff\xfe bytes \xc3", "bad ?? bytes ?"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong ?? surrogate ???"},
      {"", ""},
  };
  // Each control character becomes one space, a two-byte C1 character included. Each byte of an
  // invalid, truncated or overlong sequence, and of an encoded surrogate, becomes '?', while valid
  // multi-byte characters pass.
  for (const Case& c : cases) EXPECT_EQ(PrintSystemCUPS::SanitizeJobTitle(c.in), c.out) << c.in;
  std::string long_title(300, 'a');
  // 300 ASCII bytes are cut to the 255-byte limit.
  EXPECT_EQ(PrintSystemCUPS::SanitizeJobTitle(long_title).size(), 255u);
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";  // 3 bytes each: cut at a character boundary
  EXPECT_EQ(PrintSystemCUPS::SanitizeJobTitle(euros).size(), 255u);
  // 100 three-byte characters fill 255 bytes with exactly 85 of them; with a leading "a" only 84
  // fit, 1 + 84 × 3 = 253, since an 85th would need 256.
  EXPECT_EQ(PrintSystemCUPS::SanitizeJobTitle("a" + euros).size(), 253u);
}

TEST(PaperSize, BorderlessPaperForTheDefaultPaper) {
  EXPECT_EQ(aio::BorderlessPaperForSize(595, 842), "A4Borderless");
  // Three points off each side still counts as A4; at 601 wide, six points off, the width gives
  // Letter, and so does a NaN width.
  EXPECT_EQ(aio::BorderlessPaperForSize(598, 845), "A4Borderless");
  EXPECT_EQ(aio::BorderlessPaperForSize(601, 842), "LetterBorderless");
  EXPECT_EQ(aio::BorderlessPaperForSize(612, 792), "LetterBorderless");
  EXPECT_EQ(aio::BorderlessPaperForSize(NAN, 842), "LetterBorderless");
  // PAPERSIZE sets the user default; it is removed again afterwards.
  setenv("PAPERSIZE", "a4", 1);
  EXPECT_EQ(aio::GetUserDefaultPaperSize(), "A4Borderless");
  setenv("PAPERSIZE", "letter", 1);
  EXPECT_EQ(aio::GetUserDefaultPaperSize(), "LetterBorderless");
  unsetenv("PAPERSIZE");
}

TEST(PdfPageBox, LandscapeFromTheFirstPagesMediaBox) {
  UseReader();
  test_support::TempFolder dir("skypdf");
  // Landscape means wider than tall once the corners are put in order; a square counts as
  // portrait, a page's own box beats the tree's, and zero pages give portrait.
  struct Case {
    const char* name;
    std::string page_box, tree_box;
    int pages;
    bool landscape;
  } cases[] = {
      {"portrait", "[0 0 595 842]", "", 1, false},
      {"landscape", "[0 0 842 595]", "", 1, true},
      {"reversed corners", "[842 595 0 0]", "", 1, true},
      {"square", "[0 0 500 500]", "", 1, false},
      {"inherited landscape", "", "[0 0 792 612]", 2, true},
      {"own box beats the tree's", "[0 0 612 792]", "[0 0 792 612]", 1, false},
      {"zero pages", "", "[0 0 792 612]", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / (std::string(c.name) + ".pdf");
    // Each file gets the first page's own MediaBox, the page tree's box or both, and the given
    // page count.
    testsupport::WritePdf(path, c.page_box, c.tree_box, c.pages);
    EXPECT_EQ(aio::PDFInfoHelper::IsLandscapePDF(path), c.landscape);
  }
  std::string garbage = dir / "garbage.pdf";
  test_support::WriteFile(garbage, "%PDF-1.4 this is not really a PDF");
  EXPECT_FALSE(aio::PDFInfoHelper::IsLandscapePDF(garbage));
  // A file that is not a readable PDF, or no file at all, counts as portrait.
  EXPECT_FALSE(aio::PDFInfoHelper::IsLandscapePDF(dir / "missing.pdf"));
}

// A damaged document whose reading grows with the square of its size (qpdf rebuilds its
// cross-reference table) is cut at the reader's bounds and counts as portrait, the default of a box
// that cannot be read, with one warning; a stop cuts the look at once, with none. An ordinary
// document is read well within the same bounds.
TEST(PdfPageBox, ADocumentPastTheReadersBoundsIsPortraitAndAStopCutsTheLook) {
  UseReader(std::chrono::seconds(2), 1);
  test_support::TempFolder dir("skypdf");
  const std::string ordinary = dir / "ordinary.pdf";
  testsupport::WritePdf(ordinary, "[0 0 842 595]", "", 3, 4 << 20);
  const std::string damaged = dir / "damaged.pdf";
  testsupport::WriteDamagedPdf(damaged, 4 << 20);
  {
    test_support::LogCapture log;
    EXPECT_TRUE(aio::PDFInfoHelper::IsLandscapePDF(ordinary));
    // The ordinary file is read within 2 s and 1 CPU second; the damaged one hits the bounds and
    // returns portrait.
    EXPECT_FALSE(aio::PDFInfoHelper::IsLandscapePDF(damaged));
    const std::string text = log.Text();
    // The warning shows the bounds UseReader set: 2 seconds printed as 2000 ms, and 1 CPU second.
    const std::string warning = "The page box of " + damaged + " was not read within the reader's bounds (2000 ms, 1 s "
                                "of CPU, 512 MiB); it prints as portrait";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    // Searching again from just past the first hit finds nothing, so the warning is written once.
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << text;
  }
  // The stop comes while the reader works on a document that would take it most of an hour: the
  // look ends at once.
  const std::string larger = dir / "larger.pdf";
  testsupport::WriteDamagedPdf(larger, 40 << 20);
  // Bounds of an hour leave the stop as the only thing that can end this read.
  UseReader(std::chrono::hours(1), 3600);
  std::atomic<bool> stop{false};
  test_support::LogCapture log;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // The stop flag is set 200 ms in; the look must return portrait well within a minute.
  EXPECT_FALSE(aio::PDFInfoHelper::IsLandscapePDF(larger, &stop));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  // A stopped look writes no page box warning.
  EXPECT_EQ(log.Text().find("page box"), std::string::npos) << log.Text();
}

/*
 * Checks the static helpers of PrintSystem and the small record types beside it by feeding fixed
 * inputs and comparing what comes back. Each test builds its inputs in place and shares no state
 * or setup with the others.
 */
#include <string>

#include <gtest/gtest.h>

#include "printing/JobItem.h"
#include "printing/PrintSystem.h"

using aio::JobItem;
using aio::PrintSystem;

// 0 and 1 are the only values with their own text; any other value, up to the largest unsigned
// one, falls to "unknown".
TEST(PrintSystemStatics, StatusText) {
  EXPECT_EQ(PrintSystem::Status(0), "online");
  EXPECT_EQ(PrintSystem::Status(1), "offline");
  EXPECT_EQ(PrintSystem::Status(2), "unknown");
  EXPECT_EQ(PrintSystem::Status(0xffffffffu), "unknown");
}

// The table shows both checks match the whole string exactly: a near spelling, upper case or a
// trailing space fails, and a PDF is never counted as an image.
TEST(PrintSystemStatics, ContentTypes) {
  struct Case {
    const char* mime;
    bool image;
    bool pdf;
  } cases[] = {
      {"image/jpeg", true, false}, {"image/png", true, false},  {"image/bmp", true, false},
      {"image/tiff", true, false}, {"image/gif", true, false},  {"image/jpg", false, false},
      {"IMAGE/PNG", false, false}, {"image/png ", false, false}, {"application/pdf", false, true},
      {"Application/PDF", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(PrintSystem::IsSupportedContentType(c.mime), c.image);
    EXPECT_EQ(PrintSystem::IsPDFContentType(c.mime), c.pdf);
  }
}

// The name is found anywhere and in any case, but "fax" in any case anywhere disqualifies it;
// "Tave x" shows that a space breaks the match.
TEST(PrintSystemStatics, TavexPrinter) {
  struct Case {
    const char* make_and_model;
    bool qualifies;
  } cases[] = {
      {"Tavex AiO 500", true},          {"TAVEX AIO 500", true},       {"Some tAvEx clone", true},
      {"Tavex AiO 500 Fax", false},     {"FAX Tavex", false},          {"Tavex AiO FaX", false},
      {"Acme Laser 9", false},          {"", false},                   {"Tave x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make_and_model);
    EXPECT_EQ(PrintSystem::IsTavexPrinter(c.make_and_model), c.qualifies);
  }
}

// OptionValue returns a stored value even when it is empty; the fallback is used only when the key
// is absent.
TEST(PrinterRecords, DefaultsAndOptionValue) {
  aio::PrinterBasicInfo info;
  EXPECT_EQ(info.printer_status, 1);
  EXPECT_FALSE(info.is_default);
  EXPECT_TRUE(info.options.empty());
  info.options["location"] = "";
  info.options["drivername"] = "Tavex AiO";
  EXPECT_EQ(info.OptionValue("location", "x"), "");
  EXPECT_EQ(info.OptionValue("drivername", "x"), "Tavex AiO");
  EXPECT_EQ(info.OptionValue("printerModel", "fallback"), "fallback");

  aio::PrintJobDetails details;
  details.status = 3;
  details.platform_status = 9;
  details.status_message = "done";
  details.Clear();
  EXPECT_EQ(details.status, 0);
  EXPECT_EQ(details.platform_status, 0);
  EXPECT_EQ(details.status_message, "");
}

// A tag counts when it equals the name or begins with the name and "="; case matters, and a longer
// name such as PaperSizeAutoX never counts.
TEST(JobItemTags, HasTag) {
  JobItem item;
  item.tags = {"", "PaperSizeAuto=a=b", "Other", "papersizeauto", "PaperSizeAutoX=1"};
  EXPECT_TRUE(item.HasTag("PaperSizeAuto"));  // name=value, value holding further "="
  EXPECT_TRUE(item.HasTag("Other"));
  EXPECT_FALSE(item.HasTag(""));  // even though an empty tag exists
  EXPECT_FALSE(item.HasTag("PaperSize"));
  item.tags = {"papersizeauto", "PaperSizeAutoX=1", "PaperSizeAutoX"};
  EXPECT_FALSE(item.HasTag("PaperSizeAuto"));
  item.tags = {"PaperSizeAuto"};
  EXPECT_TRUE(item.HasTag("PaperSizeAuto"));
}

// GetFirstItem and GetNextItem share one cursor; both return false on an empty list and once the
// end is passed.
TEST(JobItemTags, PrintJobInfoWalksItemsInOrder) {
  aio::PrintJobInfo info;
  JobItem item;
  EXPECT_FALSE(info.GetFirstItem(item));
  for (const char* title : {"a", "b", "c"}) {
    JobItem added;
    added.title = title;
    info.AddItem(added);
  }
  std::string seen;
  for (bool more = info.GetFirstItem(item); more; more = info.GetNextItem(item)) seen += item.title;
  EXPECT_EQ(seen, "abc");
  EXPECT_FALSE(info.GetNextItem(item));
  info.RemoveAll();
  EXPECT_FALSE(info.GetFirstItem(item));
}

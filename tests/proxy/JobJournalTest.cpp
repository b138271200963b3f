// The job journal on disk: what one run records, the next one reads; a damaged file never stops it.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/TempFolder.h"
#include "proxy/JobJournal.h"

using aio::JobJournal;
using aio::JournalEntry;
using test_support::FileMode;
using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

JournalEntry Spooled(const std::string& id, int print_job_id) {
  JournalEntry entry;
  entry.job_id = id;
  entry.printer_id = "printer-1";
  entry.state = JournalEntry::kSpooled;
  entry.print_job_id = print_job_id;
  entry.status = 2;
  return entry;
}

std::vector<std::filesystem::path> SetAside(const TempFolder& folder) {
  std::vector<std::filesystem::path> aside;
  for (const auto& item : std::filesystem::directory_iterator(folder.path())) {
    if (item.path().filename().string().find(".corrupt-") != std::string::npos) aside.push_back(item.path());
  }
  return aside;
}

}  // namespace

TEST(JobJournal, NextRunReadsWhatThisOneRecordedInAPrivateFile) {
  TempFolder folder("journal");
  const std::filesystem::path file = JobJournal::FileFor(folder.path() / "state", "proxy-1");
  {
    JobJournal journal(file, 10);
    EXPECT_TRUE(journal.Load());  // no file yet: empty
    EXPECT_EQ(0u, journal.Size());
    ASSERT_TRUE(journal.Put(Spooled("job-a", 7)));
    JournalEntry failed;
    failed.job_id = "job-b";
    failed.printer_id = "printer-2";
    failed.state = JournalEntry::kFailed;
    failed.status = 4;
    failed.reported = true;
    failed.watched = false;
    failed.spooling_since = 1700000000;
    ASSERT_TRUE(journal.Put(failed));
    ASSERT_TRUE(journal.Put(Spooled("job-c", 9)));
    ASSERT_TRUE(journal.Remove("job-c"));
  }
  EXPECT_EQ(0600u, FileMode(file));

  JobJournal next(file, 10);
  ASSERT_TRUE(next.Load());
  ASSERT_EQ(2u, next.Size());
  EXPECT_EQ(nullptr, next.Find("job-c"));
  const JournalEntry* a = next.Find("job-a");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(JournalEntry::kSpooled, a->state);
  EXPECT_EQ(7, a->print_job_id);
  EXPECT_FALSE(a->reported);
  EXPECT_TRUE(a->watched);
  EXPECT_EQ(0, a->spooling_since);
  EXPECT_EQ(1700000000, next.Find("job-b")->spooling_since);
  EXPECT_EQ(std::set<int>{7}, next.PrintJobIds());
  const std::vector<JournalEntry> second = next.EntriesOf("printer-2");
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(JournalEntry::kFailed, second[0].state);
  EXPECT_TRUE(second[0].reported);
  EXPECT_FALSE(second[0].watched);
}

TEST(JobJournal, DamagedFileIsKeptAsideAndTheJournalStartsEmpty) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"version\": 1, \"jobs\": ["},
      {"other version", "{\"version\": 99, \"jobs\": []}"},
      {"entry without id", "{\"version\": 1, \"jobs\": [{\"printer\": \"p\"}]}"},
      {"unknown state",
       "{\"version\": 1, \"jobs\": [{\"id\": \"j\", \"printer\": \"p\", \"state\": 7, \"print_job\": 1, "
       "\"status\": 2, \"reported\": false, \"watched\": true, \"sequence\": 1}]}"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TempFolder folder("journal");
    const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy");
    WriteFile(file, c.second);
    JobJournal journal(file, 10);
    EXPECT_FALSE(journal.Load());
    EXPECT_EQ(0u, journal.Size());
    const std::vector<std::filesystem::path> aside = SetAside(folder);
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(c.second, ReadFile(aside[0]));
    // It goes on working, and the next run reads the fresh file.
    ASSERT_TRUE(journal.Put(Spooled("job", 3)));
    JobJournal next(file, 10);
    EXPECT_TRUE(next.Load());
    EXPECT_NE(nullptr, next.Find("job"));
  }
}

TEST(JobJournal, FullJournalRefusesNewJobsAndForgetsNone) {
  TempFolder folder("journal");
  const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy");
  JobJournal journal(file, 3);
  for (const char* id : {"1", "2", "3"}) EXPECT_TRUE(journal.Put(Spooled(id, 1)));
  EXPECT_TRUE(journal.Full());
  EXPECT_TRUE(journal.Put(Spooled("1", 5)));  // a change of a known job is taken
  EXPECT_FALSE(journal.Put(Spooled("4", 1)));
  JobJournal next(file, 3);
  ASSERT_TRUE(next.Load());
  EXPECT_EQ(3u, next.Size());
  EXPECT_EQ(nullptr, next.Find("4"));
  for (const char* id : {"1", "2", "3"}) EXPECT_NE(nullptr, next.Find(id)) << id;
}

TEST(JobJournal, ProxyIdNeverLeavesTheFolder) {
  const std::filesystem::path folder = "/var/lib/somewhere";
  for (const char* id : {"../../etc/passwd", "a/b", "", "..", "ok-id_1"}) {
    SCOPED_TRACE(id);
    const std::filesystem::path file = JobJournal::FileFor(folder, id);
    EXPECT_EQ(folder, file.parent_path());
    EXPECT_EQ(std::string::npos, file.filename().string().find('/'));
    EXPECT_NE("..", file.filename().string());
  }
  EXPECT_EQ("jobs-ok-id_1.json", JobJournal::FileFor(folder, "ok-id_1").filename().string());
  EXPECT_EQ("jobs-a%2Fb.json", JobJournal::FileFor(folder, "a/b").filename().string());
}

TEST(JobJournal, ChangesThatNeedNoDiskWaitForTheNextWrite) {
  TempFolder folder("journal");
  const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy");
  JobJournal journal(file, 10);
  ASSERT_TRUE(journal.Put(Spooled("a", 1)));
  JournalEntry reported = Spooled("a", 1);
  reported.reported = true;
  journal.Put(reported, false);
  journal.Remove("missing", false);
  auto on_disk = [&file](const std::string& id) {
    JobJournal reader(file, 10);
    reader.Load();
    const JournalEntry* entry = reader.Find(id);
    return entry == nullptr ? std::string("none") : entry->reported ? "reported" : "pending";
  };
  EXPECT_EQ("pending", on_disk("a"));
  ASSERT_TRUE(journal.Put(Spooled("b", 2)));  // a durable write carries the earlier change along
  EXPECT_EQ("reported", on_disk("a"));
  journal.Remove("b", false);
  EXPECT_EQ("pending", on_disk("b"));
  ASSERT_TRUE(journal.Flush());
  EXPECT_EQ("none", on_disk("b"));
}

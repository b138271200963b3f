// The job journal on disk: what one run records, the next one reads; a damaged or foreign file never
// stops it, a kill never leaves it half written.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/FullDisk.h"
#include "base/LogCapture.h"
#include "base/TempFolder.h"
#include "proxy/JobJournal.h"
#include "support/Threads.h"

using aio::JobJournal;
using aio::JournalEntry;
using test_support::FileMode;
using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

// Builds a spooled entry on "printer-1" whose uuid is derived from print_job_id, so 7 gives
// "urn:uuid:0000-7". Round-trip checks compare against that pattern.
JournalEntry Spooled(const std::string& id, int print_job_id) {
  JournalEntry entry;
  entry.job_id = id;
  entry.printer_id = "printer-1";
  entry.state = JournalEntry::kSpooled;
  entry.print_job_id = print_job_id;
  entry.print_job_uuid = "urn:uuid:0000-" + std::to_string(print_job_id);
  entry.status = 2;
  return entry;
}

// Returns a set of plain file names, so checks of which files the journal leaves behind do not
// depend on directory order.
std::set<std::string> Names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// Sorting puts each set-aside main file before its "-wal" and "-shm" companions, because they
// share its name as a prefix and are longer. Tests rely on this by reading aside[0] as the main
// file.
std::vector<std::filesystem::path> SetAside(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> aside;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.path().filename().string().find(".corrupt-") != std::string::npos) aside.push_back(item.path());
  }
  std::sort(aside.begin(), aside.end());
  return aside;
}

// Runs SQL on a journal's database from outside, as a person or another program would.
void Sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed open ends the helper through the gtest assertion, so the statement is never run on a
  // null handle.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(SQLITE_OK, rc) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Opens a separate JobJournal on the same file, so the answer shows what is on disk rather than
// what the journal under test holds in memory. It returns "none", "reported" or "pending".
std::string OnDisk(const std::filesystem::path& file, const std::string& id) {
  JobJournal reader(file, 10);
  reader.Load();
  const JournalEntry* entry = reader.Find(id);
  return entry == nullptr ? std::string("none") : entry->reported ? "reported" : "pending";
}

// What the journal of the last release wrote: one line, version 1, a "jobs" array.
const char* const kLastReleaseJournal =
    "{\"jobs\":[{\"id\":\"job-a\",\"print_job\":7,\"printer\":\"printer-1\",\"reported\":false,"
    "\"sequence\":4,\"since\":1700000000,\"state\":3,\"status\":1,\"uuid\":\"urn:uuid:aa\",\"watched\":true},"
    "{\"id\":\"job-b\",\"print_job\":-1,\"printer\":\"printer-2\",\"reported\":true,\"sequence\":9,"
    "\"state\":2,\"status\":4,\"watched\":false}],\"version\":1}";

}  // namespace

TEST(JobJournal, NextRunReadsEveryFieldFromAPrivateDatabase) {
  TempFolder folder("journal");
  // The "state" subfolder does not exist yet. FileFor plus the first write must create it, and it
  // is later checked for mode 0700.
  const std::filesystem::path file = JobJournal::FileFor(folder.path() / "state", "proxy-1");
  JournalEntry created;
  created.job_id = "job-b";
  created.printer_id = "printer-2";
  created.state = JournalEntry::kWithoutDocument;  // the last state there is
  created.print_job_id = 12;
  created.print_job_uuid = "urn:uuid:7f3c2d4e-0000-4000-8000-000000000012";
  created.status = 4;
  created.reported = true;
  created.watched = false;
  {
    JobJournal journal(file, 10);
    // A missing file is not a failure: Load returns true and the journal starts empty.
    EXPECT_TRUE(journal.Load());  // no file yet: empty
    EXPECT_EQ(0u, journal.Size());
    ASSERT_TRUE(journal.Put(Spooled("job-a", 7)));
    ASSERT_TRUE(journal.Put(created));
    ASSERT_TRUE(journal.Put(Spooled("job-c", 9)));
    ASSERT_TRUE(journal.Remove("job-c"));
    // Private from the start, and so are the files SQLite keeps beside it while it is open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      // This check runs while the journal is still open, because the -wal and -shm files exist
      // only then.
      EXPECT_EQ(0600u, FileMode(file.string() + suffix)) << suffix;
    }
  }
  EXPECT_EQ("jobs-proxy-1.db", file.filename().string());
  EXPECT_EQ(0700u, FileMode(file.parent_path()));
  EXPECT_EQ(0600u, FileMode(file));

  JobJournal next(file, 10);
  ASSERT_TRUE(next.Load());
  ASSERT_EQ(2u, next.Size());
  EXPECT_EQ(nullptr, next.Find("job-c"));
  const JournalEntry* a = next.Find("job-a");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(JournalEntry::kSpooled, a->state);
  EXPECT_EQ(7, a->print_job_id);
  EXPECT_EQ("urn:uuid:0000-7", a->print_job_uuid);
  EXPECT_EQ("printer-1", a->printer_id);
  EXPECT_EQ(2, a->status);
  EXPECT_FALSE(a->reported);
  EXPECT_TRUE(a->watched);
  // Sequence numbers follow the order of Put, so job-a, put first, holds 1 and job-b holds 2.
  EXPECT_EQ(1u, a->sequence);
  // EntriesOf filters by printer_id, so only job-b comes back for "printer-2".
  const std::vector<JournalEntry> second = next.EntriesOf("printer-2");
  ASSERT_EQ(1u, second.size());
  const JournalEntry& b = second[0];
  EXPECT_EQ(JournalEntry::kWithoutDocument, b.state);
  EXPECT_EQ(12, b.print_job_id);
  EXPECT_EQ(created.print_job_uuid, b.print_job_uuid);
  EXPECT_EQ(4, b.status);
  EXPECT_TRUE(b.reported);
  EXPECT_FALSE(b.watched);
  EXPECT_EQ(2u, b.sequence);
  // A new entry comes after every one recorded before.
  ASSERT_TRUE(next.Put(Spooled("job-d", 3)));
  // Numbering resumes after the highest sequence the reloaded journal holds, which is 2 here, so
  // the next job gets 3.
  EXPECT_EQ(3u, next.Find("job-d")->sequence);
}

// A false second argument to Put or Remove changes memory only. The change reaches disk with the
// next durable Put or with Flush, and OnDisk shows the file lagging until then.
TEST(JobJournal, ChangesThatNeedNoDiskWaitForTheNextWrite) {
  TempFolder folder("journal");
  const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy");
  JobJournal journal(file, 10);
  ASSERT_TRUE(journal.Load());
  ASSERT_TRUE(journal.Put(Spooled("a", 1)));
  JournalEntry reported = Spooled("a", 1);
  reported.reported = true;
  journal.Put(reported, false);
  journal.Remove("missing", false);
  EXPECT_EQ("pending", OnDisk(file, "a"));
  ASSERT_TRUE(journal.Put(Spooled("b", 2)));  // a durable write carries the earlier change along
  EXPECT_EQ("reported", OnDisk(file, "a"));
  journal.Remove("b", false);
  EXPECT_EQ("pending", OnDisk(file, "b"));
  ASSERT_TRUE(journal.Flush());
  EXPECT_EQ("none", OnDisk(file, "b"));
}

TEST(JobJournal, FullJournalRefusesNewJobsAndKeepsEveryLiveOneAcrossARestart) {
  TempFolder folder("journal");
  const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy");
  {
    // The capacity given here is 3. Full holds once three entries exist, and only new ids are
    // refused from then on.
    JobJournal journal(file, 3);
    ASSERT_TRUE(journal.Load());
    for (const char* id : {"1", "2", "3"}) ASSERT_TRUE(journal.Put(Spooled(id, 1)));
    EXPECT_TRUE(journal.Full());
    // A refused Put leaves nothing behind in memory either, as the Find below shows.
    EXPECT_FALSE(journal.Put(Spooled("4", 1)));
    EXPECT_EQ(nullptr, journal.Find("4"));
    EXPECT_TRUE(journal.Put(Spooled("1", 5)));  // a job it holds still changes
    // A text longer than a row holds is refused too, rather than make the file unreadable.
    ASSERT_TRUE(journal.Remove("3"));
    // A slot is free after the removal, yet a 5000-character job id is still refused because of
    // its length alone.
    EXPECT_FALSE(journal.Put(Spooled(std::string(5000, 'x'), 1)));
    ASSERT_TRUE(journal.Put(Spooled("3", 1)));
  }
  JobJournal next(file, 3);
  ASSERT_TRUE(next.Load());
  EXPECT_EQ(3u, next.Size());
  for (const char* id : {"1", "2", "3"}) EXPECT_NE(nullptr, next.Find(id)) << id;
  EXPECT_EQ(5, next.Find("1")->print_job_id);
  // The rows read by Load count against the capacity, so a reloaded journal is full again until
  // one is removed.
  EXPECT_FALSE(next.Put(Spooled("5", 1)));
  ASSERT_TRUE(next.Remove("2"));
  EXPECT_TRUE(next.Put(Spooled("5", 1)));
}

// FileFor escapes the id so the file always stays directly in the folder. The bottom three checks
// show the form: "/" becomes %2F and "." becomes %2E, so ".." can never be a file name.
TEST(JobJournal, ProxyIdNeverLeavesTheFolder) {
  const std::filesystem::path folder = "/var/lib/somewhere";
  for (const char* id : {"../../etc/passwd", "a/b", "", "..", "ok-id_1"}) {
    SCOPED_TRACE(id);
    const std::filesystem::path file = JobJournal::FileFor(folder, id);
    EXPECT_EQ(folder, file.parent_path());
    EXPECT_EQ(std::string::npos, file.filename().string().find('/'));
    EXPECT_NE("..", file.filename().string());
  }
  EXPECT_EQ("jobs-ok-id_1.db", JobJournal::FileFor(folder, "ok-id_1").filename().string());
  EXPECT_EQ("jobs-a%2Fb.db", JobJournal::FileFor(folder, "a/b").filename().string());
  EXPECT_EQ("jobs-a%2Eb.db", JobJournal::FileFor(folder, "a.b").filename().string());
}

TEST(JobJournal, DamagedDatabaseIsKeptAsideAndTheJournalStartsEmpty) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  // Each case damages a valid journal in a different way. In every case Load must move the whole
  // file aside, log the move and leave a working, empty journal.
  const std::vector<Case> cases = {
      {"not SQLite", [](const std::filesystem::path& file) { WriteFile(file, "{\"version\": 1, \"jobs\": []}"); }},
      {"corrupt pages",
       [](const std::filesystem::path& file) {
         std::string bytes = ReadFile(file);
         ASSERT_GE(bytes.size(), 2048u);
         for (size_t i = 1024; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);  // all but the schema
         WriteFile(file, bytes);
       }},
      {"another schema", [](const std::filesystem::path& file) { Sql(file, "CREATE TABLE extra(x)"); }},
      {"another version", [](const std::filesystem::path& file) { Sql(file, "PRAGMA user_version=7"); }},
      {"unknown state", [](const std::filesystem::path& file) { Sql(file, "UPDATE jobs SET state=7"); }},
      {"text beyond the bound",
       [](const std::filesystem::path& file) {
         // SQLite's printf with a precision on %c repeats the character, which gives a uuid of
         // 5000 'u' characters. Put would refuse that length.
         Sql(file, "UPDATE jobs SET print_job_uuid=printf('%.*c', 5000, 'u') WHERE job_id='old'");
       }},
      {"a value of the wrong type",
       [](const std::filesystem::path& file) {
         // The table is made non-STRICT just long enough to store the text 'done' in status, then
         // STRICT is restored. This leaves a row that the declared column types forbid, which Load
         // must catch on its own.
         Sql(file, "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql=replace(sql, ' STRICT,', '') "
                   "WHERE name='jobs'; PRAGMA writable_schema=OFF");
         Sql(file, "UPDATE jobs SET status='done'");
         Sql(file, "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql=replace(sql, ') WITHOUT', ') STRICT, "
                   "WITHOUT') WHERE name='jobs'; PRAGMA writable_schema=OFF");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder("journal");
    const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy");
    {
      JobJournal journal(file, 100);
      ASSERT_TRUE(journal.Load());
      // Forty-one rows make the file at least 2048 bytes long, which the corrupt-pages case
      // asserts before it overwrites from offset 1024.
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(journal.Put(Spooled("job-" + std::to_string(i), i + 1)));
      ASSERT_TRUE(journal.Put(Spooled("old", 1)));
    }
    c.damage(file);
    // The bytes are read after the damage, so the file set aside can be compared against exactly
    // what Load found.
    const std::string damaged = ReadFile(file);

    test_support::LogCapture log(base::error);
    JobJournal journal(file, 10);
    // Load reports the damage through false, yet the journal stays usable. The lines below check
    // that it then starts with no entries.
    EXPECT_FALSE(journal.Load());
    EXPECT_EQ(0u, journal.Size());
    EXPECT_NE(std::string::npos, log.Text().find("cannot be read; it was moved to")) << log.Text();
    // The file with what SQLite kept beside it.
    std::vector<std::filesystem::path> aside = SetAside(folder.path());
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(damaged, ReadFile(aside[0]));
    for (size_t i = 1; i < aside.size(); ++i) {
      EXPECT_TRUE(aside[i] == aside[0].string() + "-wal" || aside[i] == aside[0].string() + "-shm") << aside[i];
    }
    // It goes on working, and the next run reads the fresh file.
    ASSERT_TRUE(journal.Put(Spooled("job", 3)));
    JobJournal next(file, 10);
    EXPECT_TRUE(next.Load());
    EXPECT_NE(nullptr, next.Find("job"));
    EXPECT_EQ(1u, next.Size());
  }
}

// Load imports the JSON file once into the database. It deletes the file and its writer's leftover
// temporary file, and leaves the ".corrupt-" file in place.
TEST(JobJournal, TakesOverTheJsonJournalOfTheLastReleaseOnce) {
  TempFolder folder("journal");
  const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy-1");
  const std::filesystem::path json = folder.path() / "jobs-proxy-1.json";
  WriteFile(json, kLastReleaseJournal);
  // Its writer's temporary file that a kill left behind goes too; a file set aside stays.
  WriteFile(folder.path() / "jobs-proxy-1.json.a1B2c3", "{\"version\": 1, \"jo");
  WriteFile(folder.path() / "jobs-proxy-1.json.corrupt-1700000000", "kept for a person");
  {
    JobJournal journal(file, 10);
    EXPECT_TRUE(journal.Load());
    EXPECT_EQ((std::set<std::string>{"jobs-proxy-1.db", "jobs-proxy-1.db-wal", "jobs-proxy-1.db-shm",
                                     "jobs-proxy-1.json.corrupt-1700000000"}),
              Names(folder.path()));
    EXPECT_EQ(2u, journal.Size());
    ASSERT_TRUE(journal.Put(Spooled("job-c", 3)));
    // The JSON file's highest sequence is 9 (job-b), so the first new entry gets 10.
    EXPECT_EQ(10u, journal.Find("job-c")->sequence);  // after the file's own
  }
  JobJournal next(file, 10);
  ASSERT_TRUE(next.Load());
  ASSERT_EQ(3u, next.Size());
  const JournalEntry* a = next.Find("job-a");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("printer-1", a->printer_id);
  EXPECT_EQ(JournalEntry::kCreated, a->state);
  EXPECT_EQ(7, a->print_job_id);
  EXPECT_EQ("urn:uuid:aa", a->print_job_uuid);
  EXPECT_EQ(1, a->status);
  EXPECT_FALSE(a->reported);
  EXPECT_TRUE(a->watched);
  EXPECT_EQ(4u, a->sequence);
  const JournalEntry* b = next.Find("job-b");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(JournalEntry::kFailed, b->state);
  // A print_job of -1 is kept as it is, and a missing uuid is read as an empty string.
  EXPECT_EQ(-1, b->print_job_id);
  EXPECT_EQ("", b->print_job_uuid);
  EXPECT_TRUE(b->reported);
  EXPECT_FALSE(b->watched);

  // A file whose removal did not happen is not read a second time: what ended since stays ended.
  ASSERT_TRUE(next.Remove("job-a"));
  // Once the database exists, a JSON file that appears again is deleted unread. This is why job-a,
  // removed after the import, stays gone and the size remains 2 (job-b and job-c).
  WriteFile(json, kLastReleaseJournal);
  JobJournal third(file, 10);
  EXPECT_TRUE(third.Load());
  EXPECT_EQ(nullptr, third.Find("job-a"));
  EXPECT_EQ(2u, third.Size());
  EXPECT_FALSE(std::filesystem::exists(json));
}

// Each case is one way the JSON file cannot be imported, including a zero-length file. The start
// still succeeds with an empty journal, and the file is renamed with its content unchanged.
TEST(JobJournal, DamagedJsonJournalIsKeptAsideAndDoesNotStopTheStart) {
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
    const std::filesystem::path json = folder.path() / "jobs-proxy.json";
    WriteFile(json, c.second);
    JobJournal journal(file, 10);
    EXPECT_FALSE(journal.Load());
    EXPECT_EQ(0u, journal.Size());
    const std::vector<std::filesystem::path> aside = SetAside(folder.path());
    ASSERT_EQ(1u, aside.size());
    // The name begins with the original file name plus ".corrupt-", which is 24 characters.
    // Whatever follows is not checked.
    EXPECT_EQ("jobs-proxy.json.corrupt-", aside[0].filename().string().substr(0, 24));
    EXPECT_EQ(c.second, ReadFile(aside[0]));
    ASSERT_TRUE(journal.Put(Spooled("job", 3)));
    JobJournal next(file, 10);
    EXPECT_TRUE(next.Load());
    EXPECT_NE(nullptr, next.Find("job"));
  }
}

// A symbolic link in the place of the database or either companion makes Load fail with a logged
// message. Put refuses, the link's target and the link stay untouched, and nothing is set aside.
TEST(JobJournal, SymbolicLinkIsNeverFollowed) {
  for (const char* linked : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(std::string("link at the journal") + linked);
    TempFolder folder("journal");
    const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy");
    const std::filesystem::path target = folder.path() / "elsewhere";
    WriteFile(target, "not the journal's");
    std::filesystem::create_symlink(target, file.string() + linked);
    test_support::LogCapture log(base::error);
    JobJournal journal(file, 10);
    EXPECT_FALSE(journal.Load());
    EXPECT_NE(std::string::npos, log.Text().find("symbolic link")) << log.Text();
    EXPECT_FALSE(journal.Put(Spooled("job", 1)));  // not recorded: the job waits at the cloud
    EXPECT_EQ("not the journal's", ReadFile(target));
    EXPECT_TRUE(std::filesystem::is_symlink(file.string() + linked));
    EXPECT_TRUE(SetAside(folder.path()).empty());
  }
}

TEST(JobJournal, ChangeThatCannotBeWrittenIsWrittenWithTheNextThatCan) {
  test_support::FullDisk disk;
  // The test is skipped when the full-disk environment cannot be set up on this machine.
  if (!disk.Problem().empty()) GTEST_SKIP() << disk.Problem();
  const std::filesystem::path file = JobJournal::FileFor(disk.path(), "proxy");
  {
    JobJournal journal(file, 10);
    EXPECT_FALSE(journal.Load());
    // A write that fails for lack of space returns false but keeps the entry in memory. The next
    // durable Put after space is freed writes both a and b.
    EXPECT_FALSE(journal.Put(Spooled("a", 1)));
    EXPECT_NE(nullptr, journal.Find("a"));  // kept in memory all the same
    EXPECT_TRUE(SetAside(disk.path()).empty());  // a full disk is no damage
    disk.Free();
    ASSERT_TRUE(journal.Put(Spooled("b", 2)));
  }
  JobJournal next(file, 10);
  ASSERT_TRUE(next.Load());
  EXPECT_NE(nullptr, next.Find("a"));
  EXPECT_NE(nullptr, next.Find("b"));
}

// A child process writes durable changes in a loop and is killed at a random point of its work; each
// time the journal loads whole, holds every change confirmed before the kill, and nothing else is left.
TEST(JobJournal, KillDuringAWriteLeavesALoadableJournalAndNoStrayFile) {
  TempFolder folder("journal");
  const std::filesystem::path file = JobJournal::FileFor(folder.path(), "proxy");
  // The child removes job i-10 after it records job i. A kill between the two steps leaves 11
  // rows, so either 10 or 11 rows are valid.
  const int kWindow = 10;  // the child keeps the last kWindow jobs
  // The newest job found on disk after the previous round, or -1 before the first round. Each
  // round continues numbering after it.
  int confirmed = -1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const int first = confirmed + 1;
    // The child runs journal code after fork, so fork happens only while this process has a single
    // thread.
    ASSERT_EQ(1, testsupport::ThreadsOfThisProcess());  // the child runs our code
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that failed before its kill
      ::close(ready[0]);
      JobJournal journal(file, 1000);
      journal.Load();
      // The one left over by a kill between a job's record and the removal of the oldest.
      if (first > kWindow) journal.Remove("job-" + std::to_string(first - kWindow - 1));
      for (int i = first;; ++i) {
        JournalEntry entry = Spooled("job-" + std::to_string(i), i + 1);
        entry.printer_id = "printer-" + std::to_string(i % 3);
        // Exit codes 2 to 4 mark where the child gave up. Any exit instead of the kill fails the
        // WIFSIGNALED check below.
        if (!journal.Put(entry)) ::_exit(2);
        if (i >= kWindow && !journal.Remove("job-" + std::to_string(i - kWindow))) ::_exit(3);
        // Tells the parent how far the disk holds, every job after the first 50 of this round.
        if (i - first >= 50 && ::write(ready[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(ready[1]);
    int last = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof last), ::read(ready[0], &last, sizeof last));
    // Later rounds let the child run further before the kill: round 0 kills after the first
    // report, round 3 after 111 more. The pipe's buffering makes the exact stopping point vary.
    for (int skip = 0; skip < round * 37; ++skip) ::read(ready[0], &last, sizeof last);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    ::close(ready[0]);

    JobJournal journal(file, 1000);
    ASSERT_TRUE(journal.Load());
    // Every row whole, and one unbroken run of jobs that reaches at least the last one confirmed.
    std::set<int> held;
    for (const char* printer : {"printer-0", "printer-1", "printer-2"}) {
      for (const JournalEntry& entry : journal.EntriesOf(printer)) {
        // substr(4) skips the "job-" prefix.
        const int i = std::stoi(entry.job_id.substr(4));
        held.insert(i);
        EXPECT_EQ(i + 1, entry.print_job_id);
        EXPECT_EQ("urn:uuid:0000-" + std::to_string(i + 1), entry.print_job_uuid);
        EXPECT_EQ("printer-" + std::to_string(i % 3), entry.printer_id);
      }
    }
    ASSERT_EQ(journal.Size(), held.size());
    ASSERT_TRUE(held.size() == static_cast<size_t>(kWindow) || held.size() == static_cast<size_t>(kWindow) + 1)
        << held.size();
    const int newest = *held.rbegin();
    EXPECT_GE(newest, last);
    // The jobs held form one run with no gap: newest minus oldest plus one equals the count.
    EXPECT_EQ(newest - *held.begin() + 1, static_cast<int>(held.size())) << ::testing::PrintToString(held);
    confirmed = newest;
    const std::set<std::string> files = Names(folder.path());
    // Only the database and its companions may exist after a kill, so no half-written temporary
    // file is left behind.
    for (const std::string& name : files) {
      EXPECT_TRUE(name == "jobs-proxy.db" || name == "jobs-proxy.db-wal" || name == "jobs-proxy.db-shm") << name;
    }
  }
  // Each round's journal closes at the end of its loop body. After the last round only the main
  // database remains, because closing removes the -wal and -shm files.
  EXPECT_EQ((std::set<std::string>{"jobs-proxy.db"}), Names(folder.path()));
}

// The journal's files are removed or replaced while it runs, then the process is killed before
// anything else is written: the next run loads every live job, and no job that had ended comes back
// from an older copy.
TEST(JobJournal, FilesRemovedOrReplacedWhileRunningLoseNothingAndBringNothingBack) {
  using Path = std::filesystem::path;
  struct Case {
    const char* meddling;
    std::function<void(JobJournal&, const Path&)> meddle;
    std::set<std::string> live;
  };
  // An empty suffix names the main database file itself.
  const auto remove = [](const Path& file, std::initializer_list<const char*> suffixes) {
    for (const char* suffix : suffixes) std::filesystem::remove(file.string() + suffix);
  };
  const Case cases[] = {
      {"its -wal removed, then a change",
       [&](JobJournal& journal, const Path& file) {
         remove(file, {"-wal"});
         journal.Put(Spooled("c", 3));
       },
       {"a", "b", "c"}},
      {"all its files removed, then a look",
       [&](JobJournal& journal, const Path& file) {
         // After every file is removed, CheckFiles must bring the disk back in line with memory,
         // which holds a and b.
         remove(file, {"", "-wal", "-shm"});
         journal.CheckFiles();
       },
       {"a", "b"}},
      {"an older copy put in its place, then a change",
       [](JobJournal& journal, const Path& file) {
         // The older copy still holds "ended". The Put that follows must not let that row come
         // back into memory or onto disk.
         std::filesystem::rename(file.parent_path() / "older.db", file);
         journal.Put(Spooled("c", 3));
       },
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meddling);
    TempFolder folder("journal");
    const Path file = JobJournal::FileFor(folder.path(), "proxy");
    {
      // The copy holds a job that ends before the copy is put back.
      JobJournal older(folder.path() / "older.db", 10);
      older.Load();
      older.Put(Spooled("ended", 9));
      older.Put(Spooled("a", 1));
    }
    ASSERT_EQ(1, testsupport::ThreadsOfThisProcess());  // the child runs our code
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      JobJournal journal(file, 10);
      journal.Load();
      for (const JournalEntry& entry : {Spooled("a", 1), Spooled("b", 2), Spooled("ended", 9)}) journal.Put(entry);
      // "ended" is recorded and then removed durably before the meddling. A later load that finds
      // it means an older copy leaked back in.
      journal.Remove("ended");
      c.meddle(journal, file);
      ::_exit(journal.Find("ended") == nullptr ? 0 : 5);  // killed: nothing more is written
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // Exit 0 means "ended" was absent from the child's memory after the meddling. Any other status
    // fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the ended job came back: " << status;
    JobJournal next(file, 10);
    ASSERT_TRUE(next.Load());
    std::set<std::string> live;
    for (const JournalEntry& entry : next.Entries()) live.insert(entry.job_id);
    EXPECT_EQ(c.live, live);
  }
}

/*
 * Exercises base::Logger end to end: start it on a scratch folder, write through SKY_LOG, shut it
 * down, then read the files it left in the folder's log subfolder. The LoggerFile fixture owns the
 * scratch folder and calls Shutdown in TearDown. The logger is reached only through static calls,
 * so a test that fails midway would otherwise leave it running into the next test. The tests cover
 * level filtering and line format, trace-scope indentation, size rotation, concurrent writers,
 * refusal of files and folders it does not own, UTF-8 safety, removal of old files past a bound,
 * and a full disk.
 */
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/LogCapture.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "base/StringUtility.h"
#include "base/FullDisk.h"
#include "base/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Whole-string match with a POSIX extended regular expression.
bool Matches(const std::string& text, const std::string& pattern) {
  regex_t re;
  // Anchoring with ^ and $ makes regexec match the whole string, and REG_NOSUB skips captures
  // since only yes or no is needed. A pattern that fails to compile counts as no match, so it
  // shows up as a failed expectation.
  if (::regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool matched = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return matched;
}

// Values inside the enum print their lowercase names. 7 and -1 lie outside it and print as plain
// numbers, which is how a line shows an out-of-range level.
TEST(SeverityLevel, PrintsNamesAndFallsBackToNumbers) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{0, "trace"}, {1, "debug"}, {2, "info"}, {3, "warning"},
               {4, "error"}, {5, "critical"}, {7, "7"}, {-1, "-1"}};
  for (const auto& c : cases) {
    std::ostringstream out;
    out << static_cast<base::severity_level>(c.value);
    EXPECT_EQ(out.str(), c.text) << c.value;
  }
}

class LoggerFile : public ::testing::Test {
 protected:
  // Runs even after an ASSERT has failed, so the next test always starts with a stopped logger.
  void TearDown() override { base::Logger::Shutdown(); }

  // Every entry of the log subfolder, sorted by path. The names carry a date and a zero-padded
  // counter, so sorting puts the log files in the order they were started. Uppercase sorts before
  // lowercase, so notes.txt lands after them.
  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(m_folder / "log")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  static std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Concatenates the lines of all files in that sorted order, so later files contribute later
  // lines.
  std::vector<std::string> AllLines() const {
    std::vector<std::string> lines;
    for (const fs::path& file : LogFiles()) {
      for (const std::string& line : Lines(file)) lines.push_back(line);
    }
    return lines;
  }

  // m_folder is declared after m_scratch, so it is initialized from an already created folder.
  test_support::TempFolder m_scratch{"skylog"};
  const fs::path m_folder = m_scratch.path();
};

TEST_F(LoggerFile, WritesFormattedLinesAtOrAboveTheLevel) {
  // At level error, debug, info and warning are dropped. Severity 7 lies above critical and is
  // kept, so the filter compares levels as numbers.
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::error));
  SKY_LOG(debug) << "dropped debug";
  SKY_LOG(info) << "dropped info";
  SKY_LOG(warning) << "dropped warning";
  SKY_LOG(error) << "kept error";
  SKY_LOG(critical) << "kept critical";
  BOOST_LOG_SEV(base::Logger::severity_log, static_cast<base::severity_level>(7)) << "kept seven";
  base::Logger::Shutdown();

  const std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  // The name is a fixed prefix, an eight-digit date and a three-digit counter that starts at 000.
  EXPECT_TRUE(Matches(files[0].filename().string(), R"(TavexSkyrelay_[0-9]{8}_000\.log)"))
      << files[0];
  // Mask 0137 covers owner execute, group write and execute, and all bits for others, so the file
  // may be at most 0640.
  EXPECT_EQ(test_support::FileMode(files[0]) & 0137, 0u) << std::oct << test_support::FileMode(files[0]);

  const std::vector<std::string> lines = Lines(files[0]);
  const char* const expected[][2] = {
      {"error", "kept error"}, {"critical", "kept critical"}, {"7", "kept seven"}};
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line is the level, a bracketed timestamp with a month abbreviation and microseconds,
    // then " : " and the message.
    const std::string format =
        std::string(expected[i][0]) +
        R"( \[[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} )"
        R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\] : )" + expected[i][1];
    EXPECT_TRUE(Matches(lines[i], format)) << lines[i];
  }
}

TEST_F(LoggerFile, TraceScopesIndentNestedCalls) {
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::trace));
  {
    // A line of -1 and an empty file name add no location suffix, as the expected Outer lines
    // show.
    base::LogTraceFunction outer("Outer", -1, "");
    {
      base::LogTraceFunction inner("Inner", 12, "x.cpp");
    }
  }
  base::Logger::Shutdown();

  std::vector<std::string> messages;
  for (const std::string& line : AllLines()) {
    // rfind at position 0 tests for a prefix: every line here must be a trace line.
    ASSERT_EQ(line.rfind("trace [", 0), 0u) << line;
    // The message starts four characters past "] : ", so any indentation stays part of it.
    messages.push_back(line.substr(line.find("] : ") + 4));
  }
  const std::vector<std::string> expected = {
      "Enter function : Outer",
      "  Enter function : Inner at line: 12 in file: x.cpp",
      "  Exit function : Inner at line: 12 in file: x.cpp",
      "Exit function : Outer",
  };
  EXPECT_EQ(messages, expected);
  // The nesting count returns to 0 once both scopes have closed.
  EXPECT_EQ(base::LogTraceFunction::m_depth.load(), 0);
}

TEST_F(LoggerFile, RotatesBySizeAndAppendsAcrossStarts) {
  // Each line is about 84 bytes (4 + 1 + 29 + 3 + 6 + 40 plus the newline), so only three fit
  // under 300 bytes and ten lines need several files.
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::info, 300));
  for (int i = 0; i < 10; ++i) SKY_LOG(info) << "line " << i << std::string(40, '.');
  base::Logger::Shutdown();

  std::vector<fs::path> files = LogFiles();
  ASSERT_GE(files.size(), 3u);
  ASSERT_LE(files.size(), 10u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Building the suffix as "_00" plus i only holds for i below 10, which the ASSERT_LE above
    // ensures.
    const std::string suffix = "_00" + std::to_string(i) + ".log";
    EXPECT_NE(files[i].filename().string().find(suffix), std::string::npos) << files[i];
    // No file passes the bound, so a file is rotated before a line would push it over.
    EXPECT_LE(fs::file_size(files[i]), 300u);
  }
  EXPECT_EQ(AllLines().size(), 10u);

  // A second start continues the day's first file instead of truncating it.
  const std::size_t first_lines = Lines(files[0]).size();
  // A second start on the same day must append to files[0], so its line count grows by exactly
  // one.
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::info));
  SKY_LOG(info) << "again";
  base::Logger::Shutdown();
  const std::vector<std::string> first = Lines(files[0]);
  ASSERT_EQ(first.size(), first_lines + 1);
  EXPECT_NE(first.back().find("again"), std::string::npos);
}

TEST_F(LoggerFile, LinesFromManyThreadsStayWhole) {
  // Four threads each write 100 info lines, each inside a trace scope, so 300 lines per thread
  // interleave in the files.
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::trace, 4096, 1000));  // keeps every file
  const int kThreads = 4;
  const int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        base::LogTraceFunction scope("Worker", -1, "");
        // The filler letter marks the thread: thread t repeats 'a' + t thirty times, so a torn
        // line breaks the run or mixes letters.
        SKY_LOG(info) << "thread " << t << " line " << i << " " << std::string(30, 'a' + t);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  base::Logger::Shutdown();

  int messages = 0;
  int scopes = 0;
  for (const std::string& line : AllLines()) {
    // Every line must match one of two whole-line shapes. Two lines fused together or one line
    // split fails both and counts as torn.
    if (Matches(line, R"(info \[[^]]+\] : thread [0-9] line [0-9]+ (a{30}|b{30}|c{30}|d{30}))")) {
      ++messages;
    } else if (Matches(line, R"(trace \[[^]]+\] : ( *)(Enter|Exit) function : Worker)")) {
      ++scopes;
    } else {
      ADD_FAILURE() << "torn line: " << line;
    }
  }
  EXPECT_EQ(messages, kThreads * kLines);
  // Each scope writes an enter line and an exit line, hence twice the message count.
  EXPECT_EQ(scopes, 2 * kThreads * kLines);
  // m_depth is a single atomic read through the class, so all threads share it. It returns to 0
  // only if every enter was matched by its exit.
  EXPECT_EQ(base::LogTraceFunction::m_depth.load(), 0);
}

TEST_F(LoggerFile, FailureIsReportedAndNeverThrows) {
  const fs::path file = m_folder / "plain-file";
  std::ofstream(file) << "x";
  // A regular file where a folder is expected makes Initialize return false. Logging afterwards
  // must simply drop the line.
  EXPECT_FALSE(base::Logger::Initialize(file.string(), base::trace));
  EXPECT_NO_THROW(SKY_LOG(error) << "nowhere to go");

  // The log folder turns into a file after a successful start: lines are lost, calls do not throw.
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::trace));
  fs::remove_all(m_folder / "log");
  // With the log folder replaced by a plain file after a successful start, the logger's later
  // writes and file opens have nowhere to go.
  std::ofstream(m_folder / "log") << "x";
  EXPECT_NO_THROW(SKY_LOG(error) << "cannot be written");
  // The temporary scope is built and destroyed in one statement, so both its enter and its exit
  // line must fail quietly.
  EXPECT_NO_THROW(base::LogTraceFunction("Scope", -1, ""));
}

// No log file is one that someone else may have made or may read: a link in its place is never
// followed (its target keeps its text and mode), a file with a second name or of another user is
// refused, and so is a log folder that others may write, sticky or not. Each refusal names the
// folder or the file and says why.
TEST_F(LoggerFile, NeverWritesIntoAFileOrFolderOfOthers) {
  const fs::path log = m_folder / "log";
  const fs::path target = m_folder / "target";
  std::ofstream(target) << "root's file\n";
  // The target stands in for a file of someone else. Its text and its mode 0644 must survive
  // unchanged.
  fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
  fs::create_directories(log);
  std::string why;
  // The link sits exactly where today's first log file would go, so Initialize meets it at once.
  fs::create_symlink(target, log / test_support::TodaysFirstLogFile());
  // This overload of Initialize fills why with the reason when it refuses.
  EXPECT_FALSE(base::Logger::Initialize(m_folder.string(), base::trace, &why));
  EXPECT_EQ(why, "the log file \"" + (log / test_support::TodaysFirstLogFile()).string() +
                     "\" cannot be opened: it is a symbolic link, which is never followed");
  EXPECT_NO_THROW(SKY_LOG(error) << "not through the link");
  // Unchanged text and mode show the target was never opened for writing through the link or had
  // its mode changed.
  EXPECT_EQ("root's file\n", test_support::ReadFile(target));
  EXPECT_EQ(0644u, test_support::FileMode(target) & 0777);
  fs::remove(log / test_support::TodaysFirstLogFile());

  // A hard link gives the target a second name; the refusal reports the link count of 2.
  fs::create_hard_link(target, log / test_support::TodaysFirstLogFile());
  EXPECT_FALSE(base::Logger::Initialize(m_folder.string(), base::trace, &why));
  EXPECT_NE(why.find("has 2 names (hard links)"), std::string::npos) << why;
  fs::remove(log / test_support::TodaysFirstLogFile());

  // Only root can hand a file to another owner, so this case runs only as root; 65534 is just a
  // uid other than root's.
  if (::geteuid() == 0) {
    std::ofstream(log / test_support::TodaysFirstLogFile()) << "";
    ASSERT_EQ(::chown((log / test_support::TodaysFirstLogFile()).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(base::Logger::Initialize(m_folder.string(), base::trace, &why));
    EXPECT_NE(why.find("belongs to another user (uid 65534)"), std::string::npos) << why;
    fs::remove(log / test_support::TodaysFirstLogFile());
  }

  // 0777 and 01777 let others write, the second with the sticky bit; 0770 lets the group write.
  // All three are refused with the same message.
  for (const fs::perms mode : {fs::perms(0777), fs::perms(01777), fs::perms(0770)}) {
    fs::permissions(log, mode, fs::perm_options::replace);
    EXPECT_FALSE(base::Logger::Initialize(m_folder.string(), base::trace, &why));
    EXPECT_EQ(why, "the log folder \"" + log.string() + "\" can be written by other users");
  }
  fs::permissions(log, fs::perms(0700), fs::perm_options::replace);
  // With mode 0700 the folder is the owner's alone, so the start succeeds and the new file gets
  // mode 0640.
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::trace, &why)) << why;
  SKY_LOG(error) << "now ours";
  base::Logger::Shutdown();
  ASSERT_EQ(AllLines().size(), 1u);
  EXPECT_EQ(test_support::FileMode(log / test_support::TodaysFirstLogFile()) & 0777, 0640u);
}

// Lines stay lines of valid UTF-8 whatever a message holds: bytes that are not UTF-8 and C1
// controls are escaped, in text passed through LogText and in text that was not.
TEST_F(LoggerFile, EveryLineIsOneLineOfValidUtf8) {
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::trace));
  // The message mixes bytes that are not UTF-8, C1 controls, an escape byte and a newline.
  const std::string ticket = "{\"job-name\":\"EVIL\xff\xfe\xc0\xaf\xc2\x85\xc2\x9b[31m\x1b\nSECOND\"}";
  SKY_LOG(info) << "ticket: " << base::LogText(ticket);
  // Streamed raw, without LogText, the same bytes must still come out escaped, so the logger
  // escapes the whole line itself.
  SKY_LOG(info) << "raw: " << ticket;
  base::Logger::Shutdown();
  const std::string text = test_support::ReadFile(LogFiles().at(0));
  // Exactly two newlines, one per message; the embedded newline produced none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Walks the file one UTF-8 sequence at a time. A length of 0 marks an invalid sequence, and any
  // decoded control other than newline fails the test.
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = 0;
    const std::size_t length = base::Utf8SequenceAt(text, i, code);
    ASSERT_NE(length, 0u) << "not UTF-8 at byte " << i << ": " << text;
    EXPECT_TRUE(code == '\n' || !base::IsControlCode(code)) << "control " << code << " at byte " << i;
    i += length;
  }
  const std::string escaped = "EVIL\\xff\\xfe\\xc0\\xaf\\u0085\\u009b[31m\\x1b\\nSECOND";
  EXPECT_NE(text.find("ticket: {\"job-name\":\"" + escaped), std::string::npos) << text;
  EXPECT_NE(text.find("raw: {\"job-name\":\"" + escaped), std::string::npos) << text;
}

// Starting a file removes the oldest files past the bound, by age, so that the log never fills the
// disk; other files in the folder are left alone.
TEST_F(LoggerFile, StartingAFileRemovesTheOldestPastTheBound) {
  const fs::path log = m_folder / "log";
  fs::create_directories(log);
  const std::vector<std::string> old = {"TavexSkyrelay_20200101_000.log", "TavexSkyrelay_20200102_000.log",
                                        "TavexSkyrelay_20200102_001.log"};
  for (std::size_t i = 0; i < old.size(); ++i) {
    std::ofstream(log / old[i]) << "old " << i << "\n";
    // The write times are 100, 99 and 98 hours ago, so old[0] is the oldest.
    fs::last_write_time(log / old[i], fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  // Not a log file by its name, so removal must leave it alone.
  std::ofstream(log / "notes.txt") << "someone's notes\n";

  // With a bound of 3 files, starting today's file makes four, so the oldest is removed at once.
  ASSERT_TRUE(base::Logger::Initialize(m_folder.string(), base::info, 300, 3));
  SKY_LOG(info) << "first";
  // Checked before Shutdown, so the removal happens when a file is started.
  EXPECT_FALSE(fs::exists(log / old[0]));
  EXPECT_TRUE(fs::exists(log / old[1]));
  EXPECT_TRUE(fs::exists(log / old[2]));
  // Thirty lines of about 84 bytes rotate through several new files. Each start removes the
  // oldest, until all old files are gone and three of today's remain.
  for (int i = 0; i < 30; ++i) SKY_LOG(info) << "line " << i << std::string(40, '.');
  base::Logger::Shutdown();

  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 4u);  // three log files and the notes
  EXPECT_EQ(files.back().filename(), "notes.txt");
  for (const std::string& name : old) EXPECT_FALSE(fs::exists(log / name)) << name;
  const std::vector<std::string> lines = AllLines();
  ASSERT_FALSE(lines.empty());
  // notes.txt sorts last, so its one line ends the list and the newest log line comes just before
  // it.
  EXPECT_NE(lines[lines.size() - 2].find("line 29"), std::string::npos) << lines[lines.size() - 2];
}

// A full disk loses lines, never the process: logging goes on without throwing, and lines reach the
// file again once there is room.
TEST_F(LoggerFile, FullDiskLosesLinesNotTheProcess) {
  // A small filesystem holding only log/.keep, so the log folder exists. Problem is non-empty when
  // the filesystem cannot be made, and the test is then skipped.
  test_support::FullDisk disk({{"log/.keep", std::string()}});
  if (!disk.Problem().empty()) GTEST_SKIP() << disk.Problem();
  ASSERT_TRUE(base::Logger::Initialize(disk.path().string(), base::trace));
  // These writes go to the full disk, and each call must return without throwing.
  for (int i = 0; i < 100; ++i) EXPECT_NO_THROW(SKY_LOG(error) << "line " << i << std::string(200, 'x'));

  // The logger started before Free writes again without a restart.
  disk.Free();
  SKY_LOG(error) << "room again";
  base::Logger::Shutdown();
  std::string text;
  // Reads every file, since rotation may have started more than one.
  for (const auto& entry : fs::directory_iterator(disk / "log")) text += test_support::ReadFile(entry.path());
  EXPECT_NE(text.find("room again"), std::string::npos);
}

}  // namespace

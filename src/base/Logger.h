#ifndef SKYRELAY_BASE_LOGGER_H
#define SKYRELAY_BASE_LOGGER_H

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

namespace base {

// Ordered from least to most severe; the configured level filters everything below it.
enum severity_level { trace = 0, debug = 1, info = 2, warning = 3, error = 4, critical = 5 };

extern const char* const log_level_str[6];

// Writes the level's name, or the plain number for a value outside the table.
std::ostream& operator<<(std::ostream& out, severity_level level);

class Logger {
 public:
  // The one process-wide logger; every subsystem writes through it (see SKY_LOG).
  static boost::log::sources::severity_logger_mt<severity_level> severity_log;

  // A new file is started when the current one reaches this size, and every day at midnight.
  static constexpr std::uintmax_t kRotationSize = 10 * 1024 * 1024;
  // When a file is started, the oldest files past this many are removed: the log never holds much
  // more than kMaxFiles * kRotationSize bytes.
  static constexpr unsigned kMaxFiles = 10;

  // Adds the rotating file sink: files folder + "/log/TavexSkyrelay_%Y%m%d_%3N.log" (mode 0640,
  // appended to, flushed after every line, each opened without following a link and used only when
  // it is a regular file of this user with one link), lines "severity [time stamp] : message" with
  // control characters and bytes that are not UTF-8 escaped (base::LogLine), only levels at or
  // above level. A second call replaces the sink of the first. Returns false, with why naming the
  // folder or file and the reason, when the log folder cannot be made or written, may be written by
  // others, or today's first file is there and is not ours; no sink is added then. Logging calls
  // never throw either way.
  static bool Initialize(const std::string& folder, severity_level level, std::string* why = nullptr);
  static bool Initialize(const std::string& folder, severity_level level, std::uintmax_t rotation_size,
                         unsigned max_files = kMaxFiles, std::string* why = nullptr);

  // Removes the file sink (lines reach no file afterwards).
  static void Shutdown();

  // The line format of the log file, for other sinks that must look the same (tests' captures).
  static boost::log::formatter LineFormatter();
};

// Writes "Enter function : NAME" at trace when made and "Exit function : NAME" when destroyed,
// indented two blanks per trace scope open in the process; " at line: N" follows when line >= 0 and
// " in file: F" when file is not empty. Keep it for the whole body of the function:
//   base::LogTraceFunction trace_scope(__func__, -1, "");
class LogTraceFunction {
 public:
  LogTraceFunction(const char* function, int line, const char* file);
  ~LogTraceFunction();
  LogTraceFunction(const LogTraceFunction&) = delete;
  LogTraceFunction& operator=(const LogTraceFunction&) = delete;

  static std::atomic<int> m_depth;

 private:
  std::string Text(const char* what, int depth) const;

  std::string m_function;
  int m_line;
  std::string m_file;
};

}  // namespace base

// SKY_LOG(error) << "text";
#define SKY_LOG(level) BOOST_LOG_SEV(::base::Logger::severity_log, ::base::level)

#endif  // SKYRELAY_BASE_LOGGER_H

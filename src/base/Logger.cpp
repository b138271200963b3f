/*
 * Routes the process logger into one Boost.Log file sink of its own. Initialize checks the log
 * folder, builds a LogFileBackend, attaches it with LineFormatter and a severity filter, and
 * replaces any earlier sink, all under g_sink_mutex. The backend opens each file itself without
 * following links, checks it before writing, rotates on size or a new local day, and prunes old
 * files whenever it opens one. Its write failures become exceptions, which the sink's handler
 * swallows and reports once on standard error. LogTraceFunction adds indented enter and exit lines
 * from a process-wide depth.
 */
#include "base/Logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include "base/FileSystemTool.h"
#include "base/LogText.h"

namespace base {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

const char* const log_level_str[6] = {"trace", "debug", "info", "warning", "error", "critical"};

std::ostream& operator<<(std::ostream& out, severity_level level) {
  const int value = static_cast<int>(level);
  // Values outside the table print as numbers: severity_level 7 writes "7".
  if (value >= 0 && value < 6) {
    out << log_level_str[value];
  } else {
    out << value;
  }
  return out;
}

boost::log::sources::severity_logger_mt<severity_level> Logger::severity_log;

namespace {

const char kFilePrefix[] = "TavexSkyrelay_";
const char kFileSuffix[] = ".log";
const mode_t kFileMode = 0640;

std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// The local date as YYYYMMDD.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own tm rather than a shared static one.
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof(day), "%Y%m%d", &local);
  return day;
}

// "TavexSkyrelay_YYYYMMDD_NNN.log" (three digits or more).
bool IsLogFileName(const std::string& name) {
  const std::size_t prefix = sizeof(kFilePrefix) - 1;
  const std::size_t suffix = sizeof(kFileSuffix) - 1;
  // The shortest name is the prefix, eight date digits, the underscore, three counter digits and
  // the suffix. The underscore must sit right after the date.
  if (name.size() < prefix + 8 + 1 + 3 + suffix || name.compare(0, prefix, kFilePrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kFileSuffix) != 0 || name[prefix + 8] != '_') {
    return false;
  }
  // Everything between prefix and suffix except that underscore must be a digit, so a counter of
  // four or more digits still matches.
  for (std::size_t i = prefix; i < name.size() - suffix; ++i) {
    if (i != prefix + 8 && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

// The log files, written by the connector itself rather than by name through a stream: every file
// is opened without following a link and checked to be this user's own before a line goes to it,
// and starting a file removes the oldest ones past the bound.
class LogFileBackend : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
 public:
  LogFileBackend(std::filesystem::path folder, std::uintmax_t rotation_size, unsigned max_files)
      : m_folder(std::move(folder)), m_rotation_size(rotation_size), m_max_files(max_files) {}
  ~LogFileBackend() { Close(); }

  // Opens today's first file when it is there already, so that one that is not ours stops the
  // start; "" when it is usable or not there (it is made with the first line).
  std::string OpenExisting() {
    const std::string why = Open(Today(), false);
    // ENOENT is no problem, because the file is created with the first line. Any other failure
    // stops the start, including a file that exists but is refused.
    return m_missing ? std::string() : why;
  }

  void consume(const logging::record_view&, const string_type& line) {
    const std::string day = Today();
    // Rotates when the line and its newline would reach the limit, or when the local day changed.
    // An empty file is never rotated, so a line longer than the limit still lands in one. With the
    // 10 MiB default, 10485700 bytes written plus a 100-byte line give 10485801 >= 10485760, so
    // the counter goes up. A new day also raises the counter rather than resetting it.
    if (m_fd >= 0 && m_size > 0 && (m_size + line.size() + 1 >= m_rotation_size || day != m_day)) {
      Close();
      ++m_counter;
    }
    if (m_fd < 0) {
      const std::string why = Open(day, true);
      // The exception reaches the exception handler set in Initialize, not the logging call.
      if (!why.empty()) throw std::runtime_error(why);
    }
    std::string text = line;
    text += '\n';
    std::size_t done = 0;
    // Loops over partial writes and retries on EINTR. A write of 0 bytes is reported as EIO.
    while (done < text.size()) {
      const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw std::runtime_error("the log file " + Quoted(m_name) + " cannot be written: " +
                                 std::strerror(n < 0 ? errno : EIO));
      }
      done += static_cast<std::size_t>(n);
      m_size += static_cast<std::uintmax_t>(n);
    }
  }

  void flush() {}

 private:
  std::string Open(const std::string& day, bool create) {
    m_missing = false;
    m_day = day;
    char counter[16];
    // At least three digits: 7 gives "007", 1234 gives "1234".
    std::snprintf(counter, sizeof(counter), "%03u", m_counter);
    m_name = m_folder / (kFilePrefix + day + "_" + counter + kFileSuffix);
    if (create) {
      std::error_code ec;
      // A failure here is left for the open below to report.
      std::filesystem::create_directories(m_folder, ec);
    }
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_APPEND keeps each write at the end, and
    // O_CLOEXEC keeps the descriptor from child programs.
    const int fd = ::open(m_name.c_str(),
                          O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0),
                          kFileMode);
    if (fd < 0) {
      const int error = errno;
      m_missing = error == ENOENT;
      return "the log file " + Quoted(m_name) + " cannot be opened: " +
             (error == ELOOP ? std::string("it is a symbolic link, which is never followed") : std::strerror(error));
    }
    // The check runs on the open descriptor, so the file checked is the file written.
    const std::string distrust = FileSystemTool::FileDistrust(fd, kFileMode);
    struct stat st;
    if (!distrust.empty() || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return "the log file " + Quoted(m_name) + " " + (distrust.empty() ? std::strerror(errno) : distrust);
    }
    m_fd = fd;
    // An existing file's size counts toward rotation, so a restart appends to it until the limit
    // is reached.
    m_size = static_cast<std::uintmax_t>(st.st_size);
    RemoveOldFiles();
    return std::string();
  }

  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // Keeps the newest m_max_files files, the current one among them; the oldest go first.
  void RemoveOldFiles() {
    struct Old {
      std::int64_t modified_ns;
      std::string name;
      bool operator<(const Old& other) const {
        return modified_ns != other.modified_ns ? modified_ns < other.modified_ns : name < other.name;
      }
    };
    std::vector<Old> files;
    const std::string current = m_name.filename().string();
    if (DIR* listing = ::opendir(m_folder.c_str())) {
      while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat st;
        // The current file is left out of the list and counted by the +1 below. Only regular files
        // matching the log name are considered, and links are not followed.
        if (name == current || !IsLogFileName(name) ||
            ::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
          continue;
        }
        files.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, name});
      }
      ::closedir(listing);
    }
    if (files.size() + 1 <= m_max_files) return;
    std::sort(files.begin(), files.end());
    // A bound of 0 is treated as 1, so the current file survives. With a bound of 10 and 12 other
    // files, 12 + 1 - 10 = 3 of the oldest are unlinked.
    const std::size_t remove = files.size() + 1 - std::max(m_max_files, 1u);
    for (std::size_t i = 0; i < remove; ++i) ::unlink((m_folder / files[i].name).c_str());
  }

  const std::filesystem::path m_folder;
  const std::uintmax_t m_rotation_size;
  const unsigned m_max_files;
  unsigned m_counter = 0;  // starts at 0 in every process: a restart continues the day's first file
  int m_fd = -1;
  bool m_missing = false;
  std::filesystem::path m_name;
  std::string m_day;
  // Bytes in the current file: the size found at open plus every byte written since.
  std::uintmax_t m_size = 0;
};

using FileSink = sinks::synchronous_sink<LogFileBackend>;

std::mutex g_sink_mutex;
// The current file sink, or null when there is none. It is read and replaced only under
// g_sink_mutex.
boost::shared_ptr<FileSink> g_sink;
// Whether standard error was told that the current sink lost lines.
std::atomic<bool> g_failure_told{false};

// Until the file sink is added, and after it is removed, lines go nowhere: this sink takes them and
// drops them, which keeps Boost.Log's default console sink from printing them.
class DiscardingSink {
 public:
  DiscardingSink() {
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>();
    sink->set_filter([](const logging::attribute_value_set&) { return false; });
    logging::core::get()->add_sink(sink);
  }
};
const DiscardingSink g_discarding_sink;

void RemoveSinkLocked() {
  if (g_sink) {
    // Removed from the core before the flush, so no new record reaches it meanwhile.
    logging::core::get()->remove_sink(g_sink);
    g_sink->flush();
    g_sink.reset();
  }
}

bool Refuse(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
  return false;
}

}  // namespace

bool Logger::Initialize(const std::string& folder, severity_level level, std::string* why) {
  return Initialize(folder, level, kRotationSize, kMaxFiles, why);
}

bool Logger::Initialize(const std::string& folder, severity_level level, std::uintmax_t rotation_size,
                        unsigned max_files, std::string* why) {
  // The old sink is removed first, under the lock, so a failed call below leaves no file sink.
  // Concurrent calls cannot interleave.
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  RemoveSinkLocked();

  const std::filesystem::path log_folder = std::filesystem::path(folder) / "log";
  const std::string named = "the log folder " + Quoted(log_folder);
  std::error_code ec;
  std::filesystem::create_directories(log_folder, ec);
  if (ec) return Refuse(why, named + " cannot be made: " + ec.message());
  if (!std::filesystem::is_directory(log_folder, ec)) return Refuse(why, named + " is not a folder");
  if (::access(log_folder.c_str(), W_OK | X_OK) != 0) {
    return Refuse(why, named + " cannot be written: " + std::strerror(errno));
  }
  const std::string distrust = FileSystemTool::FolderDistrust(log_folder);
  if (!distrust.empty()) return Refuse(why, named + " " + distrust);

  auto backend = boost::make_shared<LogFileBackend>(log_folder, rotation_size, max_files);
  const std::string file_problem = backend->OpenExisting();
  if (!file_problem.empty()) return Refuse(why, file_problem);

  auto sink = boost::make_shared<FileSink>(backend);
  sink->set_formatter(LineFormatter());
  sink->set_filter(expr::attr<severity_level>("Severity") >= level);
  // A file that cannot be opened or written (a full disk) must never make a logging call throw; the
  // connector goes on, and says once on standard error that its log is lost meanwhile.
  g_failure_told = false;
  // Boost.Log calls the handler inside its catch, so the rethrow recovers the message.
  sink->set_exception_handler([]() {
    std::string reason = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    // exchange lets exactly one thread print for this sink. The flag is cleared again only by the
    // next Initialize.
    if (!g_failure_told.exchange(true)) {
      std::fprintf(stderr, "skyrelay: the log file cannot be written (%s); going on without it\n",
                   reason.c_str());
      std::fflush(stderr);
    }
  });

  logging::core::get()->add_sink(sink);
  // Adds the TimeStamp attribute that LineFormatter reads.
  logging::add_common_attributes();
  g_sink = sink;
  return true;
}

boost::log::formatter Logger::LineFormatter() {
  const boost::log::formatter prefix =
      expr::stream << expr::attr<severity_level>("Severity") << " ["
                   << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%b-%d %H:%M:%S.%f")
                   << "] : ";
  // A lambda rather than a plain expression, so that the message can pass through LogLine. A
  // record without a message gets only the prefix.
  return [prefix](const logging::record_view& record, logging::formatting_ostream& out) {
    prefix(record, out);
    // Whatever a message holds, the line stays one line of valid UTF-8.
    if (auto message = record[expr::smessage]) out << LogLine(message.get());
  };
}

void Logger::Shutdown() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  RemoveSinkLocked();
}

std::atomic<int> LogTraceFunction::m_depth{0};

LogTraceFunction::LogTraceFunction(const char* function, int line, const char* file)
    : m_function(function ? function : ""), m_line(line), m_file(file ? file : "") {
  // fetch_add answers the depth before this scope, so the outermost enter line is unindented and
  // one nested inside it gets two blanks.
  const std::string text = Text("Enter function : ", m_depth.fetch_add(1));
  SKY_LOG(trace) << text;
}

LogTraceFunction::~LogTraceFunction() {
  // fetch_sub minus one gives back the same depth the matching enter line used.
  const std::string text = Text("Exit function : ", m_depth.fetch_sub(1) - 1);
  SKY_LOG(trace) << text;
}

std::string LogTraceFunction::Text(const char* what, int depth) const {
  // A negative depth gives no indent.
  std::string text(depth > 0 ? 2 * static_cast<std::size_t>(depth) : 0, ' ');
  text += what;
  text += m_function;
  if (m_line >= 0) text += " at line: " + std::to_string(m_line);
  if (!m_file.empty()) text += " in file: " + m_file;
  return text;
}

}  // namespace base

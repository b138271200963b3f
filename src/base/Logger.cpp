#include "base/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include "base/FileSystemTool.h"

namespace base {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

const char* const log_level_str[6] = {"trace", "debug", "info", "warning", "error", "critical"};

std::ostream& operator<<(std::ostream& out, severity_level level) {
  const int value = static_cast<int>(level);
  if (value >= 0 && value < 6) {
    out << log_level_str[value];
  } else {
    out << value;
  }
  return out;
}

boost::log::sources::severity_logger_mt<severity_level> Logger::severity_log;

namespace {

using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

std::mutex g_sink_mutex;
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
    logging::core::get()->remove_sink(g_sink);
    g_sink->flush();
    g_sink.reset();
  }
}

// Log files are never readable by others, whatever the process's umask. A link in a log file's
// place is never followed: its target keeps its mode, and no line is written through it.
void RestrictFileMode(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("the log file " + file.string() + " cannot be opened safely: " + std::strerror(errno));
  }
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) ::fchmod(fd, st.st_mode & 0640);
  ::close(fd);
  if (!regular) throw std::runtime_error("the log file " + file.string() + " is not a plain file");
}

}  // namespace

bool Logger::Initialize(const std::string& folder, severity_level level) {
  return Initialize(folder, level, kRotationSize);
}

bool Logger::Initialize(const std::string& folder, severity_level level,
                        std::uintmax_t rotation_size) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  RemoveSinkLocked();

  const std::filesystem::path log_folder = std::filesystem::path(folder) / "log";
  std::error_code ec;
  std::filesystem::create_directories(log_folder, ec);
  if (ec || !std::filesystem::is_directory(log_folder, ec) ||
      ::access(log_folder.c_str(), W_OK | X_OK) != 0 || !FileSystemTool::FolderDistrust(log_folder).empty()) {
    return false;
  }

  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = (log_folder / "TavexSkyrelay_%Y%m%d_%3N.log").string(),
      keywords::rotation_size = rotation_size,
      keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
      keywords::open_mode = std::ios_base::out | std::ios_base::app);
  backend->auto_flush(true);
  sinks::text_file_backend* raw_backend = backend.get();
  backend->set_open_handler([raw_backend](std::ostream& file) {
    try {
      RestrictFileMode(raw_backend->get_current_file_name().string());
    } catch (...) {
      // Nothing is written to it; the next line tries a new file.
      file.setstate(std::ios_base::badbit);
      throw;
    }
  });

  auto sink = boost::make_shared<FileSink>(backend);
  sink->set_formatter(LineFormatter());
  sink->set_filter(expr::attr<severity_level>("Severity") >= level);
  // A file that cannot be opened or written (a full disk) must never make a logging call throw; the
  // connector goes on, and says once on standard error that its log is lost meanwhile.
  g_failure_told = false;
  sink->set_exception_handler([]() {
    std::string reason = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    if (!g_failure_told.exchange(true)) {
      std::fprintf(stderr, "skyrelay: the log file cannot be written (%s); going on without it\n",
                   reason.c_str());
      std::fflush(stderr);
    }
  });

  logging::core::get()->add_sink(sink);
  logging::add_common_attributes();
  g_sink = sink;
  return true;
}

boost::log::formatter Logger::LineFormatter() {
  return expr::format("%1% [%2%] : %3%") % expr::attr<severity_level>("Severity") %
         expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%b-%d %H:%M:%S.%f") %
         expr::smessage;
}

void Logger::Shutdown() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  RemoveSinkLocked();
}

std::atomic<int> LogTraceFunction::m_depth{0};

LogTraceFunction::LogTraceFunction(const char* function, int line, const char* file)
    : m_function(function ? function : ""), m_line(line), m_file(file ? file : "") {
  const std::string text = Text("Enter function : ", m_depth.fetch_add(1));
  SKY_LOG(trace) << text;
}

LogTraceFunction::~LogTraceFunction() {
  const std::string text = Text("Exit function : ", m_depth.fetch_sub(1) - 1);
  SKY_LOG(trace) << text;
}

std::string LogTraceFunction::Text(const char* what, int depth) const {
  std::string text(depth > 0 ? 2 * static_cast<std::size_t>(depth) : 0, ' ');
  text += what;
  text += m_function;
  if (m_line >= 0) text += " at line: " + std::to_string(m_line);
  if (!m_file.empty()) text += " in file: " + m_file;
  return text;
}

}  // namespace base

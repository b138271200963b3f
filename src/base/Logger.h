#ifndef SKYRELAY_BASE_LOGGER_H
#define SKYRELAY_BASE_LOGGER_H

#include <ostream>
#include <string>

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

  // Adds the rotating file sink under folder + "/log". Returns false when the sink cannot be set up;
  // logging calls never throw either way.
  static bool Initialize(const std::string& folder, severity_level level);
};

}  // namespace base

// SKY_LOG(error) << "text";
#define SKY_LOG(level) BOOST_LOG_SEV(::base::Logger::severity_log, ::base::level)

#endif  // SKYRELAY_BASE_LOGGER_H

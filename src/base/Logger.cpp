#include "base/Logger.h"

namespace base {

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

bool Logger::Initialize(const std::string& /*folder*/, severity_level /*level*/) {
  // The file sink is added by the logging set-up; until then records reach no sink.
  return false;
}

}  // namespace base

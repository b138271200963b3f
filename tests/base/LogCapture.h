/*
 * Test helpers for log output. TodaysFirstLogFile names the first log file for the current local
 * date. LogCapture adds a Boost.Log sink for its lifetime, which formats records with the log
 * file's line formatter into an in-memory stream.
 */
#ifndef SKYRELAY_TESTS_BASE_LOGCAPTURE_H
#define SKYRELAY_TESTS_BASE_LOGCAPTURE_H

#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include "base/Logger.h"

namespace test_support {

// The name of today's first log file: "TavexSkyrelay_YYYYMMDD_000.log".
inline std::string TodaysFirstLogFile() {
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(day, sizeof(day), "%Y%m%d", std::localtime(&now));
  return "TavexSkyrelay_" + std::string(day) + "_000.log";
}

// Collects every log line written while it lives, in the log file's format, at or above level:
//   LogCapture capture;  ...  EXPECT_EQ(capture.Text().find("secret"), std::string::npos);
class LogCapture {
 public:
  explicit LogCapture(base::severity_level level = base::trace) {
    // The stream is a member, so the shared_ptr gets a null_deleter and never deletes it;
    // auto_flush makes each record visible to Text at once.
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&m_lines, boost::null_deleter()));
    backend->auto_flush(true);
    m_sink = boost::make_shared<Sink>(backend);
    m_sink->set_formatter(base::Logger::LineFormatter());
    m_sink->set_filter(boost::log::expressions::attr<base::severity_level>("Severity") >= level);
    // Common attributes such as the timestamp and thread id are registered so that the line
    // formatter has them.
    boost::log::add_common_attributes();
    boost::log::core::get()->add_sink(m_sink);
  }
  ~LogCapture() {
    // Removing the sink first stops new records; m_sink is declared after m_lines, so it is
    // destroyed before the stream it writes to.
    boost::log::core::get()->remove_sink(m_sink);
    m_sink->flush();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    auto locked = m_sink->locked_backend();  // writers hold the same lock
    return m_lines.str();
  }

 private:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  std::ostringstream m_lines;
  boost::shared_ptr<Sink> m_sink;
};

}  // namespace test_support

#endif  // SKYRELAY_TESTS_BASE_LOGCAPTURE_H

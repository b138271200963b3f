/*
 * Rate-limits warnings by time: the first one in each interval is written, later ones are counted,
 * and the count is reported before the next written line.
 */
#include "web/summary_log.h"

#include "base/Logger.h"

namespace http {
namespace server {

summary_log::summary_log(std::string what, clock::duration interval, std::function<clock::time_point()> now)
    : m_what(std::move(what)), m_interval(interval), m_now(std::move(now)) {}

void summary_log::warning(const std::string& line) {
  const clock::time_point now = m_now();
  // The first call always writes, since m_written starts false.
  if (m_written && now - m_last < m_interval) {
    ++m_counted;
    return;
  }
  if (m_counted > 0) {
    SKY_LOG(warning) << m_counted << " more " << m_what << " since the last one written";
  }
  SKY_LOG(warning) << line;
  m_written = true;
  m_last = now;
  m_counted = 0;
}

}  // namespace server
}  // namespace http

#ifndef SKYRELAY_WEB_SUMMARY_LOG_H
#define SKYRELAY_WEB_SUMMARY_LOG_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace http {
namespace server {

// Warnings that anyone on the host can cause at will (refused requests, connections closed at the
// cap): the first of each interval is written whole, the others are only counted, and the count is
// written before the next whole line. At most two lines an interval, however many there are.
class summary_log {
 public:
  using clock = std::chrono::steady_clock;
  // what names the counted events in the count's line: "refused requests".
  explicit summary_log(std::string what, clock::duration interval = std::chrono::minutes(1),
                       std::function<clock::time_point()> now = &clock::now);

  // Writes the line, or counts it when one was written less than an interval ago. One thread.
  void warning(const std::string& line);

 private:
  std::string m_what;
  clock::duration m_interval;
  std::function<clock::time_point()> m_now;
  bool m_written = false;
  clock::time_point m_last;
  std::size_t m_counted = 0;
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_SUMMARY_LOG_H

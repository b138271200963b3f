#ifndef SKYRELAY_BASE_TIMETICKS_H
#define SKYRELAY_BASE_TIMETICKS_H

#include <chrono>
#include <cstdint>

#include "base/TimeDelta.h"

namespace base {

// A point in time on the monotonic clock, in seconds and nanoseconds (0 to 999,999,999). Delays and
// deadlines use it so that a change of the wall clock never moves them. The null time (0, 0) stands for
// no time at all.
class TimeTicks {
 public:
  constexpr TimeTicks() = default;
  constexpr TimeTicks(std::int64_t seconds, std::int32_t nanoseconds)
      : m_ns(seconds * TimeDelta::kNanosecondsPerSecond + nanoseconds) {}

  // The monotonic clock (std::chrono::steady_clock) at microsecond resolution.
  static TimeTicks Now();

  constexpr bool is_null() const { return m_ns == 0; }
  // Seconds rounded down, so that the nanoseconds are always 0 to 999,999,999.
  constexpr std::int64_t seconds() const {
    return m_ns / TimeDelta::kNanosecondsPerSecond - (m_ns % TimeDelta::kNanosecondsPerSecond < 0 ? 1 : 0);
  }
  constexpr std::int32_t nanoseconds() const {
    const std::int64_t rest = m_ns % TimeDelta::kNanosecondsPerSecond;
    return static_cast<std::int32_t>(rest < 0 ? rest + TimeDelta::kNanosecondsPerSecond : rest);
  }
  constexpr std::int64_t InNanoseconds() const { return m_ns; }

  // The same instant as a std::chrono::steady_clock time point (for waits with a deadline).
  std::chrono::steady_clock::time_point ToSteadyTimePoint() const;

  constexpr TimeTicks operator+(const TimeDelta& delta) const {
    return FromNanoseconds(m_ns + delta.InNanoseconds());
  }
  constexpr TimeDelta operator-(const TimeTicks& other) const {
    return TimeDelta::FromNanoseconds(m_ns - other.m_ns);
  }

  constexpr bool operator==(const TimeTicks& o) const { return m_ns == o.m_ns; }
  constexpr bool operator!=(const TimeTicks& o) const { return m_ns != o.m_ns; }
  constexpr bool operator<(const TimeTicks& o) const { return m_ns < o.m_ns; }
  constexpr bool operator<=(const TimeTicks& o) const { return m_ns <= o.m_ns; }
  constexpr bool operator>(const TimeTicks& o) const { return m_ns > o.m_ns; }
  constexpr bool operator>=(const TimeTicks& o) const { return m_ns >= o.m_ns; }

 private:
  static constexpr TimeTicks FromNanoseconds(std::int64_t ns) {
    TimeTicks time;
    time.m_ns = ns;
    return time;
  }

  std::int64_t m_ns = 0;  // one count of nanoseconds: the two fields are views of it
};

}  // namespace base

#endif  // SKYRELAY_BASE_TIMETICKS_H

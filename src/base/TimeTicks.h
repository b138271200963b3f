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
      : TimeTicks(FromNanoseconds(seconds * TimeDelta::kNanosecondsPerSecond + nanoseconds)) {}

  // The monotonic clock (std::chrono::steady_clock) at microsecond resolution.
  static TimeTicks Now();

  constexpr bool is_null() const { return m_seconds == 0 && m_nanoseconds == 0; }
  constexpr std::int64_t seconds() const { return m_seconds; }
  constexpr std::int32_t nanoseconds() const { return m_nanoseconds; }
  constexpr std::int64_t InNanoseconds() const {
    return m_seconds * TimeDelta::kNanosecondsPerSecond + m_nanoseconds;
  }

  // The same instant as a std::chrono::steady_clock time point (for waits with a deadline).
  std::chrono::steady_clock::time_point ToSteadyTimePoint() const;

  constexpr TimeTicks operator+(const TimeDelta& delta) const {
    return FromNanoseconds(InNanoseconds() + delta.InNanoseconds());
  }
  constexpr TimeDelta operator-(const TimeTicks& other) const {
    return TimeDelta::FromNanoseconds(InNanoseconds() - other.InNanoseconds());
  }

  constexpr bool operator==(const TimeTicks& o) const { return InNanoseconds() == o.InNanoseconds(); }
  constexpr bool operator!=(const TimeTicks& o) const { return InNanoseconds() != o.InNanoseconds(); }
  constexpr bool operator<(const TimeTicks& o) const { return InNanoseconds() < o.InNanoseconds(); }
  constexpr bool operator<=(const TimeTicks& o) const { return InNanoseconds() <= o.InNanoseconds(); }
  constexpr bool operator>(const TimeTicks& o) const { return InNanoseconds() > o.InNanoseconds(); }
  constexpr bool operator>=(const TimeTicks& o) const { return InNanoseconds() >= o.InNanoseconds(); }

 private:
  struct Raw {};
  constexpr TimeTicks(Raw, std::int64_t seconds, std::int32_t nanoseconds)
      : m_seconds(seconds), m_nanoseconds(nanoseconds) {}

  // Splits with the nanoseconds always in [0, 1e9), also for a negative total.
  static constexpr TimeTicks FromNanoseconds(std::int64_t ns) {
    std::int64_t seconds = ns / TimeDelta::kNanosecondsPerSecond;
    std::int64_t rest = ns % TimeDelta::kNanosecondsPerSecond;
    if (rest < 0) {
      rest += TimeDelta::kNanosecondsPerSecond;
      --seconds;
    }
    return TimeTicks(Raw{}, seconds, static_cast<std::int32_t>(rest));
  }

  std::int64_t m_seconds = 0;
  std::int32_t m_nanoseconds = 0;
};

}  // namespace base

#endif  // SKYRELAY_BASE_TIMETICKS_H

#ifndef SKYRELAY_BASE_TIMEDELTA_H
#define SKYRELAY_BASE_TIMEDELTA_H

#include <cstdint>

namespace base {

// A duration in seconds and nanoseconds. Both fields carry the same sign (the nanoseconds may be
// negative only when the seconds are not positive), e.g. -1.5 s is -1 s and -500,000,000 ns. Spans of
// about +-292 years.
class TimeDelta {
 public:
  static constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

  constexpr TimeDelta() = default;
  constexpr TimeDelta(std::int64_t seconds, std::int32_t nanoseconds)
      : m_ns(seconds * kNanosecondsPerSecond + nanoseconds) {}

  // ms / 1000 seconds and (ms % 1000) * 1,000,000 nanoseconds, truncated toward zero.
  static constexpr TimeDelta FromMillionseconds(int ms) {
    return FromNanoseconds(static_cast<std::int64_t>(ms) * 1000000);
  }
  static constexpr TimeDelta FromNanoseconds(std::int64_t ns) {
    TimeDelta delta;
    delta.m_ns = ns;
    return delta;
  }

  constexpr std::int64_t seconds() const { return m_ns / kNanosecondsPerSecond; }
  constexpr std::int32_t nanoseconds() const { return static_cast<std::int32_t>(m_ns % kNanosecondsPerSecond); }
  constexpr std::int64_t InNanoseconds() const { return m_ns; }
  // Truncated toward zero.
  constexpr std::int64_t InMilliseconds() const { return m_ns / 1000000; }

  constexpr TimeDelta operator+(const TimeDelta& other) const { return FromNanoseconds(m_ns + other.m_ns); }
  constexpr TimeDelta operator-(const TimeDelta& other) const { return FromNanoseconds(m_ns - other.m_ns); }

  constexpr bool operator==(const TimeDelta& o) const { return m_ns == o.m_ns; }
  constexpr bool operator!=(const TimeDelta& o) const { return m_ns != o.m_ns; }
  constexpr bool operator<(const TimeDelta& o) const { return m_ns < o.m_ns; }
  constexpr bool operator<=(const TimeDelta& o) const { return m_ns <= o.m_ns; }
  constexpr bool operator>(const TimeDelta& o) const { return m_ns > o.m_ns; }
  constexpr bool operator>=(const TimeDelta& o) const { return m_ns >= o.m_ns; }

 private:
  std::int64_t m_ns = 0;  // one count of nanoseconds: the two fields are views of it
};

}  // namespace base

#endif  // SKYRELAY_BASE_TIMEDELTA_H

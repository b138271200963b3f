#ifndef SKYRELAY_BASE_TIMEDELTA_H
#define SKYRELAY_BASE_TIMEDELTA_H

#include <cstdint>

namespace base {

// A duration in seconds and nanoseconds. Both fields carry the same sign (the nanoseconds may be
// negative only when the seconds are not positive), e.g. -1.5 s is -1 s and -500,000,000 ns.
class TimeDelta {
 public:
  static constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

  constexpr TimeDelta() = default;
  constexpr TimeDelta(std::int64_t seconds, std::int32_t nanoseconds)
      : m_seconds(seconds), m_nanoseconds(nanoseconds) {}

  // ms / 1000 seconds and (ms % 1000) * 1,000,000 nanoseconds, truncated toward zero.
  static constexpr TimeDelta FromMillionseconds(int ms) {
    return TimeDelta(ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000000));
  }
  static constexpr TimeDelta FromNanoseconds(std::int64_t ns) {
    return TimeDelta(ns / kNanosecondsPerSecond, static_cast<std::int32_t>(ns % kNanosecondsPerSecond));
  }

  constexpr std::int64_t seconds() const { return m_seconds; }
  constexpr std::int32_t nanoseconds() const { return m_nanoseconds; }
  constexpr std::int64_t InNanoseconds() const { return m_seconds * kNanosecondsPerSecond + m_nanoseconds; }
  // Truncated toward zero.
  constexpr std::int64_t InMilliseconds() const { return InNanoseconds() / 1000000; }

  constexpr TimeDelta operator+(const TimeDelta& other) const {
    return FromNanoseconds(InNanoseconds() + other.InNanoseconds());
  }
  constexpr TimeDelta operator-(const TimeDelta& other) const {
    return FromNanoseconds(InNanoseconds() - other.InNanoseconds());
  }

  constexpr bool operator==(const TimeDelta& o) const { return InNanoseconds() == o.InNanoseconds(); }
  constexpr bool operator!=(const TimeDelta& o) const { return InNanoseconds() != o.InNanoseconds(); }
  constexpr bool operator<(const TimeDelta& o) const { return InNanoseconds() < o.InNanoseconds(); }
  constexpr bool operator<=(const TimeDelta& o) const { return InNanoseconds() <= o.InNanoseconds(); }
  constexpr bool operator>(const TimeDelta& o) const { return InNanoseconds() > o.InNanoseconds(); }
  constexpr bool operator>=(const TimeDelta& o) const { return InNanoseconds() >= o.InNanoseconds(); }

 private:
  std::int64_t m_seconds = 0;
  std::int32_t m_nanoseconds = 0;
};

}  // namespace base

#endif  // SKYRELAY_BASE_TIMEDELTA_H

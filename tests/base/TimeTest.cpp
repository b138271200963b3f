/*
 * Tests TimeDelta and TimeTicks, which hold a whole-seconds field and a nanoseconds field. The
 * tables check that constructions, sums and differences carry or borrow across the second. The
 * nanoseconds must stay within one second and share the sign of the seconds. A last test checks
 * that Now never goes backwards and ticks in whole microseconds.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "base/TimeDelta.h"
#include "base/TimeTicks.h"

namespace {

using base::TimeDelta;
using base::TimeTicks;

TEST(TimeDelta, FromMillionsecondsTruncatesTowardZero) {
  // -1500 ms becomes -1 s and -500000000 ns, both negative, not -2 s and +500000000 ns.
  // InMilliseconds gives back each input exactly.
  const struct {
    int ms;
    std::int64_t seconds;
    std::int32_t nanoseconds;
  } cases[] = {{1500, 1, 500000000}, {0, 0, 0}, {999, 0, 999000000}, {1000, 1, 0}, {-1500, -1, -500000000}};
  for (const auto& c : cases) {
    const TimeDelta d = TimeDelta::FromMillionseconds(c.ms);
    EXPECT_EQ(d.seconds(), c.seconds) << c.ms;
    EXPECT_EQ(d.nanoseconds(), c.nanoseconds) << c.ms;
    EXPECT_EQ(d.InMilliseconds(), c.ms);
  }
  // 700 + 800 ms carries: the 1500000000 ns overflow into 1 s and 500000000 ns.
  EXPECT_EQ(TimeDelta::FromMillionseconds(700) + TimeDelta::FromMillionseconds(800), TimeDelta(1, 500000000));
}

TEST(TimeTicks, SumsAndDifferencesKeepTheirFieldsNormalised) {
  // time + duration
  const struct {
    TimeTicks time;
    TimeDelta delta;
    std::int64_t seconds;
    std::int32_t nanoseconds;
  } sums[] = {
      {TimeTicks(5, 900000000), TimeDelta(0, 200000000), 6, 100000000},
      {TimeTicks(5, 100000000), TimeDelta(0, -200000000), 4, 900000000},
      {TimeTicks(5, 0), TimeDelta(), 5, 0},
  };
  for (const auto& c : sums) {
    const TimeTicks t = c.time + c.delta;
    EXPECT_EQ(t.seconds(), c.seconds);
    EXPECT_EQ(t.nanoseconds(), c.nanoseconds);
  }

  // a - b, both fields of one sign
  const struct {
    // 4.9 - 5.1 gives 0 s and -200000000 ns rather than -1 s plus 800000000 ns. An equal pair
    // gives zero, which is not greater than the default TimeDelta.
    TimeTicks a, b;
    std::int64_t seconds;
    std::int32_t nanoseconds;
    bool positive;
  } differences[] = {
      {TimeTicks(5, 100000000), TimeTicks(4, 900000000), 0, 200000000, true},
      {TimeTicks(4, 900000000), TimeTicks(5, 100000000), 0, -200000000, false},
      {TimeTicks(7, 0), TimeTicks(5, 500000000), 1, 500000000, true},
      {TimeTicks(5, 500000000), TimeTicks(7, 0), -1, -500000000, false},
      {TimeTicks(3, 3), TimeTicks(3, 3), 0, 0, false},
  };
  for (const auto& c : differences) {
    const TimeDelta d = c.a - c.b;
    EXPECT_EQ(d.seconds(), c.seconds);
    EXPECT_EQ(d.nanoseconds(), c.nanoseconds);
    EXPECT_EQ(d > TimeDelta(), c.positive);
  }
  EXPECT_TRUE(TimeTicks().is_null());
  EXPECT_LT(TimeTicks(4, 999999999), TimeTicks(5, 0));
}

TEST(TimeTicks, NowIsMonotonicWithMicrosecondResolution) {
  TimeTicks previous = TimeTicks::Now();
  for (int i = 0; i < 1000; ++i) {
    const TimeTicks now = TimeTicks::Now();
    EXPECT_FALSE(now.is_null());
    EXPECT_GE(now, previous);
    // A remainder of 0 modulo 1000 on every reading means the clock is read in whole microseconds.
    EXPECT_EQ(now.nanoseconds() % 1000, 0);
    previous = now;
  }
}

}  // namespace

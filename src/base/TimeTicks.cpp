#include "base/TimeTicks.h"

namespace base {

TimeTicks TimeTicks::Now() {
  using namespace std::chrono;
  const std::int64_t us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  // The monotonic clock starts near boot; a reading is never the null time in practice, but keep it so.
  return FromNanoseconds(us == 0 ? 1000 : us * 1000);
}

std::chrono::steady_clock::time_point TimeTicks::ToSteadyTimePoint() const {
  using namespace std::chrono;
  return steady_clock::time_point(duration_cast<steady_clock::duration>(std::chrono::nanoseconds(InNanoseconds())));
}

}  // namespace base

/*
 * Reports a failed SKY_ASSERT on standard error, flushing it so the text is out before abort.
 */
#include "base/Assert.h"

#include <cstdio>
#include <cstdlib>

namespace base {
namespace internal {

void AssertionFailed(const char* text, const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: assertion \"%s\" failed.\n", file, line, function, text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal
}  // namespace base

#ifndef SKYRELAY_BASE_ASSERT_H
#define SKYRELAY_BASE_ASSERT_H

namespace base {
namespace internal {

// Writes "<file>:<line>: <function>: assertion "<text>" failed." to standard error and aborts.
[[noreturn]] void AssertionFailed(const char* text, const char* file, int line, const char* function);

}  // namespace internal
}  // namespace base

// Checks an internal invariant in every build type (unlike assert, NDEBUG does not remove it). A broken
// invariant ends the process with the source file, line and function.
#define SKY_ASSERT(condition) SKY_ASSERT_MSG(condition, #condition)

// The same with a message of its own in place of the condition's text.
#define SKY_ASSERT_MSG(condition, text)                                                    \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      ::base::internal::AssertionFailed(text, __FILE__, __LINE__, __func__);               \
    }                                                                                      \
  } while (false)

#endif  // SKYRELAY_BASE_ASSERT_H

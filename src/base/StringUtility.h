#ifndef SKYRELAY_BASE_STRINGUTILITY_H
#define SKYRELAY_BASE_STRINGUTILITY_H

#include <string>

namespace base {

// ASCII case folding: "A" to "Z" become "a" to "z", every other byte stays as it is.
class StringUtility {
 public:
  static std::string ToLower(std::string text);
  static bool EqualIgnoreCase(const std::string& a, const std::string& b);
};

}  // namespace base

#endif  // SKYRELAY_BASE_STRINGUTILITY_H

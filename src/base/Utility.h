#ifndef SKYRELAY_BASE_UTILITY_H
#define SKYRELAY_BASE_UTILITY_H

#include <string>

namespace base {

class Utility {
 public:
  // 32 lower-case hexadecimal digits of the connector's MD5 variant (see base/Md5.h) over the bytes
  // of text. Change hashes and e-mail print keys are made with it.
  static std::string Md5Generate(const std::string& text);
};

}  // namespace base

#endif  // SKYRELAY_BASE_UTILITY_H

#ifndef SKYRELAY_BASE_BASE64_H
#define SKYRELAY_BASE_BASE64_H

#include <string>

namespace base {

// The Base64 alphabet (RFC 4648), "=" pads.
extern const std::string base64_chars;

class Base64 {
 public:
  // Base64 without line breaks; length 0 gives "".
  static std::string base64_encode(const char* data, unsigned int length);
  // Reads up to the end, the first "=" or the first character outside the alphabet, and decodes what
  // was read: 4 characters give 3 bytes, a last 2 or 3 give 1 or 2, a single last one gives nothing.
  static std::string base64_decode(const std::string& text);
};

}  // namespace base

#endif  // SKYRELAY_BASE_BASE64_H

#ifndef SKYRELAY_BASE_STRINGUTILITY_H
#define SKYRELAY_BASE_STRINGUTILITY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The length of the well-formed UTF-8 sequence at text[at] (1 to 4), with its code point in code;
// 0 when the bytes there are not one (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate or a value past U+10FFFF).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& code);

// Whether the code point is a control character: C0 (below U+0020), DEL or C1 (U+0080 to U+009F).
inline bool IsControlCode(std::uint32_t code) { return code < 0x20 || (code >= 0x7f && code < 0xa0); }

// ASCII case folding: "A" to "Z" become "a" to "z", every other byte stays as it is.
class StringUtility {
 public:
  static std::string ToLower(std::string text);
  static bool EqualIgnoreCase(const std::string& a, const std::string& b);
};

}  // namespace base

#endif  // SKYRELAY_BASE_STRINGUTILITY_H

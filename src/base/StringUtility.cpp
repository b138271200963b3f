/*
 * Decodes one UTF-8 sequence with full validity checks, and folds ASCII letters to lower case.
 */
#include "base/StringUtility.h"

namespace base {

// at must be below text.size(). The lead byte gives the length and its payload bits, and each
// continuation byte adds six more; e.g. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, length
// 2.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& code) {
  const unsigned char first = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  if (first < 0x80) {
    code = first;
    return 1;
  } else if ((first & 0xe0) == 0xc0) {
    length = 2;
    code = first & 0x1f;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3;
    code = first & 0x0f;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4;
    code = first & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  static const std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMinimum, indexed by length, rejects overlong forms; e.g. C0 80 decodes to 0, below 0x80.
  if (code < kMinimum[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

std::string StringUtility::ToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool StringUtility::EqualIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

}  // namespace base

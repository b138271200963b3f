/*
 * Encodes bytes as framed Ascii85 text for Ascii85::Encode. Each four-byte group becomes five
 * base-85 digits, or a single "z" when it is all zero, and a short tail keeps only the digits it
 * needs. The marks and the digits share one column counter, which breaks lines at 75 characters.
 */
#include "base/Ascii85.h"

namespace base {

namespace {
const int kLineWidth = 75;
}

void AppendChar(std::string& out, char c, int& column) {
  out += c;
  // column reaches 75 here, so each full line holds exactly 75 characters before the break.
  if (++column > kLineWidth - 1) {
    column = 0;
    out += '\n';
  }
}

void EncodeBlock(std::string& out, int count, unsigned long value, int& column) {
  char digits[5];
  for (int i = 4; i >= 0; --i) {
    digits[i] = static_cast<char>(value % 85 + 33);
    value /= 85;
  }
  for (int i = 0; i < count && i < 5; ++i) AppendChar(out, digits[i], column);
}

void AppendString(std::string& out, const std::string& mark, int& column) {
  const int length = static_cast<int>(mark.size());
  if (column + length > kLineWidth) {
    out += '\n';
    column = length;
  } else {
    column += length;
  }
  out += mark;
}

std::string Ascii85::Encode(const char* data, unsigned long length) {
  std::string out;
  if (data == nullptr || length == 0) return out;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  int column = 0;
  AppendString(out, PrefixMark, column);
  unsigned long i = 0;
  for (; i + 4 <= length; i += 4) {
    const unsigned long value = (static_cast<unsigned long>(bytes[i]) << 24) |
                                (static_cast<unsigned long>(bytes[i + 1]) << 16) |
                                (static_cast<unsigned long>(bytes[i + 2]) << 8) | bytes[i + 3];
    if (value == 0) {
      AppendChar(out, 'z', column);
    } else {
      EncodeBlock(out, 5, value, column);
    }
  }
  const unsigned long rest = length - i;
  if (rest > 0) {
    unsigned long value = 0;
    for (unsigned long k = 0; k < 4; ++k) value = (value << 8) | (k < rest ? bytes[i + k] : 0);
    // The tail is padded with zero bytes to four and keeps rest+1 digits: one leftover byte gives
    // two characters, three give four.
    EncodeBlock(out, static_cast<int>(rest) + 1, value, column);
  }
  AppendString(out, SuffixMark, column);
  return out;
}

}  // namespace base

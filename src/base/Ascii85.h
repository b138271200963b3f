#ifndef SKYRELAY_BASE_ASCII85_H
#define SKYRELAY_BASE_ASCII85_H

#include <string>

namespace base {

// The Ascii85 framing.
inline constexpr char PrefixMark[] = "<~";
inline constexpr char SuffixMark[] = "~>";

// Output helpers of the encoder; column counts the characters on the current line.
// Appends c; after the 75th character of a line a line end follows.
void AppendChar(std::string& out, char c, int& column);
// Appends the first count of the five base-85 digits of value (most significant first).
void EncodeBlock(std::string& out, int count, unsigned long value, int& column);
// Appends a mark, starting a new line first when it would not fit in 75 columns.
void AppendString(std::string& out, const std::string& mark, int& column);

class Ascii85 {
 public:
  // "<~" + Ascii85 of the bytes ("z" for a zero group) + "~>", in lines of 75 characters.
  // A null pointer or a length of 0 gives "" (no marks).
  static std::string Encode(const char* data, unsigned long length);
};

}  // namespace base

#endif  // SKYRELAY_BASE_ASCII85_H

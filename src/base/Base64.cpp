/*
 * Encodes bytes into Base64 three at a time, padding a short tail with "=". Decodes by packing six
 * bits per character into a 24-bit group, which is written out after every four characters.
 */
#include "base/Base64.h"

#include <cctype>

namespace base {

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64::base64_encode(const char* data, unsigned int length) {
  std::string out;
  if (data == nullptr || length == 0) return out;
  // Reserves the exact output size: 5 bytes need (5+2)/3*4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  unsigned int i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned long group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += base64_chars[(group >> 18) & 0x3f];
    out += base64_chars[(group >> 12) & 0x3f];
    out += base64_chars[(group >> 6) & 0x3f];
    out += base64_chars[group & 0x3f];
  }
  const unsigned int rest = length - i;
  if (rest > 0) {
    // For the tail, one byte gives two characters and "==", and two bytes give three characters
    // and "=".
    const unsigned long group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += base64_chars[(group >> 18) & 0x3f];
    out += base64_chars[(group >> 12) & 0x3f];
    out += rest == 2 ? base64_chars[(group >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

namespace {

bool IsBase64(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

}  // namespace

std::string Base64::base64_decode(const std::string& text) {
  std::string out;
  unsigned long group = 0;
  // count is the number of characters in the current group, from 0 to 3 between groups.
  int count = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || !IsBase64(c)) break;  // also stops at "="
    group = (group << 6) | static_cast<unsigned long>(base64_chars.find(static_cast<char>(c)));
    if (++count == 4) {
      out += static_cast<char>((group >> 16) & 0xff);
      out += static_cast<char>((group >> 8) & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      count = 0;
    }
  }
  if (count >= 2) {
    // Left-aligns a partial group. "TWE=" stops after three characters, and the 18 bits are
    // shifted by 6, which gives two bytes.
    group <<= 6 * (4 - count);
    out += static_cast<char>((group >> 16) & 0xff);
    if (count == 3) out += static_cast<char>((group >> 8) & 0xff);
  }
  return out;
}

}  // namespace base

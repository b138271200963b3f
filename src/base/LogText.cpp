/*
 * Escapes outside text for the log by walking it one UTF-8 sequence at a time. Escape does the
 * work for both entry points: LogText also cuts at max_bytes and reports the remainder, while
 * LogLine keeps backslashes as they are and never cuts.
 */
#include "base/LogText.h"

#include <cstdint>

#include "base/StringUtility.h"

namespace base {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

// Escapes text[0, max_bytes) into out; answers how many input bytes it took.
std::size_t Escape(std::string_view text, std::size_t max_bytes, bool escape_backslash, std::string& out) {
  std::size_t i = 0;
  while (i < text.size() && i < max_bytes) {
    std::uint32_t code = 0;
    const std::size_t length = Utf8SequenceAt(text, i, code);
    // A length of 0 is taken as a byte outside well-formed UTF-8: only that byte is escaped, and
    // the scan resumes at the next one.
    if (length == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (i + length > max_bytes) break;  // a character is never cut in two
    switch (code) {
      case '\\': out += escape_backslash ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code >= 0x80 && IsControlCode(code)) {
          AppendHex(out, "\\u00", code);
        } else if (IsControlCode(code)) {
          AppendHex(out, "\\x", code);
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  return i;
}

}  // namespace

std::string LogText(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve((text.size() < max_bytes ? text.size() : max_bytes) + 8);
  const std::size_t taken = Escape(text, max_bytes, true, out);
  // For 5000 bytes of ASCII at the default 4096, taken is 4096 and "...(904 more bytes)" follows.
  if (taken < text.size()) out += "...(" + std::to_string(text.size() - taken) + " more bytes)";
  return out;
}

std::string LogLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  Escape(line, line.size(), false, out);
  return out;
}

}  // namespace base

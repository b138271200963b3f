/*
 * Splits a URL text into scheme, host, port and sub-path by successive string searches, and
 * percent-encodes values for queries and paths. Parse takes the scheme off first, then cuts the
 * rest at its first slash and the authority at its first colon. It writes the parsed fields only
 * once every step has passed.
 */
#include "base/Url.h"

#include "base/StringUtility.h"

namespace base {

// Before any Parse the port reads "80", the same default a text without a scheme gets.
Url::Url() : m_port("80") {}

bool Url::Parse(const std::string& url) {
  if (url.empty()) return false;
  m_url = url;

  std::string rest = url;
  std::string protocol = "http";
  const std::string::size_type scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    protocol = StringUtility::ToLower(rest.substr(0, scheme_end));
    rest = rest.substr(scheme_end + 3);
  }
  if (rest.empty()) return false;

  std::string authority = rest;
  std::string sub_path;
  const std::string::size_type slash = rest.find('/');
  if (slash != std::string::npos) {
    authority = rest.substr(0, slash);
    sub_path = rest.substr(slash + 1);
  }

  std::string host = authority;
  std::string port = protocol == "https" ? "443" : "80";
  const std::string::size_type colon = authority.find(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }

  m_protocol = protocol;
  m_host = host;
  m_port = port;
  m_sub_path = sub_path;
  return true;
}

std::string Url::Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first: a space (0x20) becomes "%20" and byte 0xE9 becomes "%E9". c is
      // unsigned, so the shift never gives a negative index.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace base

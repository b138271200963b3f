/*
 * Splits a proxy address into host and port: a leading '[' marks an IPv6 literal ended by ']',
 * otherwise the first colon ends the host, and any port must be decimal digits from 1 to 65535.
 */
#include "settings/ProxyAddress.h"

#include <cstdlib>

bool SplitProxyAddress(const std::string& text, long default_port, std::string& host, long& port) {
  // Set first so that every false return leaves port at 0.
  port = 0;
  std::string port_text;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    const std::string after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // An unbracketed IPv6 address such as "fe80::1" splits at its first colon, leaving port text
    // ":1", which fails the digit check.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = text.substr(colon + 1);
    }
  }
  if (host.empty()) return false;
  if (!has_port) {
    port = default_port;
    return true;
  }
  // Five digits at most keeps strtol within range; "65536" passes this check and is refused below.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long value = std::strtol(port_text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

#ifndef SKYRELAY_BASE_URL_H
#define SKYRELAY_BASE_URL_H

#include <string>

namespace base {

// Splits a URL into protocol, host, port and sub-path with plain string searches. It knows nothing
// else of URL syntax: user information, a query without a "/" before it, or an IPv6 address stay in
// the host or spill into the port; nothing is decoded or validated, and the host keeps its case.
class Url {
 public:
  Url();

  // False for an empty text (nothing changes) and for a text with nothing after its "://" (only the
  // text kept by AsString changes). Without "://" the protocol is "http"; without a port it is
  // "443" for https and "80" for everything else.
  bool Parse(const std::string& url);

  std::string AsString() const { return m_url; }
  std::string GetProtocol() const { return m_protocol; }
  std::string GetHost() const { return m_host; }
  std::string GetPort() const { return m_port; }
  // What follows the first "/" after the host, without that "/".
  std::string GetSubPath() const { return m_sub_path; }

  // Percent-encodes every byte but the unreserved characters (ASCII letters, digits, "-._~"), for a
  // value put into a query or a path segment.
  static std::string Escape(const std::string& text);

 private:
  std::string m_url;
  std::string m_protocol;
  std::string m_host;
  std::string m_port;
  std::string m_sub_path;
};

}  // namespace base

#endif  // SKYRELAY_BASE_URL_H

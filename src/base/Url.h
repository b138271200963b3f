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

  std::string AsString() const { return url_; }
  std::string GetProtocol() const { return protocol_; }
  std::string GetHost() const { return host_; }
  std::string GetPort() const { return port_; }
  // What follows the first "/" after the host, without that "/".
  std::string GetSubPath() const { return sub_path_; }

  // Percent-encodes every byte but the unreserved characters (ASCII letters, digits, "-._~"), for a
  // value put into a query or a path segment.
  static std::string Escape(const std::string& text);

 private:
  std::string url_;
  std::string protocol_;
  std::string host_;
  std::string port_;
  std::string sub_path_;
};

}  // namespace base

#endif  // SKYRELAY_BASE_URL_H

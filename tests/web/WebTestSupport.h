#ifndef SKYRELAY_TESTS_WEB_WEBTESTSUPPORT_H
#define SKYRELAY_TESTS_WEB_WEBTESTSUPPORT_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace webtest {

// A reply as read off the socket until the server closed the connection.
struct Reply {
  std::string raw;
  int status = 0;  // 0 when nothing came back
  std::string content_type;
  std::string body;
};

// Connects to address:port (127.0.0.1 unless named), writes the request, reads until the server closes.
Reply Exchange(unsigned short port, const std::string& request, const std::string& address = "127.0.0.1");

// The same from a child process running as the user uid with the group gid and no other groups
// (the caller must be root): a request from another local user. Sent times times, one connection
// after the other; the last reply is returned.
Reply ExchangeAs(uid_t uid, gid_t gid, unsigned short port, const std::string& request, int times = 1);

// A listening socket on address:port held by a child process running as the user uid with the group
// gid (the caller must be root): another local user's server, bound with IP_FREEBIND / IPV6_FREEBIND
// as any user may, so also on an address the host does not have yet. error() is 0 when it listens, else the
// errno of its bind or listen.
class HeldPort {
 public:
  HeldPort(uid_t uid, gid_t gid, const std::string& address, unsigned short port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int error() const { return m_error; }

 private:
  pid_t m_pid = -1;
  int m_leave = -1;
  int m_error = -1;
};

// Whether this host has the IPv6 loopback address (a socket can be bound to [::1]).
bool HasIpv6Loopback();

// The header lines that forbid framing and type sniffing which the reply lacks ("" when it has all).
std::string MissingSecurityHeaders(const Reply& reply);

// Idle and slow clients connected to 127.0.0.1:port, each on its own socket: half of them send
// nothing, half stop in the middle of the request line.
class IdleClients {
 public:
  IdleClients(unsigned short port, int count);
  // True when the server has closed the i-th connection (waits for it).
  bool Closed(std::size_t i);
  // True when the i-th connection is open and the server has sent nothing on it (does not wait).
  bool Waiting(std::size_t i);

 private:
  boost::asio::io_context m_io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> m_sockets;
};

// The number of descriptors the process holds open.
std::size_t OpenDescriptors(pid_t pid);

}  // namespace webtest

#endif  // SKYRELAY_TESTS_WEB_WEBTESTSUPPORT_H

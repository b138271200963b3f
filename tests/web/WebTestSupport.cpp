/*
 * Test helpers that talk to an HTTP server over TCP and inspect its replies. Exchange sends a
 * request with Boost.Asio and reads until the connection ends; ExchangeAs does the same over IPv4
 * loopback from a forked child running as another uid and gid, piping back only the last of
 * several replies; both pass the raw bytes to Parse for status, Content-Type and body. HeldPort
 * forks a child under another identity that binds and listens on an address until the object is
 * destroyed. IdleClients holds silent or half-sent connections, and the remaining functions probe
 * IPv6 loopback, check security headers and count a process's open descriptors.
 */
#include "WebTestSupport.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace webtest {

namespace {

// Status, type and body of a reply read whole.
Reply Parse(std::string raw) {
  Reply reply;
  reply.raw = std::move(raw);
  // The status is read only after an "HTTP/1.0 " prefix: "HTTP/1.0 404 Not Found" gives 404; any
  // other start leaves the Reply default.
  if (reply.raw.size() >= 12 && reply.raw.compare(0, 9, "HTTP/1.0 ") == 0) {
    reply.status = std::atoi(reply.raw.substr(9, 3).c_str());
  }
  const std::size_t end = reply.raw.find("\r\n\r\n");
  if (end != std::string::npos) {
    reply.body = reply.raw.substr(end + 4);
    const std::string key = "\r\nContent-Type: ";
    const std::size_t type = reply.raw.find(key);
    // Requiring a CRLF before the key and type < end confines the match to header lines, so
    // "Content-Type: " text in the body or status line is ignored.
    if (type != std::string::npos && type < end) {
      const std::size_t begin = type + key.size();
      reply.content_type = reply.raw.substr(begin, reply.raw.find("\r\n", begin) - begin);
    }
  }
  return reply;
}

}  // namespace

Reply Exchange(unsigned short port, const std::string& request, const std::string& address) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address(address), port));
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  std::string raw;
  char buffer[4096];
  // Reads until any error, end of stream included, so the reply is complete only if the server
  // closes the connection; a write error is not checked.
  for (;;) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec) break;
    raw.append(buffer, n);
  }
  return Parse(std::move(raw));
}

// A default Reply means the pipe, fork or child failed; exit codes 2 to 5 mark identity, connect,
// send and pipe-write failures.
Reply ExchangeAs(uid_t uid, gid_t gid, unsigned short port, const std::string& request, int times) {
  int out[2];
  if (::pipe(out) != 0) return Reply();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Plain system calls only: the parent may have other threads.
    ::close(out[0]);
    // Supplementary groups and the gid are dropped before the uid, because once the uid is
    // unprivileged setgid would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int time = 1; time <= times; ++time) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
      for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the child.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) ::_exit(4);
        sent += static_cast<std::size_t>(n);
      }
      char buffer[4096];
      ssize_t n;
      // Only the last reply is handed back.
      while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        // Replies to earlier attempts are read and discarded, so with times 3 the first two
        // connections just drain.
        if (time == times && ::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
      }
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string raw;
  char buffer[4096];
  ssize_t n;
  // The pipe reaches end of file once the child exits; EINTR retries the read instead of ending
  // it.
  while (pid > 0 && ((n = ::read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Reply();
  return Parse(std::move(raw));
}

// The child reports its errno (0 on success) through the report pipe, then blocks on the leave
// pipe; m_error is set only if that report arrives in full.
HeldPort::HeldPort(uid_t uid, gid_t gid, const std::string& address, unsigned short port) {
  sockaddr_storage where{};
  socklen_t length = 0;
  const boost::asio::ip::tcp::endpoint end(boost::asio::ip::make_address(address), port);
  std::memcpy(&where, end.data(), end.size());
  length = static_cast<socklen_t>(end.size());
  int report[2];
  int leave[2];
  if (::pipe(report) != 0) return;
  if (::pipe(leave) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  m_pid = ::fork();
  if (m_pid == 0) {
    // Plain system calls only: the parent may have other threads.
    ::close(report[0]);
    ::close(leave[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(where.ss_family, SOCK_STREAM, 0);
    int error = fd < 0 ? errno : 0;
    const int on = 1;
    // V6ONLY keeps an IPv6 bind from also claiming the same IPv4 port.
    if (error == 0 && where.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    // As any user may: also an address the host does not have yet.
    if (error == 0 && where.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof(on));
    if (error == 0 && where.ss_family == AF_INET) ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on));
    if (error == 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (error == 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) error = errno;
    if (error == 0 && ::listen(fd, 8) != 0) error = errno;
    if (::write(report[1], &error, sizeof(error)) != sizeof(error)) ::_exit(3);
    // The read returns only when the parent closes the other end, so the socket stays bound and
    // listening until then.
    char byte;
    (void)::read(leave[0], &byte, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(leave[0]);
  // The write end is kept so the destructor can release the child by closing it.
  m_leave = leave[1];
  int error = -1;
  if (m_pid > 0 && ::read(report[0], &error, sizeof(error)) == sizeof(error)) m_error = error;
  ::close(report[0]);
}

// Closing the leave pipe must come before waiting; otherwise the child stays blocked in read and
// waitpid never returns.
HeldPort::~HeldPort() {
  if (m_leave >= 0) ::close(m_leave);
  int status = 0;
  if (m_pid > 0) ::waitpid(m_pid, &status, 0);
}

bool HasIpv6Loopback() {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(tcp::v6(), ec);
  // Binding ::1 on port 0 tests IPv6 loopback support without claiming a fixed port.
  if (!ec) probe.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

std::string MissingSecurityHeaders(const Reply& reply) {
  // Keeping the last header's CRLF lets every header be matched between CRLFs; with no blank line,
  // npos + 2 wraps to 1, so all three are reported missing.
  const std::string head = reply.raw.substr(0, reply.raw.find("\r\n\r\n") + 2);
  std::string missing;
  for (const char* line : {"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'",
                           "X-Content-Type-Options: nosniff"}) {
    // Each header must match exactly, value included; the result lists the missing ones separated
    // by "; " and is empty when all are present.
    if (head.find(std::string("\r\n") + line + "\r\n") == std::string::npos) missing += line + std::string("; ");
  }
  return missing;
}

IdleClients::IdleClients(unsigned short port, int count) {
  using boost::asio::ip::tcp;
  for (int i = 0; i < count; ++i) {
    m_sockets.emplace_back(new tcp::socket(m_io));
    m_sockets.back()->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // Odd-indexed sockets send a partial request line and even ones send nothing; with count 4,
    // sockets 1 and 3 are partial.
    if (i % 2 == 1) boost::asio::write(*m_sockets.back(), boost::asio::buffer(std::string("GET / HT")));
  }
}

// Blocks until data or closure; a byte received counts as not closed.
bool IdleClients::Closed(std::size_t i) {
  char byte;
  boost::system::error_code ec;
  m_sockets.at(i)->read_some(boost::asio::buffer(&byte, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

bool IdleClients::Waiting(std::size_t i) {
  char byte;
  boost::system::error_code ec;
  // A non-blocking read reports would_block only when the connection is open with nothing pending;
  // blocking mode is restored afterwards.
  m_sockets.at(i)->non_blocking(true);
  m_sockets.at(i)->read_some(boost::asio::buffer(&byte, 1), ec);
  m_sockets.at(i)->non_blocking(false);
  return ec == boost::asio::error::would_block;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t count = 0;
  // Each entry in the process's /proc fd directory is one open descriptor; the iterator throws if
  // the directory cannot be read.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace webtest

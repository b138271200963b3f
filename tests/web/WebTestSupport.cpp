#include "WebTestSupport.h"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace webtest {

Reply Exchange(unsigned short port, const std::string& request) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  Reply reply;
  char buffer[4096];
  for (;;) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec) break;
    reply.raw.append(buffer, n);
  }
  if (reply.raw.size() >= 12 && reply.raw.compare(0, 9, "HTTP/1.0 ") == 0) {
    reply.status = std::atoi(reply.raw.substr(9, 3).c_str());
  }
  const std::size_t end = reply.raw.find("\r\n\r\n");
  if (end != std::string::npos) {
    reply.body = reply.raw.substr(end + 4);
    const std::string key = "\r\nContent-Type: ";
    const std::size_t type = reply.raw.find(key);
    if (type != std::string::npos && type < end) {
      const std::size_t begin = type + key.size();
      reply.content_type = reply.raw.substr(begin, reply.raw.find("\r\n", begin) - begin);
    }
  }
  return reply;
}

std::string MissingSecurityHeaders(const Reply& reply) {
  const std::string head = reply.raw.substr(0, reply.raw.find("\r\n\r\n") + 2);
  std::string missing;
  for (const char* line : {"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'",
                           "X-Content-Type-Options: nosniff"}) {
    if (head.find(std::string("\r\n") + line + "\r\n") == std::string::npos) missing += line + std::string("; ");
  }
  return missing;
}

IdleClients::IdleClients(unsigned short port, int count) {
  using boost::asio::ip::tcp;
  for (int i = 0; i < count; ++i) {
    m_sockets.emplace_back(new tcp::socket(m_io));
    m_sockets.back()->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    if (i % 2 == 1) boost::asio::write(*m_sockets.back(), boost::asio::buffer(std::string("GET / HT")));
  }
}

bool IdleClients::Closed(std::size_t i) {
  char byte;
  boost::system::error_code ec;
  m_sockets.at(i)->read_some(boost::asio::buffer(&byte, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

bool IdleClients::Waiting(std::size_t i) {
  char byte;
  boost::system::error_code ec;
  m_sockets.at(i)->non_blocking(true);
  m_sockets.at(i)->read_some(boost::asio::buffer(&byte, 1), ec);
  m_sockets.at(i)->non_blocking(false);
  return ec == boost::asio::error::would_block;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace webtest

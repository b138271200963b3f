#include "WebTestSupport.h"

#include <cstdlib>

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

}  // namespace webtest

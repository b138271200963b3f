#ifndef SKYRELAY_WEB_CONNECTION_H
#define SKYRELAY_WEB_CONNECTION_H

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/reply.h"
#include "web/request.h"
#include "web/request_parser.h"

namespace http {
namespace server {

class connection_manager;
class request_handler;

// Limits every connection of a server works within.
struct connection_limits {
  std::size_t max_header_bytes = request_parser::kDefaultMaxHeaderBytes;
  std::size_t max_body_bytes = request_parser::kDefaultMaxBodyBytes;
  // Time for the client to send its whole request, and again for the reply to be written.
  std::chrono::milliseconds timeout{10000};
};

// One accepted TCP connection: reads one request, writes one reply, closes.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(boost::asio::io_context& io_service, connection_manager& manager,
             request_handler& handler, const connection_limits& limits);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  boost::asio::ip::tcp::socket& socket() { return m_socket; }

  // Starts the first read and the deadline.
  void start();
  // Closes the socket; pending operations complete as aborted.
  void stop();

 private:
  void start_read();
  void handle_read(const boost::system::error_code& error, std::size_t bytes_transferred);
  void start_write();
  void handle_write(const boost::system::error_code& error);
  void arm_deadline();
  void handle_deadline(const boost::system::error_code& error);

  boost::asio::ip::tcp::socket m_socket;
  connection_manager& m_connection_manager;
  request_handler& m_request_handler;
  std::array<char, 8192> m_buffer;
  request m_request;
  request_parser m_request_parser;
  reply m_reply;
  boost::asio::steady_timer m_deadline;
  std::chrono::milliseconds m_timeout;
};

typedef std::shared_ptr<connection> connection_ptr;

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_CONNECTION_H

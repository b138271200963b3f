#ifndef SKYRELAY_WEB_CONNECTION_H
#define SKYRELAY_WEB_CONNECTION_H

#include <array>
#include <chrono>
#include <cstdint>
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
  // Time for the client to send its request line and headers (idle and slow clients are cut off
  // early), then for the whole request, body included; and again for the reply to be written.
  std::chrono::milliseconds head_timeout{5000};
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

  // True while the request has not yet arrived whole: the connection waits on its client.
  bool waiting_for_request() const { return m_phase == reading; }
  // The order of acceptance, given by the connection manager.
  std::uint64_t sequence() const { return m_sequence; }
  void set_sequence(std::uint64_t sequence) { m_sequence = sequence; }

 private:
  void start_read();
  void handle_read(const boost::system::error_code& error, std::size_t bytes_transferred);
  void start_write();
  void handle_write(const boost::system::error_code& error);
  void arm_deadline(boost::asio::steady_timer::time_point expiry);
  void handle_deadline(const boost::system::error_code& error);

  enum phase { reading, handling, writing };

  boost::asio::ip::tcp::socket m_socket;
  connection_manager& m_connection_manager;
  request_handler& m_request_handler;
  std::array<char, 8192> m_buffer;
  request m_request;
  request_parser m_request_parser;
  reply m_reply;
  boost::asio::steady_timer m_deadline;
  const connection_limits m_limits;
  boost::asio::steady_timer::time_point m_accepted;
  phase m_phase = reading;
  std::uint64_t m_sequence = 0;
};

typedef std::shared_ptr<connection> connection_ptr;

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_CONNECTION_H

#include "web/connection.h"

#include <algorithm>
#include <exception>

#include <boost/asio/write.hpp>

#include "base/LogText.h"
#include "base/Logger.h"
#include "web/connection_manager.h"
#include "web/peer_user.h"
#include "web/request_handler.h"

namespace http {
namespace server {

namespace {
// Each read asks for at most this many bytes into the start of the buffer.
constexpr std::size_t kReadSize = 4096;
}  // namespace

connection::connection(boost::asio::io_context& io_service, connection_manager& manager,
                       request_handler& handler, const connection_limits& limits)
    : m_socket(io_service),
      m_connection_manager(manager),
      m_request_handler(handler),
      m_request_parser(limits.max_header_bytes, limits.max_body_bytes),
      m_deadline(io_service),
      m_limits(limits) {}

void connection::start() {
  // Who is at the other end, asked while the client holds its socket: the request must not say it.
  boost::system::error_code local_error, remote_error;
  const auto local = m_socket.local_endpoint(local_error);
  const auto remote = m_socket.remote_endpoint(remote_error);
  m_request.peer_known = !local_error && !remote_error && LookupPeerUser(local, remote, m_request.peer_uid);
  m_accepted = boost::asio::steady_timer::clock_type::now();
  arm_deadline(m_accepted + std::min(m_limits.head_timeout, m_limits.timeout));
  start_read();
}

void connection::stop() {
  boost::system::error_code ignored;
  m_socket.close(ignored);
  m_deadline.cancel();
}

void connection::start_read() {
  auto self = shared_from_this();
  m_socket.async_read_some(boost::asio::buffer(m_buffer.data(), kReadSize),
                           [self](const boost::system::error_code& error, std::size_t n) {
                             self->handle_read(error, n);
                           });
}

void connection::handle_read(const boost::system::error_code& error, std::size_t bytes_transferred) {
  if (error) {
    if (error != boost::asio::error::operation_aborted) {
      m_connection_manager.stop(shared_from_this());
    }
    return;
  }
  // The request may carry a password: it is never echoed or logged whole.
  const char* begin = m_buffer.data();
  m_request.raw.append(begin, bytes_transferred);
  const boost::tribool result =
      m_request_parser.parse(m_request, begin, begin + bytes_transferred).first;
  if (result) {
    SKY_LOG(trace) << "Start handler request:" << base::LogText(m_request.uri.substr(0, m_request.uri.find('?')));
    // An action may take its time (a sign-in); the client waits for it, so no deadline runs.
    m_phase = handling;
    m_deadline.cancel();
    auto self = shared_from_this();
    try {
      m_request_handler.handle_request(m_request, m_reply, [self]() { self->start_write(); });
    } catch (const std::exception& e) {
      SKY_LOG(error) << "exception while handling a request: " << e.what();
      m_reply = reply::stock_reply(reply::internal_server_error);
      start_write();
    } catch (...) {
      SKY_LOG(error) << "unknown exception while handling a request";
      m_reply = reply::stock_reply(reply::internal_server_error);
      start_write();
    }
  } else if (!result) {
    m_reply = reply::stock_reply(m_request_parser.error());
    start_write();
  } else {
    // Once the head is in, the body has until the request's whole time is up.
    if (m_request_parser.reading_body() &&
        m_deadline.expiry() < m_accepted + m_limits.timeout) {
      arm_deadline(m_accepted + m_limits.timeout);
    }
    start_read();
  }
}

void connection::start_write() {
  if (m_phase == writing) return;
  m_phase = writing;
  if (!m_socket.is_open()) return;  // closed while the action ran
  arm_deadline(boost::asio::steady_timer::clock_type::now() + m_limits.timeout);
  auto self = shared_from_this();
  boost::asio::async_write(m_socket, m_reply.to_buffers(),
                           [self](const boost::system::error_code& error, std::size_t) {
                             self->handle_write(error);
                           });
}

void connection::handle_write(const boost::system::error_code& error) {
  if (!error) {
    boost::system::error_code ignored;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }
  if (error != boost::asio::error::operation_aborted) {
    m_connection_manager.stop(shared_from_this());
  }
}

void connection::arm_deadline(boost::asio::steady_timer::time_point expiry) {
  m_deadline.expires_at(expiry);
  auto self = shared_from_this();
  m_deadline.async_wait([self](const boost::system::error_code& error) { self->handle_deadline(error); });
}

void connection::handle_deadline(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || !m_socket.is_open()) return;
  if (m_deadline.expiry() > boost::asio::steady_timer::clock_type::now()) return;
  SKY_LOG(debug) << "closing a connection that timed out";
  m_connection_manager.stop(shared_from_this());
}

}  // namespace server
}  // namespace http

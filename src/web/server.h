#ifndef SKYRELAY_WEB_SERVER_H
#define SKYRELAY_WEB_SERVER_H

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/action_runner.h"
#include "web/connection.h"
#include "web/connection_manager.h"
#include "web/request_handler.h"

namespace http {
namespace server {

struct server_options {
  connection_limits limits;
  // At most this many connections are open (which bounds the descriptors the server uses). At the
  // cap a new connection takes the place of the oldest one still waiting for its request; only when
  // every one is busy is the new one closed.
  std::size_t max_connections = 256;
  // Actions for which this answers true may block: they run one at a time on the server's action
  // thread, at most max_queued_actions waiting (more are answered 503).
  request_handler::MayBlock may_block;
  std::size_t max_queued_actions = 8;
  // Who may use the pages and actions (request_handler::set_admins).
  print_admins admins;
};

// The loopback HTTP server: one request per connection, every handler on the thread inside run().
class server {
 public:
  // Resolves, binds and listens on address and port ("0" picks a free port), then starts accepting.
  // Throws boost::system::system_error when that fails (for instance when the port is taken).
  server(const std::string& address, const std::string& port, const std::string& doc_root,
         request_handler::Dispatch dispatch = request_handler::Dispatch(),
         const server_options& options = server_options());
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Runs the I/O service on the calling thread until no work is left (soon after stop()).
  void run();
  // Callable from any thread: posts the stop and returns at once. Connections still waiting for
  // their request are closed; an action that is running ends as it will, waiting ones are dropped,
  // and both are answered whole as stopping (request_handler::kStoppingAnswer) before run() returns.
  void stop();
  // Refuses further actions, drops waiting ones and waits for the running one to return. Any thread
  // but the action thread.
  void stop_actions();

  // The port the server listens on.
  unsigned short port() const { return m_port; }
  boost::asio::io_context& io_service() { return m_io_service; }

 private:
  void start_accept();
  void handle_accept(const boost::system::error_code& error);
  void handle_stop();

  boost::asio::io_context m_io_service;
  action_runner m_actions;  // joined before the I/O service goes
  boost::asio::ip::tcp::acceptor m_acceptor;
  connection_manager m_connection_manager;
  connection_ptr m_new_connection;
  request_handler m_request_handler;
  server_options m_options;
  boost::asio::steady_timer m_accept_retry;
  unsigned short m_port = 0;
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_SERVER_H

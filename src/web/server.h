#ifndef SKYRELAY_WEB_SERVER_H
#define SKYRELAY_WEB_SERVER_H

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/action_runner.h"
#include "web/connection.h"
#include "web/connection_manager.h"
#include "web/request_handler.h"
#include "web/summary_log.h"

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

// Thrown when the server cannot listen on one of its addresses: which one ("[::1]:8000") and why.
class listen_error : public std::runtime_error {
 public:
  listen_error(const std::string& where, const boost::system::error_code& code)
      : std::runtime_error(where + ": " + code.message()), m_where(where), m_code(code) {}
  const std::string& where() const { return m_where; }
  const boost::system::error_code& code() const { return m_code; }

 private:
  std::string m_where;
  boost::system::error_code m_code;
};

// The loopback HTTP server: one request per connection, every handler on the thread inside run().
class server {
 public:
  // The loopback addresses a browser may reach for "localhost": both are held, so that no other
  // user can listen on the one left free.
  static const std::vector<std::string>& loopback_addresses();

  // Binds and listens on every address at the same port ("0" picks a free one), then starts
  // accepting. An address the host does not have yet (IPv6 turned off on lo, or not up) is held all
  // the same (IP_FREEBIND), so that no other user can take the port there before it comes; only
  // IPv6 on a kernel without IPv6 at all is left out. Any other failure on any address throws
  // listen_error (for instance when the port is taken on one of them), as does having none.
  server(const std::vector<std::string>& addresses, const std::string& port, const std::string& doc_root,
         request_handler::Dispatch dispatch = request_handler::Dispatch(),
         const server_options& options = server_options());
  server(const std::string& address, const std::string& port, const std::string& doc_root,
         request_handler::Dispatch dispatch = request_handler::Dispatch(),
         const server_options& options = server_options())
      : server(std::vector<std::string>{address}, port, doc_root, std::move(dispatch), options) {}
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

  // The port the server listens on, and the addresses it holds.
  unsigned short port() const { return m_port; }
  std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;
  boost::asio::io_context& io_service() { return m_io_service; }

 private:
  struct listener {
    explicit listener(boost::asio::io_context& io) : acceptor(io), retry(io) {}
    boost::asio::ip::tcp::acceptor acceptor;
    connection_ptr next;
    boost::asio::steady_timer retry;
  };
  // Opens listeners on every address at port; false (nothing kept) when port was "0" and the port
  // picked on the first address is taken on another, so that the caller picks again.
  bool listen_all(const std::vector<std::string>& addresses, unsigned short port);
  // A listener on address at port, or null with why (ec); where: the address and port as said.
  std::unique_ptr<listener> open_listener(const std::string& address, unsigned short port, std::string& where,
                                          boost::system::error_code& ec);
  void start_accept(listener& on);
  void handle_accept(listener& on, const boost::system::error_code& error);
  void handle_stop();

  boost::asio::io_context m_io_service;
  action_runner m_actions;  // joined before the I/O service goes
  std::vector<std::unique_ptr<listener>> m_listeners;
  connection_manager m_connection_manager;
  request_handler m_request_handler;
  server_options m_options;
  unsigned short m_port = 0;
  // Anyone on the host can open connections: these warnings are summarised.
  summary_log m_busy_log{"connections closed at the cap"};
  summary_log m_accept_log{"failed accepts"};
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_SERVER_H

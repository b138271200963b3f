#include "web/server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <netinet/in.h>

#include "base/Logger.h"

namespace http {
namespace server {

namespace {
// Pause before accepting again after the process ran out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// The system's deepest queue: a burst of connections (a thousand idle clients) must not make the
// kernel drop the user's own connection attempt, which would then wait a second or more to retry.
constexpr int kListenBacklog = boost::asio::socket_base::max_listen_connections;
// How often a free port is picked again when the one picked is taken on another address.
constexpr int kPickAttempts = 16;
using boost::asio::ip::tcp;
// Binding an address the host does not have (yet), which needs no privilege.
using free_bind_v4 = boost::asio::detail::socket_option::boolean<IPPROTO_IP, IP_FREEBIND>;
using free_bind_v6 = boost::asio::detail::socket_option::boolean<IPPROTO_IPV6, IPV6_FREEBIND>;
}  // namespace

const std::vector<std::string>& server::loopback_addresses() {
  static const std::vector<std::string> addresses{"127.0.0.1", "::1"};
  return addresses;
}

server::server(const std::vector<std::string>& addresses, const std::string& port, const std::string& doc_root,
               request_handler::Dispatch dispatch, const server_options& options)
    : m_io_service(1),
      m_actions(m_io_service, options.max_queued_actions),
      m_request_handler(doc_root, std::move(dispatch)),
      m_options(options) {
  unsigned long number = 0;
  std::size_t used = 0;
  try {
    number = std::stoul(port, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != port.size() || number > 65535) {
    throw listen_error("port \"" + port + "\"", make_error_code(boost::system::errc::invalid_argument));
  }
  // A free port picked on the first address may be taken on another: pick again, a few times.
  for (int attempt = 0; !listen_all(addresses, static_cast<unsigned short>(number)); ++attempt) {
    if (attempt == kPickAttempts) {
      throw listen_error("a free port on every loopback address",
                         make_error_code(boost::system::errc::address_in_use));
    }
  }
  m_request_handler.set_port(m_port);
  m_request_handler.set_admins(m_options.admins);
  if (m_options.may_block) m_request_handler.set_action_runner(&m_actions, m_options.may_block);
  for (auto& on : m_listeners) start_accept(*on);
}

std::unique_ptr<server::listener> server::open_listener(const std::string& text, unsigned short port,
                                                        std::string& where, boost::system::error_code& ec) {
  const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  where = (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(port);
  if (ec) return nullptr;
  const tcp::endpoint endpoint(address, port);
  auto on = std::make_unique<listener>(m_io_service);
  on->acceptor.open(endpoint.protocol(), ec);
  if (!ec && address.is_v6()) on->acceptor.set_option(boost::asio::ip::v6_only(true), ec);
  // Bound before the host has the address (IPv6 off on lo, or not up yet), the port is the page's
  // there from the start: no other user can take it and answer browsers sent to localhost.
  if (!ec && address.is_v6()) on->acceptor.set_option(free_bind_v6(true), ec);
  if (!ec && address.is_v4()) on->acceptor.set_option(free_bind_v4(true), ec);
  if (!ec) on->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) on->acceptor.bind(endpoint, ec);
  if (!ec) on->acceptor.listen(kListenBacklog, ec);
  if (ec) return nullptr;
  return on;
}

bool server::listen_all(const std::vector<std::string>& addresses, unsigned short port) {
  m_listeners.clear();
  m_port = port;
  for (const std::string& text : addresses) {
    boost::system::error_code ec;
    std::string where;
    std::unique_ptr<listener> on = open_listener(text, m_port, where, ec);
    if (ec == boost::asio::error::address_family_not_supported) {
      // A kernel without IPv6 at all: no one can listen there, nor be reached.
      SKY_LOG(info) << "the web user interface leaves out " << where << ": " << ec.message();
      continue;
    }
    if (ec == boost::asio::error::address_in_use && port == 0 && m_port != 0) {
      m_listeners.clear();
      return false;
    }
    if (ec) throw listen_error(where, ec);
    if (m_port == 0) m_port = on->acceptor.local_endpoint().port();
    m_listeners.push_back(std::move(on));
  }
  if (m_listeners.empty()) {
    throw listen_error("port " + std::to_string(port), make_error_code(boost::system::errc::address_not_available));
  }
  return true;
}

std::vector<tcp::endpoint> server::endpoints() const {
  std::vector<tcp::endpoint> held;
  for (const auto& on : m_listeners) {
    boost::system::error_code ec;
    const tcp::endpoint end = on->acceptor.local_endpoint(ec);
    if (!ec) held.push_back(end);
  }
  return held;
}

void server::run() { m_io_service.run(); }

void server::stop() { boost::asio::post(m_io_service, [this]() { handle_stop(); }); }

void server::stop_actions() { m_actions.stop(); }

void server::start_accept(listener& on) {
  on.next = std::make_shared<connection>(m_io_service, m_connection_manager, m_request_handler, m_options.limits);
  on.acceptor.async_accept(on.next->socket(),
                           [this, &on](const boost::system::error_code& error) { handle_accept(on, error); });
}

void server::handle_accept(listener& on, const boost::system::error_code& error) {
  if (!on.acceptor.is_open()) return;
  if (!error) {
    if (m_connection_manager.size() >= m_options.max_connections &&
        !m_connection_manager.evict_oldest_idle()) {
      m_busy_log.warning("too many busy connections; closing a new one");
      on.next->stop();
    } else {
      m_connection_manager.start(on.next);
    }
    start_accept(on);
    return;
  }
  if (error == boost::asio::error::operation_aborted) return;
  m_accept_log.warning("accept failed: " + error.message());
  on.retry.expires_after(kAcceptRetryDelay);
  on.retry.async_wait([this, &on](const boost::system::error_code& wait_error) {
    if (!wait_error && on.acceptor.is_open()) start_accept(on);
  });
}

void server::handle_stop() {
  for (auto& on : m_listeners) {
    boost::system::error_code ignored;
    on->acceptor.close(ignored);
    on->retry.cancel();
  }
  m_actions.close();
  m_connection_manager.stop_waiting();
}

}  // namespace server
}  // namespace http

#include "web/server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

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
      m_options(options),
      m_retry_timer(m_io_service) {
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
  if (!m_left_out.empty()) watch_left_out();
}

bool server::lacks_address(const boost::system::error_code& ec) {
  return ec == boost::asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available;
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
  if (!ec) on->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) on->acceptor.bind(endpoint, ec);
  if (!ec) on->acceptor.listen(kListenBacklog, ec);
  if (ec) return nullptr;
  return on;
}

bool server::listen_all(const std::vector<std::string>& addresses, unsigned short port) {
  m_listeners.clear();
  m_left_out.clear();
  m_port = port;
  for (const std::string& text : addresses) {
    boost::system::error_code ec;
    std::string where;
    std::unique_ptr<listener> on = open_listener(text, m_port, where, ec);
    if (lacks_address(ec)) {
      // The host lacks this address (IPv6 turned off or not up yet): no one can listen on it, nor be
      // reached there, until it comes.
      SKY_LOG(info) << "the web user interface leaves out " << where << " until it exists: " << ec.message();
      m_left_out.push_back(text);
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

void server::watch_left_out() {
  watch_address_changes();
  arm_retry();
}

void server::arm_retry() {
  m_retry_timer.expires_after(m_options.address_retry);
  m_retry_timer.async_wait([this](const boost::system::error_code& error) {
    if (error || m_left_out.empty()) return;
    take_left_out();
    if (!m_left_out.empty()) arm_retry();
  });
}

void server::watch_address_changes() {
  if (!m_address_changes) {
    // The kernel tells every change of the host's links and addresses; without it, the timer alone.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return;
    }
    m_address_changes = std::make_unique<boost::asio::posix::stream_descriptor>(m_io_service, fd);
    m_address_change_buffer.resize(8192);
  }
  m_address_changes->async_read_some(
      boost::asio::buffer(m_address_change_buffer), [this](const boost::system::error_code& error, std::size_t) {
        if (error == boost::asio::error::operation_aborted || !m_address_changes) return;
        take_left_out();
        // A lost message (a full queue) is still a change; a socket that fails leaves the timer.
        if (!m_left_out.empty() && (!error || error == boost::asio::error::no_buffer_space)) watch_address_changes();
      });
}

void server::take_left_out() {
  std::vector<std::string> still;
  for (const std::string& text : m_left_out) {
    boost::system::error_code ec;
    std::string where;
    std::unique_ptr<listener> on = open_listener(text, m_port, where, ec);
    if (on) {
      SKY_LOG(info) << "the web user interface now listens on " << where << " too";
      m_listeners.push_back(std::move(on));
      start_accept(*m_listeners.back());
      continue;
    }
    still.push_back(text);
    if (!lacks_address(ec) && m_left_out_error != where + ec.message()) {
      // Another program holds the page's address: browsers sent to localhost may reach it.
      SKY_LOG(error) << "the web user interface cannot listen on " << where << ": " << ec.message()
                     << "; stop the program that holds it (the connector tries again)";
      m_left_out_error = where + ec.message();
    }
  }
  m_left_out.swap(still);
  if (m_left_out.empty()) end_watch();
}

void server::end_watch() {
  m_retry_timer.cancel();
  if (m_address_changes) {
    boost::system::error_code ignored;
    m_address_changes->close(ignored);
    m_address_changes.reset();
  }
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
  m_left_out.clear();
  end_watch();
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

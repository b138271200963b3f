#include "web/server.h"

#include <boost/asio/post.hpp>

#include "base/Logger.h"

namespace http {
namespace server {

namespace {
// Pause before accepting again after the process ran out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// The system's deepest queue: a burst of connections (a thousand idle clients) must not make the
// kernel drop the user's own connection attempt, which would then wait a second or more to retry.
constexpr int kListenBacklog = boost::asio::socket_base::max_listen_connections;
}  // namespace

server::server(const std::string& address, const std::string& port, const std::string& doc_root,
               request_handler::Dispatch dispatch, const server_options& options)
    : m_io_service(1),
      m_actions(m_io_service, options.max_queued_actions),
      m_acceptor(m_io_service),
      m_request_handler(doc_root, std::move(dispatch)),
      m_options(options),
      m_accept_retry(m_io_service) {
  boost::asio::ip::tcp::resolver resolver(m_io_service);
  const boost::asio::ip::tcp::endpoint endpoint =
      *resolver.resolve(address, port, boost::asio::ip::tcp::resolver::address_configured).begin();
  m_acceptor.open(endpoint.protocol());
  m_acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  m_acceptor.bind(endpoint);
  m_acceptor.listen(kListenBacklog);
  m_port = m_acceptor.local_endpoint().port();
  m_request_handler.set_port(m_port);
  m_request_handler.set_admins(m_options.admins);
  if (m_options.may_block) m_request_handler.set_action_runner(&m_actions, m_options.may_block);
  start_accept();
}

void server::run() { m_io_service.run(); }

void server::stop() { boost::asio::post(m_io_service, [this]() { handle_stop(); }); }

void server::stop_actions() { m_actions.stop(); }

void server::start_accept() {
  m_new_connection = std::make_shared<connection>(m_io_service, m_connection_manager,
                                                  m_request_handler, m_options.limits);
  m_acceptor.async_accept(m_new_connection->socket(),
                          [this](const boost::system::error_code& error) { handle_accept(error); });
}

void server::handle_accept(const boost::system::error_code& error) {
  if (!m_acceptor.is_open()) return;
  if (!error) {
    if (m_connection_manager.size() >= m_options.max_connections &&
        !m_connection_manager.evict_oldest_idle()) {
      SKY_LOG(warning) << "too many busy connections; closing a new one";
      m_new_connection->stop();
    } else {
      m_connection_manager.start(m_new_connection);
    }
    start_accept();
    return;
  }
  if (error == boost::asio::error::operation_aborted) return;
  SKY_LOG(error) << "accept failed: " << error.message();
  m_accept_retry.expires_after(kAcceptRetryDelay);
  m_accept_retry.async_wait([this](const boost::system::error_code& wait_error) {
    if (!wait_error && m_acceptor.is_open()) start_accept();
  });
}

void server::handle_stop() {
  boost::system::error_code ignored;
  m_acceptor.close(ignored);
  m_accept_retry.cancel();
  m_actions.close();
  m_connection_manager.stop_waiting();
}

}  // namespace server
}  // namespace http

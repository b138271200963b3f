#include "web/connection_manager.h"

namespace http {
namespace server {

void connection_manager::start(connection_ptr c) {
  m_connections.insert(c);
  c->start();
}

void connection_manager::stop(connection_ptr c) {
  m_connections.erase(c);
  c->stop();
}

void connection_manager::stop_all() {
  for (const connection_ptr& c : m_connections) c->stop();
  m_connections.clear();
}

}  // namespace server
}  // namespace http

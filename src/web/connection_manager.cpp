/*
 * Keeps open connections in a map keyed by an increasing sequence number, so iteration runs from
 * oldest to newest. stop() erases an entry only when it holds that same pointer, yet always stops
 * the connection.
 */
#include "web/connection_manager.h"

namespace http {
namespace server {

void connection_manager::start(connection_ptr c) {
  c->set_sequence(++m_next_sequence);
  m_connections[c->sequence()] = c;
  c->start();
}

void connection_manager::stop(connection_ptr c) {
  const auto found = m_connections.find(c->sequence());
  if (found != m_connections.end() && found->second == c) m_connections.erase(found);
  c->stop();
}

void connection_manager::stop_waiting() {
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    if (it->second->waiting_for_request()) {
      const connection_ptr waiting = it->second;
      // The local copy keeps the connection alive through stop() after the map drops its
      // reference.
      it = m_connections.erase(it);
      waiting->stop();
    } else {
      ++it;
    }
  }
}

bool connection_manager::evict_oldest_idle() {
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (!it->second->waiting_for_request()) continue;
    const connection_ptr oldest = it->second;
    m_connections.erase(it);
    oldest->stop();
    return true;
  }
  return false;
}

}  // namespace server
}  // namespace http

#ifndef SKYRELAY_WEB_CONNECTION_MANAGER_H
#define SKYRELAY_WEB_CONNECTION_MANAGER_H

#include <set>

#include "web/connection.h"

namespace http {
namespace server {

// The open connections of a server, so that they can all be closed when it stops.
class connection_manager {
 public:
  connection_manager() = default;
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Adds the connection to the set and starts it.
  void start(connection_ptr c);
  // Removes the connection from the set and stops it.
  void stop(connection_ptr c);
  // Stops every connection of the set and empties it.
  void stop_all();

  std::size_t size() const { return m_connections.size(); }

 private:
  std::set<connection_ptr> m_connections;
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_CONNECTION_MANAGER_H

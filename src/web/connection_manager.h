#ifndef SKYRELAY_WEB_CONNECTION_MANAGER_H
#define SKYRELAY_WEB_CONNECTION_MANAGER_H

#include <cstdint>
#include <map>

#include "web/connection.h"

namespace http {
namespace server {

// The open connections of a server in the order they were accepted, so that they can all be closed
// when it stops, and the oldest idle one can make room for a new client.
class connection_manager {
 public:
  connection_manager() = default;
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Adds the connection to the set and starts it.
  void start(connection_ptr c);
  // Removes the connection from the set and stops it.
  void stop(connection_ptr c);
  // For a stop of the server: stops every connection that still waits for its request. One with a
  // request in hand stays until its answer is written whole (within its write time-out), so that a
  // client never gets a cut answer.
  void stop_waiting();
  // Stops the oldest connection that still waits for its request. False when every one is busy.
  bool evict_oldest_idle();

  std::size_t size() const { return m_connections.size(); }

 private:
  std::map<std::uint64_t, connection_ptr> m_connections;
  std::uint64_t m_next_sequence = 0;
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_CONNECTION_MANAGER_H

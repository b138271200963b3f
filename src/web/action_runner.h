#ifndef SKYRELAY_WEB_ACTION_RUNNER_H
#define SKYRELAY_WEB_ACTION_RUNNER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace http {
namespace server {

// Runs the actions that may block (on the network or on another thread) one at a time on a thread
// of its own, so that the server's thread goes on serving pages and status queries. Each action's
// completion runs back on the server's I/O service, which keeps running until it has; every queued
// action gets its completion, also one that a close drops unrun (closed() then tells it so).
class action_runner {
 public:
  action_runner(boost::asio::io_context& io, std::size_t max_queued);
  // Stops and joins.
  ~action_runner();
  action_runner(const action_runner&) = delete;
  action_runner& operator=(const action_runner&) = delete;

  // Queues work; completion follows on the I/O service once work has returned. False (and nothing
  // runs) when max_queued actions are already waiting or the runner is closed.
  bool post(std::function<void()> work, std::function<void()> completion);
  // Refuses new work and drops the work not yet started (their completions follow at once); the
  // running action ends as it will, and its completion still runs. Any thread.
  void close();
  bool closed() const;
  // close(), then waits until the running action has returned. Never on the action thread.
  void stop();

 private:
  typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard;
  struct item {
    std::function<void()> work;
    std::function<void()> completion;
    std::shared_ptr<work_guard> guard;
  };

  void thread_main();
  // Posts the item's completion to the I/O service.
  void finish(item done);

  boost::asio::io_context& m_io;
  const std::size_t m_max_queued;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<item> m_queue;
  bool m_closed = false;
  std::thread m_thread;  // started with the first action
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_ACTION_RUNNER_H

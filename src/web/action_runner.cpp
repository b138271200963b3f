/*
 * Runs queued blocking work one item at a time on a single worker thread and hands each completion
 * back to the I/O service. post() appends an item under m_lock and starts the thread on first use.
 * thread_main pops items, runs the work outside the lock, logs any exception, and passes the item
 * to finish(). close() empties the queue and finishes the dropped items unrun; stop() also joins
 * the thread.
 */
#include "web/action_runner.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/Logger.h"

namespace http {
namespace server {

action_runner::action_runner(boost::asio::io_context& io, std::size_t max_queued)
    : m_io(io), m_max_queued(max_queued) {}

action_runner::~action_runner() { stop(); }

bool action_runner::post(std::function<void()> work, std::function<void()> completion) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_closed || m_queue.size() >= m_max_queued) return false;
  // Each item carries its own work guard, so the io_context keeps running while any completion is
  // still owed.
  m_queue.push_back({std::move(work), std::move(completion),
                     std::make_shared<work_guard>(m_io.get_executor())});
  if (!m_thread.joinable()) m_thread = std::thread(&action_runner::thread_main, this);
  m_wake.notify_one();
  return true;
}

void action_runner::close() {
  std::deque<item> dropped;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_closed = true;
    dropped.swap(m_queue);
    m_wake.notify_one();
  }
  // Outside the lock: a completion may hold the last reference to a connection. Each client still
  // hears that its action did not run.
  for (item& unrun : dropped) finish(std::move(unrun));
}

bool action_runner::closed() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_closed;
}

void action_runner::finish(item done) {
  std::shared_ptr<work_guard> guard = std::move(done.guard);
  std::function<void()> completion = std::move(done.completion);
  // The lambda holds the guard, so the guard is released only once the completion has run or the
  // handler is destroyed.
  boost::asio::post(m_io, [completion, guard]() { completion(); });
}

void action_runner::stop() {
  close();
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    thread.swap(m_thread);
  }
  if (thread.joinable()) thread.join();
}

void action_runner::thread_main() {
  for (;;) {
    item next;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_wake.wait(hold, [this]() { return m_closed || !m_queue.empty(); });
      // The queue can be empty here only after close(), which takes the whole queue.
      if (m_queue.empty()) return;
      next = std::move(m_queue.front());
      m_queue.pop_front();
    }
    try {
      next.work();
    } catch (const std::exception& e) {
      SKY_LOG(error) << "exception in a web action: " << e.what();
    } catch (...) {
      SKY_LOG(error) << "unknown exception in a web action";
    }
    finish(std::move(next));
  }
}

}  // namespace server
}  // namespace http

/*
 * Polls on one thread per Start. The thread waits a round on a condition variable, asks the
 * delegate to check all printers, and counts rounds until its period ends. m_should_stop and
 * m_round_count are shared under m_lock. Stop sets the flag, wakes the wait and joins, which is
 * why Start stops first.
 */
#include "proxy/ServiceJobPullingNotifier.h"

#include <chrono>
#include <exception>

#include "base/Logger.h"

namespace aio {

ServiceJobPullingNotifier::ServiceJobPullingNotifier(Delegate* delegate, const ProxyOptions& options)
    : m_should_stop(false),
      m_round_count(0),
      m_delegate(delegate),
      m_round_ms(options.pulling_slice_ms * options.pulling_slices_per_round),
      m_rounds(options.pulling_rounds) {}

ServiceJobPullingNotifier::~ServiceJobPullingNotifier() { Stop(); }

bool ServiceJobPullingNotifier::Start(const CloudProxyInfo&) {
  Stop();
  std::lock_guard<std::mutex> lock(m_lock);
  m_should_stop = false;
  m_round_count = 0;
  m_thread = std::thread(&ServiceJobPullingNotifier::ThreadMain, this);
  return true;
}

void ServiceJobPullingNotifier::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_should_stop = true;
    m_round_count = 0;
  }
  m_stop_condition.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void ServiceJobPullingNotifier::ThreadMain() {
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate form returns true only when stop was asked; a plain timeout returns false
        // and the poll goes on.
        if (m_stop_condition.wait_for(lock, std::chrono::milliseconds(m_round_ms), [this] { return m_should_stop; })) {
          return;
        }
      }
      if (m_delegate != NULL) m_delegate->OnJobNotifiedForAll();
      bool period_over = false;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Rechecked after the delegate call, so a Stop made during it ends the thread without
        // counting the round or reporting the period's end.
        if (m_should_stop) return;
        // With m_rounds at 10, the tenth poll ends the period.
        period_over = ++m_round_count >= m_rounds;
      }
      if (period_over) {
        if (m_delegate != NULL) m_delegate->OnJobNotifierDurationStopped();
        return;
      }
    }
  } catch (const std::exception& e) {
    // An exception only ends the thread; Stop still joins it.
    SKY_LOG(critical) << "ServiceJobPullingNotifier terminated abnormally. " << e.what();
  } catch (...) {
    SKY_LOG(critical) << "ServiceJobPullingNotifier terminated abnormally.";
  }
}

}  // namespace aio

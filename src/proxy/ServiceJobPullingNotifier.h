#ifndef SKYRELAY_PROXY_SERVICEJOBPULLINGNOTIFIER_H
#define SKYRELAY_PROXY_SERVICEJOBPULLINGNOTIFIER_H

#include <condition_variable>
#include <mutex>
#include <thread>

#include "proxy/ServiceJobNotifier.h"

namespace aio {

// Polling: a thread of its own asks for a check of all printers once per round (30 s by default)
// and, after the last round of its period (ten by default), reports that the period is over and ends.
// There is never more than one polling thread, and Stop and the destructor join it.
class ServiceJobPullingNotifier : public ServiceJobNotifier {
 public:
  ServiceJobPullingNotifier(Delegate* delegate, const ProxyOptions& options = ProxyOptions());
  ~ServiceJobPullingNotifier() override;

  // Starts a fresh period; a thread still running from an earlier Start is stopped first.
  bool Start(const CloudProxyInfo& info) override;
  // Asks the thread to end and waits until it has; at once when none runs.
  void Stop() override;

 private:
  void ThreadMain();

  std::mutex m_lock;
  std::thread m_thread;
  bool m_should_stop;
  std::condition_variable m_stop_condition;
  int m_round_count;
  Delegate* m_delegate;
  const int m_round_ms;
  const int m_rounds;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_SERVICEJOBPULLINGNOTIFIER_H

#ifndef SKYRELAY_PROXY_REFUSALCONFIRMATION_H
#define SKYRELAY_PROXY_REFUSALCONFIRMATION_H

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/shared_ptr.hpp>

#include "proxy/CloudPrintHelper.h"
#include "proxy/ProxyOptions.h"

namespace base {
class MessageLoop;
}

namespace aio {

// A call answered 401 or 403 is a failed call, tried again as any other: services answer so for
// quotas and rate limits too. Every printer's calls wait, and the cloud print service is asked for the
// printer list after the back-off's pause, again and again while it refuses: the user is signed out
// only when it refuses the token in several confirmations in a row over a while.
//
// A rate limit (a 429, or a refusal whose text names a rate limit or a quota) is logged as one, with
// its pause, and never signs out; it breaks a row of refusals. The pause doubles while it lasts, and
// a plain refusal after it is confirmed from the short pause again, so that a revoked token is not
// left signed in for the length of the rate limit's longest pause.
//
// The entries may be called on any thread; the confirmations run on the backend's worker loop.
class RefusalConfirmation {
 public:
  struct Host {
    // This proxy's printers as the cloud lists them; the service's result code.
    std::function<int(boost::shared_ptr<CloudPrintHelper::PrinterList>&)> list;
    // Any thread: the user is signed out (nothing is confirmed any more).
    std::function<bool()> signed_out;
    // The notifiers were stopped: nothing is confirmed any more.
    std::function<bool()> stopped;
    std::function<void()> sign_out;
    // The token was taken: the calls that waited are made again.
    std::function<void()> calls_released;
  };

  RefusalConfirmation(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options, Host host);

  void OnRefused();
  void OnRateLimited();
  // True while every printer's calls wait for the next confirmation.
  bool CallsHeld() const { return m_calls_held; }

 private:
  void Hold(bool rate_limited);
  // The next confirmation after the back-off's pause; why: what the last answer was, for the log.
  void Schedule(const char* why);
  void DoConfirm(unsigned generation);

  const std::atomic<base::MessageLoop*>& m_loop;
  ProxyOptions m_options;
  Host m_host;
  // One confirmation at a time.
  std::atomic<bool> m_posted{false};
  // Only the latest confirmation planned runs.
  unsigned m_generation = 0;
  // The last answer (or the call that began the hold) was a rate limit.
  std::atomic<bool> m_rate_limited{false};
  std::atomic<bool> m_calls_held{false};
  std::atomic<unsigned> m_holds{0};
  RetryBackoff m_backoff;
  // Confirmations in a row that refused the token, and when the first of them came.
  int m_confirmed = 0;
  std::chrono::steady_clock::time_point m_first_confirmed;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_REFUSALCONFIRMATION_H

/*
 * Holds every printer's calls after a refused or rate-limited request and keeps asking the cloud
 * for its printer list until it takes the token again or the user is signed out. Hold may run on
 * any thread: only the caller that flips m_posted posts the first Schedule, and later holds are
 * only counted in m_holds. Schedule plans a DoConfirm tagged with a fresh generation, so only the
 * latest plan acts. DoConfirm counts refusals in a row, reschedules on rate limits and failed
 * calls, and on success clears the hold and calls calls_released.
 */
#include "proxy/RefusalConfirmation.h"

#include <utility>

#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "service/ServiceResult.h"

namespace aio {

RefusalConfirmation::RefusalConfirmation(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options,
                                         Host host)
    : m_loop(loop),
      m_options(options),
      m_host(std::move(host)),
      m_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms) {}

void RefusalConfirmation::OnRefused() {
  if (m_host.signed_out()) return;
  Hold(false);
}

void RefusalConfirmation::OnRateLimited() { Hold(true); }

void RefusalConfirmation::Hold(bool rate_limited) {
  base::MessageLoop* loop = m_loop;
  // With no worker loop nothing could confirm, so the calls are not held either.
  if (loop == NULL || m_host.signed_out()) return;
  ++m_holds;
  m_calls_held = true;
  bool idle = false;
  // Only the false-to-true swap posts; a hold arriving while a confirmation is planned is only
  // counted.
  if (m_posted.compare_exchange_strong(idle, true)) {
    m_rate_limited = rate_limited;
    loop->PostTask(base::Callback([this, rate_limited]() {
      Schedule(rate_limited ? "A request was rate limited" : "A request was refused");
    }));
  } else if (!rate_limited && m_rate_limited.exchange(false)) {
    // A plain refusal while a rate limit's long pause runs: confirmed from the short pause.
    loop->PostTask(base::Callback([this]() {
      // The new Schedule below bumps the generation, so the rate limit's long-paused DoConfirm
      // that is already planned returns at once when it fires.
      m_backoff.Reset();
      Schedule("A request was refused after a rate limit");
    }));
  }
}

void RefusalConfirmation::Schedule(const char* why) {
  const int delay_ms = m_backoff.Take();
  SKY_LOG(warning) << why << "; the cloud print service is asked again in " << delay_ms
                   << " ms, and the printers' requests wait until then";
  // An earlier delayed DoConfirm still carries the old number and returns at its first check.
  const unsigned generation = ++m_generation;
  m_loop.load()->PostDelayedTask(base::Callback([this, generation]() { DoConfirm(generation); }), delay_ms);
}

void RefusalConfirmation::DoConfirm(unsigned generation) {
  if (generation != m_generation) return;
  base::LogTraceFunction trace_scope("DoConfirmRefusedToken", -1, "");
  if (m_host.signed_out() || m_host.stopped()) {
    m_posted = false;
    return;
  }
  boost::shared_ptr<CloudPrintHelper::PrinterList> printers;
  const int result = m_host.list(printers);
  if (CloudPrintHelper::IsInvalidTokenResult(result)) {
    // The first refusal after a rate limit: its confirmations start from the short pause.
    if (m_rate_limited.exchange(false)) m_backoff.Reset();
    const auto now = std::chrono::steady_clock::now();
    // The time of the first refusal in a row is kept, so the row's length in time can be measured.
    if (m_confirmed++ == 0) m_first_confirmed = now;
    // Both bounds must hold: with 3 confirmations and 60000 ms, a third refusal 20 s after the
    // first is scheduled again rather than signing out.
    if (m_confirmed >= m_options.refusal_confirmations &&
        now - m_first_confirmed >= std::chrono::milliseconds(m_options.refusal_min_ms)) {
      SKY_LOG(warning) << "The cloud print service refused the print token again";
      m_host.sign_out();
      return;
    }
    SKY_LOG(warning) << "The cloud print service refused the print token (" << m_confirmed
                     << " time(s) in a row); it is asked again before the user is signed out";
    Schedule("The print token was refused");
    return;
  }
  if (result == SERVICE_ERROR_RATE_LIMITED) {
    m_rate_limited = true;
    // A rate limit breaks the row of refusals, so the next refusal counts from one again.
    m_confirmed = 0;
    Schedule("The cloud print service rate limits the requests");
    return;
  }
  if (result != SERVICE_OK) {
    // No answer: nothing is known yet.
    Schedule("The cloud print service could not be asked whether it takes the print token");
    return;
  }
  SKY_LOG(warning) << "The cloud print service takes the print token: the requests that failed are made again";
  m_confirmed = 0;
  m_rate_limited = false;
  // Cleared before calls_released, so a refusal raised by the released calls holds them again and
  // posts a fresh confirmation.
  m_calls_held = false;
  m_posted = false;
  // The pause doubles while the refusals go on (a rate limit), and starts afresh once a round passes
  // without one.
  const unsigned before = m_holds;
  // m_holds is read on both sides of this call, so a Hold made while the released calls run is
  // seen.
  m_host.calls_released();
  if (m_holds == before) m_backoff.Reset();
}

}  // namespace aio

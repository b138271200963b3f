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
  Hold();
}

void RefusalConfirmation::OnRateLimited() { Hold(); }

void RefusalConfirmation::Hold() {
  base::MessageLoop* loop = m_loop;
  if (loop == NULL || m_host.signed_out()) return;
  ++m_holds;
  m_calls_held = true;
  bool idle = false;
  if (!m_posted.compare_exchange_strong(idle, true)) return;
  loop->PostTask(base::Callback([this]() { Schedule(); }));
}

void RefusalConfirmation::Schedule() {
  const int delay_ms = m_backoff.Take();
  SKY_LOG(warning) << "A request was refused or rate limited; the cloud print service is asked again in " << delay_ms
                   << " ms, and the printers' requests wait until then";
  m_loop.load()->PostDelayedTask(base::Callback([this]() { DoConfirm(); }), delay_ms);
}

void RefusalConfirmation::DoConfirm() {
  base::LogTraceFunction trace_scope("DoConfirmRefusedToken", -1, "");
  if (m_host.signed_out() || m_host.stopped()) {
    m_posted = false;
    return;
  }
  boost::shared_ptr<CloudPrintHelper::PrinterList> printers;
  const int result = m_host.list(printers);
  if (CloudPrintHelper::IsInvalidTokenResult(result)) {
    const auto now = std::chrono::steady_clock::now();
    if (m_confirmed++ == 0) m_first_confirmed = now;
    if (m_confirmed >= m_options.refusal_confirmations &&
        now - m_first_confirmed >= std::chrono::milliseconds(m_options.refusal_min_ms)) {
      SKY_LOG(warning) << "The cloud print service refused the print token again";
      m_host.sign_out();
      return;
    }
    SKY_LOG(warning) << "The cloud print service refused the print token (" << m_confirmed
                     << " time(s) in a row); it is asked again before the user is signed out";
    Schedule();
    return;
  }
  if (result != SERVICE_OK) {
    // A rate limit, or no answer: nothing is known yet.
    Schedule();
    return;
  }
  SKY_LOG(warning) << "A request was refused or rate limited, but the cloud print service takes the print token: "
                      "the requests that failed are made again";
  m_confirmed = 0;
  m_calls_held = false;
  m_posted = false;
  // The pause doubles while the refusals go on (a rate limit), and starts afresh once a round passes
  // without one.
  const unsigned before = m_holds;
  m_host.calls_released();
  if (m_holds == before) m_backoff.Reset();
}

}  // namespace aio

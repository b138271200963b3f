/*
 * Drives one registration run at a time on the worker loop as a chain of posted tasks. Start
 * enumerates the local queues and posts GetRegisteredPrinters, whose list call answers through
 * OnListed. OnListed drops the queues the cloud already serves, then RegisterPrinters registers
 * one queue per DoRegisterNext task. Each path that gets this far ends in End, which reports to
 * the host, then starts a requested run, plans a back-off retry or resets the back-off, and always
 * plans a periodic run.
 */
#include "proxy/RegistrationRun.h"

#include <exception>
#include <utility>

#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"

namespace aio {

RegistrationRun::RegistrationRun(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options, Host host)
    : m_loop(loop),
      m_options(options),
      m_host(std::move(host)),
      m_retry_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms) {}

void RegistrationRun::Start() {
  base::LogTraceFunction trace_scope("StartRegistration", -1, "");
  // When the host cannot run, nothing is started, and no End or periodic plan follows.
  if (!m_host.can_run()) return;
  // Requests made during a run collapse into m_again, so End starts exactly one more run.
  if (m_registering) {
    m_again = true;
    return;
  }
  SKY_LOG(debug) << "Start registration process...";
  m_registering = true;
  // Per-run state is cleared, so End's retry decision reflects this run only.
  m_list_failed = false;
  m_failed.clear();
  m_local.clear();
  m_host.enumerate(m_local);
  m_loop.load()->PostTask(base::Callback([this]() { GetRegisteredPrinters(); }));
}

void RegistrationRun::Request() {
  if (m_registering) {
    m_again = true;
  } else {
    m_loop.load()->PostTask(base::Callback([this]() { Start(); }));
  }
}

void RegistrationRun::GetRegisteredPrinters() {
  base::LogTraceFunction trace_scope("GetRegisteredPrinters", -1, "");
  // Cleared before the call; OnListed, reached from inside list, sets it when the cloud answered.
  m_list_answered = false;
  try {
    m_host.list();
  } catch (const std::exception& e) {
    SKY_LOG(error) << "Listing the cloud printers failed: " << e.what();
  } catch (...) {
    SKY_LOG(error) << "Listing the cloud printers failed";
  }
  if (!m_list_answered) {
    // A refused token (the client is switching the service off) or an exception: end the run, so
    // that later requests for a run are not swallowed by one that never finishes.
    if (!m_host.signed_out()) m_list_failed = true;
    m_loop.load()->PostTask(base::Callback([this]() { End(); }));
  }
}

void RegistrationRun::OnListed(bool ok, const boost::shared_ptr<CloudPrintHelper::PrinterList>& printers) {
  m_list_answered = true;
  base::MessageLoop* loop = m_loop;
  if (!ok) {
    SKY_LOG(warning) << "Failed to get cloud printers";
    // The run is repeated after a pause, not in a tight loop while the service cannot be reached.
    m_list_failed = true;
    loop->PostTask(base::Callback([this]() { End(); }));
    return;
  }
  if (printers) {
    // Each queue the adopted printers serve is removed from m_local, so what remains has no cloud
    // printer.
    for (const std::string& queue : m_host.adopt(*printers)) RemoveFromLocalList(queue);
  }
  if (m_local.empty() || m_host.stopping()) {
    loop->PostTask(base::Callback([this]() { End(); }));
  } else {
    // The posted task gets its own copy of the queues still to register.
    const std::vector<PrinterBasicInfo> local = m_local;
    loop->PostTask(base::Callback([this, local]() { RegisterPrinters(local); }));
  }
}

bool RegistrationRun::RemoveFromLocalList(const std::string& name) {
  base::LogTraceFunction trace_scope("RemovePrinterFromLocalList", -1, "");
  for (auto it = m_local.begin(); it != m_local.end(); ++it) {
    if (base::StringUtility::EqualIgnoreCase(it->printer_name, name)) {
      // Only the first case-insensitive match goes, so each adopted name removes one entry.
      m_local.erase(it);
      return true;
    }
  }
  return false;
}

void RegistrationRun::RegisterPrinters(const std::vector<PrinterBasicInfo>& printers) {
  base::LogTraceFunction trace_scope("RegisterPrinters", -1, "");
  m_queue.assign(printers.begin(), printers.end());
  DoRegisterNext();
}

void RegistrationRun::DoRegisterNext() {
  // A refused token ends the run: it will not be taken for the next printer either. A sign-out
  // ends it too: nothing is registered for an account after it.
  if (m_queue.empty() || m_host.signed_out() || m_host.stopping()) {
    m_queue.clear();
    End();
    return;
  }
  const PrinterBasicInfo next = m_queue.front();
  m_queue.pop_front();
  // A failed queue is kept in m_failed, and End then plans a retry on the back-off.
  if (!m_host.register_queue(next)) m_failed.push_back(next);
  // One registration per task lets the loop's other work run between two registrations.
  m_loop.load()->PostTask(base::Callback([this]() { DoRegisterNext(); }));
}

void RegistrationRun::End() {
  base::LogTraceFunction trace_scope("EndRegistration", -1, "");
  m_registering = false;
  const bool list_had = !m_list_failed;
  m_host.ended(list_had);
  // A requested run comes first, and no retry timer is planned then.
  if (m_again) {
    m_again = false;
    m_loop.load()->PostTask(base::Callback([this]() { Start(); }));
  } else if (m_list_failed || !m_failed.empty()) {
    ScheduleRetry();
  } else {
    m_retry_backoff.Reset();
  }
  // If runs end 5 s apart, only the plan made by the later End passes DoPeriodic's generation
  // check.
  const unsigned generation = ++m_periodic_generation;
  m_loop.load()->PostDelayedTask(base::Callback([this, generation]() { DoPeriodic(generation); }),
                                 m_options.registration_check_interval_ms);
}

void RegistrationRun::DoPeriodic(unsigned generation) {
  // A periodic look is skipped while a run goes on or after a sign-out.
  if (generation != m_periodic_generation || m_registering || m_host.signed_out()) return;
  Start();
}

void RegistrationRun::ScheduleRetry() {
  // One retry timer at a time, so a second failure while one waits takes no further pause from the
  // back-off.
  if (m_retry_posted || m_host.signed_out()) return;
  m_retry_posted = true;
  const int delay_ms = m_retry_backoff.Take();
  SKY_LOG(info) << "Registration is tried again in " << delay_ms << " ms";
  m_loop.load()->PostDelayedTask(base::Callback([this]() { DoRetry(); }), delay_ms);
}

void RegistrationRun::DoRetry() {
  // Cleared first, so a run started here that fails again can plan the next retry.
  m_retry_posted = false;
  if (m_registering) {
    m_again = true;
  } else {
    Start();
  }
}

}  // namespace aio

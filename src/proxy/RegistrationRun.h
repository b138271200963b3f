#ifndef SKYRELAY_PROXY_REGISTRATIONRUN_H
#define SKYRELAY_PROXY_REGISTRATIONRUN_H

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "printing/PrintSystem.h"
#include "proxy/CloudPrintHelper.h"
#include "proxy/ProxyOptions.h"

namespace base {
class MessageLoop;
}

namespace aio {

// A registration run keeps the cloud in step with the qualifying queues: it lists this proxy's
// printers at the cloud, takes each one listed, and registers every queue the list lacks, one per
// task, so that the jobs and reports of the printers served already run between two registrations.
// One run at a time: a run asked for during one follows it, once. A run whose list failed, or that
// could not register a queue, is repeated on its own timer with a pause that doubles up to a bound,
// rather than waiting for a printer change that may never come; and each run plans the next
// look at the list (push brings nothing for a printer deleted at the cloud). A refused token or a
// sign-out ends a run at its next printer. Worker loop only.
class RegistrationRun {
 public:
  struct Host {
    // Nothing to register with (no print system) or signed out: no run starts.
    std::function<bool()> can_run;
    std::function<bool()> signed_out;
    std::function<bool()> stopping;
    // The qualifying queues.
    std::function<void(std::vector<PrinterBasicInfo>&)> enumerate;
    // Asks the cloud for this proxy's printers; its answer comes through OnListed before it returns.
    std::function<void()> list;
    // Takes the printers the cloud lists; answers the queues they serve (none is registered).
    std::function<std::vector<std::string>(const CloudPrintHelper::PrinterList&)> adopt;
    // Registers a queue; false when it failed (tried again on the run's back-off).
    std::function<bool(const PrinterBasicInfo&)> register_queue;
    // The run ended: ended(list_had) with list_had true when the cloud's list was had.
    std::function<void(bool)> ended;
  };

  RegistrationRun(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options, Host host);

  // Starts a run now, or once the one going on has ended.
  void Start();
  // The same from a task of its own (a change of the queues, a printer removed).
  void Request();
  // The cloud's answer to the run's list.
  void OnListed(bool ok, const boost::shared_ptr<CloudPrintHelper::PrinterList>& printers);

  bool IsRegistering() const { return m_registering; }
  // Queues whose registration failed in the last run.
  bool HasFailedQueues() const { return !m_failed.empty(); }

 private:
  void GetRegisteredPrinters();
  bool RemoveFromLocalList(const std::string& name);
  void RegisterPrinters(const std::vector<PrinterBasicInfo>& printers);
  void DoRegisterNext();
  void End();
  void ScheduleRetry();
  void DoRetry();
  void DoPeriodic(unsigned generation);

  const std::atomic<base::MessageLoop*>& m_loop;
  ProxyOptions m_options;
  Host m_host;
  std::vector<PrinterBasicInfo> m_local;
  std::vector<PrinterBasicInfo> m_failed;
  // What the current run still has to register, one per task.
  std::deque<PrinterBasicInfo> m_queue;
  // Each run ends with the next periodic run planned; only the latest plan runs.
  unsigned m_periodic_generation = 0;
  bool m_registering = false;
  bool m_again = false;
  bool m_list_answered = false;
  // The run's cloud list failed: the run is repeated after a pause.
  bool m_list_failed = false;
  bool m_retry_posted = false;
  RetryBackoff m_retry_backoff;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_REGISTRATIONRUN_H

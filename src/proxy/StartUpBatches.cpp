/*
 * Queues printers waiting for their deferred start-up work and runs FinishStartUp for them in
 * batches posted on the worker loop. m_posted keeps Add from posting while a batch is planned, and
 * the generation counter drops an older batch when RunEnded posts a new one. While a registration
 * run goes on, batches wait the interval; otherwise they follow at once.
 */
#include "proxy/StartUpBatches.h"

#include <algorithm>
#include <utility>

#include "base/Callback.h"
#include "base/MessageLoop.h"

namespace aio {

StartUpBatches::StartUpBatches(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options, Host host)
    : m_loop(loop), m_options(options), m_host(std::move(host)) {}

void StartUpBatches::Add(const boost::shared_ptr<Printer>& printer) {
  m_waiting.push_back(printer);
  if (!m_posted) Post(!m_host.registering());
}

void StartUpBatches::RunEnded() {
  if (!m_waiting.empty()) Post(true);
}

void StartUpBatches::Post(bool now) {
  m_posted = true;
  const unsigned generation = ++m_generation;
  base::Callback batch([this, generation]() { DoBatch(generation); });
  if (now) {
    m_loop.load()->PostTask(batch);
  } else {
    m_loop.load()->PostDelayedTask(batch, m_options.startup_work_interval_ms);
  }
}

void StartUpBatches::DoBatch(unsigned generation) {
  // A batch overtaken by a later post does nothing; the later one does the work.
  if (generation != m_generation) return;
  m_posted = false;
  if (m_host.stopped()) {
    m_waiting.clear();
    return;
  }
  // Larger batches once the run has ended: each batch costs one update of the page's printer list.
  const int batch = std::max(1, m_options.startup_work_batch) * (m_host.registering() ? 1 : 4);
  for (int done = 0; done < batch && !m_waiting.empty(); ++done) {
    // A printer destroyed meanwhile is skipped, yet its entry still counts toward the batch.
    boost::shared_ptr<Printer> printer = m_waiting.front().lock();
    m_waiting.pop_front();
    if (printer) printer->FinishStartUp();
  }
  if (!m_waiting.empty()) Post(!m_host.registering());
}

}  // namespace aio

/*
 * Collects the ids of printers the cloud called unknown and checks them all against one listing of
 * its printers after a back-off pause. OnUnknown adds an id and plans a single DoConfirm through
 * m_posted. DoConfirm retries a failed listing, and otherwise takes the whole id set: printers
 * missing from the list are retired, listed ones are told the answer was contradicted.
 */
#include "proxy/UnknownPrinterConfirmation.h"

#include <algorithm>
#include <utility>

#include "base/Callback.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"
#include "service/ServiceResult.h"

namespace aio {

UnknownPrinterConfirmation::UnknownPrinterConfirmation(const std::atomic<base::MessageLoop*>& loop,
                                                       const ProxyOptions& options, Host host)
    : m_loop(loop),
      m_host(std::move(host)),
      m_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms) {}

void UnknownPrinterConfirmation::OnUnknown(Printer& printer) {
  // A set, so repeated answers for one printer are checked once.
  m_ids.insert(printer.ID());
  if (m_posted) return;
  m_posted = true;
  const int delay_ms = m_backoff.Take();
  SKY_LOG(warning) << "The cloud answered that it has no printer " << base::LogText(printer.Name()) << " ("
                   << base::LogText(printer.ID()) << "); its list is asked in " << delay_ms << " ms";
  m_loop.load()->PostDelayedTask(base::Callback([this]() { DoConfirm(); }), delay_ms);
}

void UnknownPrinterConfirmation::DoConfirm() {
  base::LogTraceFunction trace_scope("DoConfirmUnknownPrinters", -1, "");
  m_posted = false;
  if (m_host.stopped() || m_ids.empty()) return;
  boost::shared_ptr<CloudPrintHelper::PrinterList> printers;
  const int result = m_host.list(printers);
  if (result != SERVICE_OK) {
    m_host.list_failed(result);
    // While the listing is retried, new ids keep joining m_ids, and each Take lengthens the pause.
    m_posted = true;
    m_loop.load()->PostDelayedTask(base::Callback([this]() { DoConfirm(); }), m_backoff.Take());
    return;
  }
  std::set<std::string> ids;
  // Swapped out, so ids added while printers are retired wait for the next round.
  ids.swap(m_ids);
  for (const std::string& id : ids) {
    boost::shared_ptr<Printer> printer = m_host.find(id);
    // A printer no longer served is skipped.
    if (!printer) continue;
    // Ids are compared without case and null entries are skipped; a null list lists nothing, so
    // every printer found is retired.
    const bool listed = printers && std::any_of(printers->begin(), printers->end(),
                                                [&](const boost::shared_ptr<CloudPrinterInfo>& p) {
                                                  return p && base::StringUtility::EqualIgnoreCase(p->id, id);
                                                });
    if (listed) {
      SKY_LOG(warning) << "The cloud's list holds printer " << base::LogText(printer->Name())
                       << " after all; its answer counts as a failed call";
      printer->UnknownAnswerContradicted();
      continue;
    }
    // A confirmed retirement resets the back-off; a contradicted answer leaves it lengthened.
    m_backoff.Reset();
    m_host.retire(printer);
  }
}

}  // namespace aio

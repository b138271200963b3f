#ifndef SKYRELAY_PROXY_UNKNOWNPRINTERCONFIRMATION_H
#define SKYRELAY_PROXY_UNKNOWNPRINTERCONFIRMATION_H

#include <atomic>
#include <functional>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "proxy/CloudPrintHelper.h"
#include "proxy/Printer.h"
#include "proxy/ProxyOptions.h"

namespace base {
class MessageLoop;
}

namespace aio {

// The cloud's word that it has no such printer is taken only once its list confirms it, asked after
// the back-off's pause: a list that holds the printer makes the answer a failed call, and the printer
// is kept with its id and its e-mail print registration. So a cloud that answers so while it lists
// the printer makes no storm of retirements and registrations. Worker loop only.
class UnknownPrinterConfirmation {
 public:
  struct Host {
    // The printer served (or surplus) of that id; null when none.
    std::function<boost::shared_ptr<Printer>(const std::string&)> find;
    // This proxy's printers as the cloud lists them; the service's result code.
    std::function<int(boost::shared_ptr<CloudPrintHelper::PrinterList>&)> list;
    // Signed out or stopping: nothing is confirmed any more.
    std::function<bool()> stopped;
    // The list failed with that result (a refusal or a rate limit goes to its own confirmation).
    std::function<void(int)> list_failed;
    // Confirmed: the printer is no longer known to the cloud.
    std::function<void(const boost::shared_ptr<Printer>&)> retire;
  };

  UnknownPrinterConfirmation(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options, Host host);

  // The cloud answered a request of printer (one served) that it has no such printer.
  void OnUnknown(Printer& printer);

 private:
  void DoConfirm();

  const std::atomic<base::MessageLoop*>& m_loop;
  Host m_host;
  // Printers the cloud answered it has no such printer, until its list is asked.
  std::set<std::string> m_ids;
  bool m_posted = false;
  RetryBackoff m_backoff;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_UNKNOWNPRINTERCONFIRMATION_H

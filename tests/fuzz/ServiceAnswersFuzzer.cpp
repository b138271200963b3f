// Answers of the cloud print and e-mail print services: every reader over the same bytes.

#include <boost/shared_ptr.hpp>

#include "fuzz/FuzzSupport.h"
#include "service/ServiceProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::string text = fuzz::Text(data, size);
  bool success = false;
  bool enabled = false;
  std::string message, address, time;
  ServiceProxy::ParseBoolResponse(text, success, message);
  ServiceProxy::ParseEmailPrintSettings(text, success, enabled, address, time);
  boost::shared_ptr<CloudPrintJobList> jobs;
  ServiceProxy::ParseJobListFromJson(text, jobs);
  boost::shared_ptr<CloudPrinterList> printers;
  ServiceProxy::ParsePrinterListFromJson(text, printers);
  return 0;
}

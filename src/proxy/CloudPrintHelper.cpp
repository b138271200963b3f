/*
 * Forwards each cloud print operation to the process-wide ServiceProxy and turns its integer
 * result code into a success flag, telling the delegate what the code meant. Every request except
 * a job status report first passes Refused, so a refused token or held calls end the call before
 * anything is sent. Results then go through MapResult, which raises OnInvalidToken or
 * OnRateLimited. ListPrinters maps its codes itself, because it answers through
 * OnCloudPrintersNotified instead of a return value. PackageCloudPrinter only builds a record from
 * local data and sends nothing.
 */
#include "proxy/CloudPrintHelper.h"

#include "base/Assert.h"
#include "base/Logger.h"
#include "service/ServiceProxy.h"
#include "service/ServiceResult.h"

namespace aio {

namespace {

// Only SERVICE_OK gives true. A refusal code calls OnInvalidToken and returns at once. A
// rate-limit code calls OnRateLimited and still fails, so the caller tries again later.
bool MapResult(CloudPrintHelper::TokenDelegate* delegate, int result) {
  if (CloudPrintHelper::IsInvalidTokenResult(result)) {
    delegate->OnInvalidToken();
    return false;
  }
  if (result == SERVICE_ERROR_RATE_LIMITED) delegate->OnRateLimited();
  return result == SERVICE_OK;
}

// The delegate must not be null. True means the caller returns failure without sending, with only
// a debug log to show why.
bool Refused(const CloudPrintHelper::TokenDelegate* delegate) {
  SKY_ASSERT(delegate != NULL);
  if (delegate->IsTokenRefused()) {
    SKY_LOG(debug) << "The token was refused; no further request is sent";
    return true;
  }
  if (delegate->CallsHeld()) {
    SKY_LOG(debug) << "A refusal or a rate limit waits for its confirmation; the request is sent later";
    return true;
  }
  return false;
}

}  // namespace

bool CloudPrintHelper::IsInvalidTokenResult(int result) {
  return result == SERVICE_ERROR_UNAUTHORIZED || result == SERVICE_ERROR_FORBIDDEN;
}

bool CloudPrintHelper::RegisterPrinter(TokenDelegate* delegate, const std::string& service_url,
                                       const std::string& token, CloudPrinterInfo& info) {
  if (Refused(delegate)) return false;
  return MapResult(delegate, ServiceProxy::GetInstance().RegisterPrinter(service_url, token, info));
}

bool CloudPrintHelper::UpdatePrinter(TokenDelegate* delegate, const std::string& service_url,
                                     const std::string& token, const CloudPrinterInfo& new_info,
                                     const CloudPrinterInfo& current_info, bool* printer_gone) {
  // Cleared before the early return, so a caller never reads a stale value after a refused call.
  if (printer_gone != nullptr) *printer_gone = false;
  if (Refused(delegate)) return false;
  return MapResult(delegate, ServiceProxy::GetInstance().UpdatePrinter(service_url, token, current_info, new_info,
                                                                       printer_gone));
}

bool CloudPrintHelper::UnregisterPrinter(TokenDelegate* delegate, const std::string& service_url,
                                         const std::string& token, const CloudPrinterInfo& info) {
  if (Refused(delegate)) return false;
  bool gone = false;
  const int result = ServiceProxy::GetInstance().DeletePrinter(service_url, token, info, &gone);
  // If the service says the printer is gone, the delete counts as done and MapResult is skipped,
  // so no refusal or rate-limit notice is raised for that answer.
  return gone || MapResult(delegate, result);
}

bool CloudPrintHelper::GetAvailableJobs(TokenDelegate* delegate, const std::string& service_url,
                                        const std::string& token, const std::string& printer_id,
                                        const std::string& reason, boost::shared_ptr<JobList>& jobs) {
  if (Refused(delegate)) return false;
  bool printer_gone = false;
  const int result =
      ServiceProxy::GetInstance().GetAvailableJobs(service_url, token, printer_id, reason, jobs, &printer_gone);
  // Reported before the code is mapped, so the delegate learns the printer is missing even when
  // the call fails.
  if (printer_gone) delegate->OnPrinterUnknown();
  if (!MapResult(delegate, result)) return false;
  // A successful call with no list becomes an empty list, so callers can always dereference jobs.
  if (!jobs) jobs.reset(new JobList());
  return true;
}

bool CloudPrintHelper::UpdateJobStatus(TokenDelegate* delegate, const std::string& service_url,
                                       const std::string& token, const std::string& job_id, JobStatus status,
                                       int* result, bool* job_gone) {
  if (job_gone != nullptr) *job_gone = false;
  // Reports are not held: each waits on its own back-off, and a refused one is held by the journal.
  if (delegate->IsTokenRefused()) {
    // Not sent: the journal keeps the report for the next sign-in.
    if (result != nullptr) *result = SERVICE_ERROR_UNAUTHORIZED;
    return false;
  }
  // The raw code is stored before mapping. This lets the caller tell a rate limit from other
  // failures, which the bool alone cannot show.
  const int code = ServiceProxy::GetInstance().UpdateJobStatus(service_url, token, job_id, status, job_gone);
  if (result != nullptr) *result = code;
  return MapResult(delegate, code);
}

void CloudPrintHelper::ListPrinters(ListDelegate* delegate, const std::string& service_url,
                                    const std::string& token, const std::string& proxy_id) {
  if (Refused(delegate)) return;
  boost::shared_ptr<PrinterList> printers;
  const int result = ServiceProxy::GetInstance().ListPrinters(service_url, token, proxy_id, printers);
  // A refusal gets OnInvalidToken only, with no OnCloudPrintersNotified call, so the delegate
  // hears exactly one answer.
  if (IsInvalidTokenResult(result)) {
    delegate->OnInvalidToken();
  } else if (result == SERVICE_OK) {
    if (!printers) printers.reset(new PrinterList());
    delegate->OnCloudPrintersNotified(true, printers);
  } else {
    if (result == SERVICE_ERROR_RATE_LIMITED) delegate->OnRateLimited();
    delegate->OnCloudPrintersNotified(false, boost::shared_ptr<PrinterList>());
  }
}

CloudPrinterInfo CloudPrintHelper::PackageCloudPrinter(const std::string& proxy_id, const std::string& printer_id,
                                                       const PrinterBasicInfo& info,
                                                       const PrinterCapsAndDefaults& caps) {
  CloudPrinterInfo printer;
  printer.id = printer_id;
  printer.proxy_id = proxy_id;
  printer.name = info.printer_name;
  printer.description = info.printer_description;
  printer.status = PrintSystem::Status(static_cast<unsigned int>(info.printer_status));
  printer.SetCapabilities(caps.capabilities, caps.caps_mime_type);
  printer.SetDefaults(caps.defaults, caps.defaults_mime_type);
  // Both tags are added even when the option has no value, with an empty string passed as the
  // fallback.
  printer.AddTag(kLocationTagName, info.OptionValue(kLocationTagName, ""));
  printer.AddTag(kDriverNameTagName, info.OptionValue(kDriverNameTagName, ""));
  return printer;
}

}  // namespace aio

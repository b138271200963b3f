#ifndef SKYRELAY_PROXY_CLOUDPRINTHELPER_H
#define SKYRELAY_PROXY_CLOUDPRINTHELPER_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "printing/PrintSystem.h"
#include "service/CloudPrinterInfo.h"
#include "service/CloudPrintJob.h"
#include "service/JobStatus.h"

namespace aio {

// The print proxy core's way to the cloud print service: each operation forwards one request to the
// process-wide ServiceProxy, turns its result code into a success flag and tells the delegate when
// the service no longer accepts the print token (HTTP 401 or 403) or answers that a rate limit or a
// quota is reached. Synchronous, worker thread only.
class CloudPrintHelper {
 public:
  typedef std::vector<boost::shared_ptr<CloudPrinterInfo>> PrinterList;
  typedef std::vector<boost::shared_ptr<CloudPrintJob>> JobList;

  class TokenDelegate {
   public:
    virtual ~TokenDelegate() {}
    virtual void OnInvalidToken() = 0;
    // True once a request was refused for the token: every operation below then fails at once,
    // without a request.
    virtual bool IsTokenRefused() const { return false; }
    // A job fetch for the delegate's printer was answered that the cloud has no such printer.
    virtual void OnPrinterUnknown() {}
    // A call was answered as over a rate limit or a quota: a failed call, tried again later.
    virtual void OnRateLimited() {}
    // True while a refusal or a rate limit waits for its confirmation: no call but a job status
    // report is sent meanwhile (each fails at once), so that the calls of all printers back off
    // together.
    virtual bool CallsHeld() const { return false; }
  };

  class ListDelegate : public TokenDelegate {
   public:
    // ok false: the list could not be had; printers is then null.
    virtual void OnCloudPrintersNotified(bool ok, const boost::shared_ptr<PrinterList>& printers) = 0;
  };

  // On success info carries the id and name the service gave the printer.
  static bool RegisterPrinter(TokenDelegate* delegate, const std::string& service_url, const std::string& token,
                              CloudPrinterInfo& info);
  // Sends what differs between current_info and new_info; nothing (and success) when they compare equal.
  // printer_gone (when not null): the service answered that it has no such printer.
  static bool UpdatePrinter(TokenDelegate* delegate, const std::string& service_url, const std::string& token,
                            const CloudPrinterInfo& new_info, const CloudPrinterInfo& current_info,
                            bool* printer_gone = nullptr);
  // A printer the service no longer has counts as deleted.
  static bool UnregisterPrinter(TokenDelegate* delegate, const std::string& service_url,
                                const std::string& token, const CloudPrinterInfo& info);
  // On success jobs points to the printer's queued jobs (possibly none). A fetch answered that the
  // cloud has no such printer also tells the delegate so (OnPrinterUnknown).
  static bool GetAvailableJobs(TokenDelegate* delegate, const std::string& service_url, const std::string& token,
                               const std::string& printer_id, const std::string& reason,
                               boost::shared_ptr<JobList>& jobs);
  // result (when not null) receives the service's result code; job_gone (when not null) whether the
  // service answered that it has no such job, the one answer that ends a report unsent.
  static bool UpdateJobStatus(TokenDelegate* delegate, const std::string& service_url, const std::string& token,
                              const std::string& job_id, JobStatus status, int* result = nullptr,
                              bool* job_gone = nullptr);
  // Answers through the delegate in exactly one way: OnCloudPrintersNotified(true, list) on success,
  // OnInvalidToken() alone for a refused token, OnCloudPrintersNotified(false, null) otherwise. Once
  // the delegate's token is refused it neither asks nor answers.
  static void ListPrinters(ListDelegate* delegate, const std::string& service_url, const std::string& token,
                           const std::string& proxy_id);

  // The cloud record of a local printer, with both digests computed and both tags present.
  static CloudPrinterInfo PackageCloudPrinter(const std::string& proxy_id, const std::string& printer_id,
                                              const PrinterBasicInfo& info, const PrinterCapsAndDefaults& caps);

  // True for the two result codes that mean the token is refused.
  static bool IsInvalidTokenResult(int result);
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_CLOUDPRINTHELPER_H

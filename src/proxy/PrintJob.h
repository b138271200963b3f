#ifndef SKYRELAY_PROXY_PRINTJOB_H
#define SKYRELAY_PROXY_PRINTJOB_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "printing/JobItem.h"
#include "service/CloudProxyInfo.h"
#include "service/CloudPrintJob.h"
#include "service/JobStatus.h"

namespace aio {

class Printer;

// One cloud job on its way into the local print system: Initialize downloads the ticket and the
// document, Print spools them. Afterwards it keeps the ids and the last status for the status watch.
// Every outcome goes to the handler (PROXY_ERR_* codes). Worker thread only.
class PrintJob : public IErrorHandler {
 public:
  explicit PrintJob(IErrorHandler* handler);
  virtual ~PrintJob();

  // True when the ticket and the document were downloaded. On failure no file is left behind.
  bool Initialize(const boost::shared_ptr<CloudPrintJob>& job, const CloudProxyInfo& info);
  // True when the print system accepted every item. Files of items that were not spooled are removed.
  bool Print(Printer* printer);

  const std::string& ServiceJobId() const { return m_service_job_id; }
  int PrintJobId() const { return m_print_job_id; }
  JobStatus Status() const { return m_status; }
  void SetStatus(JobStatus status) { m_status = status; }

  void OnError(int source, int code) override;

 private:
  PrintJobInfo m_job_info;
  std::string m_service_job_id;
  int m_print_job_id;
  JobStatus m_status;
  IErrorHandler* m_error_handler;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PRINTJOB_H

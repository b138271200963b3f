#ifndef SKYRELAY_PROXY_PRINTJOB_H
#define SKYRELAY_PROXY_PRINTJOB_H

#include <chrono>
#include <string>

#include <boost/shared_ptr.hpp>

#include "printing/JobItem.h"
#include "service/CloudProxyInfo.h"
#include "service/CloudPrintJob.h"
#include "service/JobStatus.h"

namespace aio {

class Printer;

// One cloud job on its way into the local print system: Initialize downloads the ticket and the
// document, Create and SendDocument hand them over. Afterwards it keeps the ids and the last status for the status watch.
// Every outcome goes to the handler (PROXY_ERR_* codes). Worker thread only.
class PrintJob : public IErrorHandler {
 public:
  explicit PrintJob(IErrorHandler* handler);
  // A job that an earlier run handed over as print_job_id / print_job_uuid, taken back under watch.
  PrintJob(IErrorHandler* handler, const std::string& service_job_id, int print_job_id,
           const std::string& print_job_uuid, JobStatus status);
  virtual ~PrintJob();

  // True when the ticket and the document were downloaded and are usable. On failure no file is left
  // behind, and Failed() tells how the job goes on.
  bool Initialize(const boost::shared_ptr<CloudPrintJob>& job, const CloudProxyInfo& info);

  // How the last Initialize failed.
  enum class Failure {
    kNone,
    // The stop cut the download short: nothing failed.
    kStopped,
    // The cloud print service refused the token.
    kTokenRefused,
    // The document could not be written here (no temporary file, a full disk): the job is whole at
    // the cloud and waits there.
    kNotStoredHere,
    // The cloud, or the way to it, fails for now: no answer, a dropped connection, a time-out, 5xx,
    // 408, 429, or an error page in place of the ticket or document. Tried again for as long as it
    // takes.
    kPassing,
    // An answer that may well not change (404, 410, another refusal, a ticket that is none): tried
    // again a few times before the job is given up.
    kCounted,
    // The job can never be printed: a document too large, a URL that leads to this connector's own
    // web user interface or is malformed, a document of a type that is never printed.
    kFinal,
  };
  Failure Failed() const { return m_failure; }
  // What went wrong, for the log and for the cause of the job's end.
  const std::string& FailureCause() const { return m_failure_cause; }
  // The last Initialize failed because the document is larger than the connector takes.
  bool TooLarge() const { return m_too_large; }
  bool NotStoredHere() const { return m_failure == Failure::kNotStoredHere; }
  // The last Initialize failed because the ticket's or the document's URL leads to this connector's
  // own web user interface, which is never fetched.
  bool NamesOwnPage() const { return m_own_page; }

  // Types handed to the print system; anything else is not a document.
  static bool IsPrintableContentType(const std::string& content_type);
  // Types that a web server or the cloud's API answers with when it cannot serve what was asked (an
  // error page): such an answer in place of a ticket or a document may pass.
  static bool IsErrorPageContentType(const std::string& content_type);

  // The hand-over in two steps, so that the job can be recorded in between: Create makes the print
  // system's job (PrintJobId, PrintJobUuid) without its document; SendDocument hands the document over.
  // The downloaded file is removed whatever happens.
  // After a failed SendDocument the print system's job may or may not hold the document (the request
  // may have failed after it arrived): only a look at the job tells.
  bool Create(Printer* printer);
  bool SendDocument(Printer* printer);
  // Removes the downloaded files of a job that is not handed over after all.
  void Discard();
  // After a failed step: the print system could not be reached (rather than refusing the job).
  bool PrintSystemUnreachable() const { return m_unreachable; }

  // The status watch: checks in a row that did not find the job, and since when it is in error.
  int Misses() const { return m_misses; }
  void SetMisses(int misses) { m_misses = misses; }
  std::chrono::steady_clock::time_point ErrorSince() const { return m_error_since; }
  void SetErrorSince(std::chrono::steady_clock::time_point since) { m_error_since = since; }

  const std::string& ServiceJobId() const { return m_service_job_id; }
  int PrintJobId() const { return m_print_job_id; }
  const std::string& PrintJobUuid() const { return m_print_job_uuid; }
  JobStatus Status() const { return m_status; }
  void SetStatus(JobStatus status) { m_status = status; }

  void OnError(int source, int code) override;

 private:
  PrintJobInfo m_job_info;
  std::string m_service_job_id;
  int m_print_job_id;
  std::string m_print_job_uuid;
  JobStatus m_status;
  IErrorHandler* m_error_handler;
  bool m_unreachable = false;
  Failure m_failure = Failure::kNone;
  std::string m_failure_cause;
  bool m_too_large = false;
  bool m_own_page = false;
  int m_misses = 0;
  std::chrono::steady_clock::time_point m_error_since{};
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PRINTJOB_H

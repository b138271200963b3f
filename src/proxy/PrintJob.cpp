/*
 * Downloads a cloud job's ticket and document into a temporary file, sorts any failure into a
 * Failure kind with a readable cause, and hands the document to the local print system. Initialize
 * must succeed before Create, which makes the print system's job and keeps its id, and
 * SendDocument then passes the one stored item. Initialize and SendDocument report their outcome
 * as a PROXY_ERR_* code through OnError, and Create reports its failure the same way. The helpers
 * in the unnamed namespace classify content types and download results for Initialize.
 */
#include "proxy/PrintJob.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/FileSystemTool.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "base/StringUtility.h"
#include "printing/PrintSystem.h"
#include "printing/PrintSystemCUPS.h"
#include "proxy/CloudPrintHelper.h"
#include "proxy/Printer.h"
#include "service/ServiceProxy.h"
#include "service/ServiceResult.h"

namespace aio {

namespace {

// An empty path means nothing was downloaded. The boost path is converted through its string for
// the std::filesystem tool.
void RemoveDownload(const boost::filesystem::path& file) {
  if (!file.empty()) base::FileSystemTool::RemoveFile(std::filesystem::path(file.string()));
}

// The parsed options are thrown away: only whether the CUPS ticket parser accepts the text
// matters.
bool TicketIsReadable(const std::string& ticket) {
  std::map<std::string, std::string> options;
  return PrintSystemCUPS::ParsePrintTicket(ticket, &options);
}

// The media type alone, lower case: "text/html; charset=utf-8" gives "text/html".
std::string BareType(const std::string& content_type) {
  // With no ';', find returns npos and substr keeps the whole string, so "Text/Plain " gives
  // "text/plain".
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return base::StringUtility::ToLower(type);
}

// How a download (of what: "ticket" or "document") that brought no usable answer goes on, and why.
PrintJob::Failure DownloadFailure(int result, long http_status, const char* what, std::string& cause) {
  using Failure = PrintJob::Failure;
  const std::string its = std::string("its ") + what;
  // These results are read before the HTTP status, because the fetch itself decided them whatever
  // the server answered.
  switch (result) {
    case SERVICE_ERROR_STOPPED:
      cause = "the stop cut the download of " + its + " short";
      return Failure::kStopped;
    case SERVICE_ERROR_NOT_STORED:
      cause = its + " cannot be stored here (no temporary file, or a full disk)";
      return Failure::kNotStoredHere;
    case SERVICE_ERROR_TOO_LARGE:
      cause = "too large to be printed";
      return Failure::kFinal;
    case SERVICE_ERROR_OWN_PAGE:
      cause = "its ticket or document leads to this connector's own web user interface, which is never fetched";
      return Failure::kFinal;
    case SERVICE_ERROR_BAD_URL:
      cause = "the URL of " + its + " is malformed or not http or https, and can never be fetched";
      return Failure::kFinal;
    default:
      break;
  }
  // A refused token is checked after the fixed cases, so a stop or a local storage problem takes
  // precedence.
  if (CloudPrintHelper::IsInvalidTokenResult(result)) {
    cause = "the cloud print service refused the print token";
    return Failure::kTokenRefused;
  }
  // A status of 0 means no HTTP answer arrived at all. IsPassingServiceFailure alone then decides
  // between kPassing and kCounted.
  cause = http_status > 0 ? "the download of " + its + " was answered with HTTP " + std::to_string(http_status)
                          : "the download of " + its + " got no answer (no connection, a dropped one, or a time-out)";
  return IsPassingServiceFailure(result) ? Failure::kPassing : Failure::kCounted;
}

}  // namespace

bool PrintJob::IsPrintableContentType(const std::string& content_type) {
  const std::string type = BareType(content_type);
  // An empty type (no Content-Type given) and application/octet-stream are accepted, so untyped
  // documents still reach the print system.
  return type.empty() || PrintSystem::IsPDFContentType(type) || PrintSystem::IsSupportedContentType(type) ||
         type == "application/postscript" || type == "text/plain" || type == "application/octet-stream";
}

bool PrintJob::IsErrorPageContentType(const std::string& content_type) {
  const std::string type = BareType(content_type);
  // application/json is listed, but Initialize excepts it for tickets, because a ticket is itself
  // JSON.
  return type == "text/html" || type == "application/xhtml+xml" || type == "application/json";
}

PrintJob::PrintJob(IErrorHandler* handler, const std::string& service_job_id, int print_job_id,
                   const std::string& print_job_uuid, JobStatus status)
    : m_service_job_id(service_job_id),
      m_print_job_id(print_job_id),
      m_print_job_uuid(print_job_uuid),
      m_status(status),
      m_error_handler(handler) {
  // m_source is not declared by PrintJob, so it is assigned in the body rather than the
  // initializer list.
  m_source = ERROR_SOURCE_PRINT_JOB;
}

PrintJob::PrintJob(IErrorHandler* handler)
    : m_print_job_id(-1), m_status(JOB_STATUS_QUEUED), m_error_handler(handler) {
  m_source = ERROR_SOURCE_PRINT_JOB;
}

PrintJob::~PrintJob() {}

bool PrintJob::Initialize(const boost::shared_ptr<CloudPrintJob>& job, const CloudProxyInfo& info) {
  m_service_job_id = job->id;
  m_status = JOB_STATUS_QUEUED;

  // The failure state is reset so that Failed(), FailureCause(), TooLarge() and NamesOwnPage()
  // describe only this call.
  m_failure = Failure::kNone;
  m_failure_cause.clear();
  m_too_large = false;
  m_own_page = false;
  std::filesystem::path temp;
  // A nonzero result is a failure, and it is reported before anything is downloaded.
  if (base::FileSystemTool::GetTempFilePath(temp) != 0) {
    m_failure = Failure::kNotStoredHere;
    m_failure_cause = "no temporary file can be made for its document";
    SKY_LOG(debug) << "Failed in getting temp file for cloud job " << base::LogText(m_service_job_id);
    OnError(m_source, PROXY_ERR_TEMP_FILE);
    return false;
  }

  JobItem item;
  item.file_path = boost::filesystem::path(temp.string());
  item.title = job->title;
  item.tags = job->tags;

  ServiceProxy& service = ServiceProxy::GetInstance();
  // UrlFetch fills http_status, and the document fetch reuses the same variable.
  long http_status = 0;
  const int ticket_result = service.UrlFetch(info.service_url, job->ticket_url, info.print_token,
                                             item.ticket_content_type, item.ticket, &http_status);
  if (ticket_result != SERVICE_OK) {
    m_failure = DownloadFailure(ticket_result, http_status, "ticket", m_failure_cause);
  } else if (!TicketIsReadable(item.ticket)) {
    // An error page in its place may pass; JSON that is no ticket (a ticket is JSON) may well come again.
    const std::string type = BareType(item.ticket_content_type);
    // A text/html ticket gives kPassing; an application/json answer that does not parse gives
    // kCounted.
    m_failure = IsErrorPageContentType(type) && type != "application/json" ? Failure::kPassing : Failure::kCounted;
    m_failure_cause = "what came as its ticket, of type " + (type.empty() ? "none" : base::LogText(type, 80)) +
                      ", is no print ticket";
  }
  if (m_failure != Failure::kNone) {
    // m_too_large stays false here: only the document fetch can set it.
    m_own_page = ticket_result == SERVICE_ERROR_OWN_PAGE;
    SKY_LOG(debug) << "Failed in getting ticket for cloud job " << base::LogText(m_service_job_id);
    RemoveDownload(item.file_path);
    OnError(m_source, PROXY_ERR_FETCH_TICKET);
    return false;
  }

  // The job's declared type is passed to the fetch only when the print system supports it;
  // otherwise the field starts empty. The check below reads whatever the fetch leaves in
  // item.content_type.
  if (PrintSystem::IsSupportedContentType(job->content_type)) item.content_type = job->content_type;
  const int data_result = service.UrlFetch(info.service_url, job->file_url, info.print_token, item.content_type,
                                           item.file_path, &http_status);
  if (data_result != SERVICE_OK) {
    m_failure = DownloadFailure(data_result, http_status, "document", m_failure_cause);
  } else if (!IsPrintableContentType(item.content_type)) {
    // An error page in its place may pass; a document of a type never printed stays one.
    const std::string type = base::LogText(item.content_type, 80);
    // For example, "text/html; charset=utf-8" gives kPassing, while "application/msword" gives
    // kFinal.
    if (IsErrorPageContentType(item.content_type)) {
      m_failure = Failure::kPassing;
      m_failure_cause = "an answer of type " + type + ", an error page, came in place of its document";
    } else {
      m_failure = Failure::kFinal;
      m_failure_cause = "its document is of type " + type +
                        ", which is never printed (PDF, PostScript, plain text and JPEG, PNG, GIF, BMP and TIFF "
                        "images are)";
    }
  }
  if (m_failure != Failure::kNone) {
    m_too_large = data_result == SERVICE_ERROR_TOO_LARGE;
    m_own_page = data_result == SERVICE_ERROR_OWN_PAGE;
    SKY_LOG(debug) << "Failed in downloading data for cloud job " << base::LogText(m_service_job_id);
    RemoveDownload(item.file_path);
    OnError(m_source, PROXY_ERR_FETCH_DATA);
    return false;
  }

  // The item is stored only after both downloads succeed, so after a failed Initialize both Create
  // and Discard find no item.
  m_job_info.AddItem(item);
  SKY_LOG(debug) << "Succeed to push job in spooler. cloud job " << base::LogText(m_service_job_id);
  m_status = JOB_STATUS_QUEUED;
  OnError(m_source, PROXY_ERR_NONE);
  return true;
}

void PrintJob::Discard() {
  JobItem item;
  // Every stored item's file is removed; the item list itself is left as it is.
  for (bool more = m_job_info.GetFirstItem(item); more; more = m_job_info.GetNextItem(item)) {
    RemoveDownload(item.file_path);
  }
}

bool PrintJob::Create(Printer* printer) {
  const std::string name = printer->Name();
  SKY_LOG(debug) << "Going to print job : " << m_service_job_id << " to printer " << name;
  JobItem item;
  // A cloud job carries one document.
  const int result =
      m_job_info.GetFirstItem(item) ? printer->GetPrintSystem()->CreateJob(name, item, m_print_job_uuid, m_unreachable)
                                    : 0;
  if (result <= 0) {
    // On failure the downloaded file is removed here, so no file outlives a failed Create.
    Discard();
    OnError(m_source, PROXY_ERR_SPOOL_JOB);
    return false;
  }
  m_print_job_id = result;
  return true;
}

bool PrintJob::SendDocument(Printer* printer) {
  const std::string name = printer->Name();
  JobItem item;
  // The print system removes the document file whatever happens.
  if (!m_job_info.GetFirstItem(item) ||
      !printer->GetPrintSystem()->SendDocument(name, m_print_job_id, item, m_unreachable)) {
    // m_unreachable, set by the print system during the call, tells the caller whether the print
    // system was unreachable or refused the document.
    OnError(m_source, PROXY_ERR_SPOOL_JOB);
    return false;
  }
  m_status = JOB_STATUS_IN_PROGRESS;
  SKY_LOG(debug) << "Succeed to print job " << m_service_job_id << " to printer " << name;
  OnError(m_source, PROXY_ERR_NONE);
  return true;
}

void PrintJob::OnError(int source, int code) {
  // With a null handler, outcomes are simply dropped.
  if (m_error_handler != NULL) m_error_handler->OnError(source, code);
}

}  // namespace aio

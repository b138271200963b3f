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

void RemoveDownload(const boost::filesystem::path& file) {
  if (!file.empty()) base::FileSystemTool::RemoveFile(std::filesystem::path(file.string()));
}

bool TicketIsReadable(const std::string& ticket) {
  std::map<std::string, std::string> options;
  return PrintSystemCUPS::ParsePrintTicket(ticket, &options);
}

}  // namespace

bool PrintJob::IsPrintableContentType(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  type = base::StringUtility::ToLower(type);
  return type.empty() || PrintSystem::IsPDFContentType(type) || PrintSystem::IsSupportedContentType(type) ||
         type == "application/postscript" || type == "text/plain" || type == "application/octet-stream";
}

PrintJob::PrintJob(IErrorHandler* handler, const std::string& service_job_id, int print_job_id,
                   const std::string& print_job_uuid, JobStatus status)
    : m_service_job_id(service_job_id),
      m_print_job_id(print_job_id),
      m_print_job_uuid(print_job_uuid),
      m_status(status),
      m_error_handler(handler) {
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

  m_not_stored = false;
  m_too_large = false;
  m_own_page = false;
  std::filesystem::path temp;
  if (base::FileSystemTool::GetTempFilePath(temp) != 0) {
    m_not_stored = true;
    SKY_LOG(debug) << "Failed in getting temp file for cloud job " << base::LogText(m_service_job_id);
    OnError(m_source, PROXY_ERR_TEMP_FILE);
    return false;
  }

  JobItem item;
  item.file_path = boost::filesystem::path(temp.string());
  item.title = job->title;
  item.tags = job->tags;

  ServiceProxy& service = ServiceProxy::GetInstance();
  const int ticket_result =
      service.UrlFetch(info.service_url, job->ticket_url, info.print_token, item.ticket_content_type, item.ticket);
  m_token_refused = CloudPrintHelper::IsInvalidTokenResult(ticket_result);
  m_own_page = ticket_result == SERVICE_ERROR_OWN_PAGE;
  if (ticket_result != SERVICE_OK || !TicketIsReadable(item.ticket)) {
    SKY_LOG(debug) << "Failed in getting ticket for cloud job " << base::LogText(m_service_job_id);
    RemoveDownload(item.file_path);
    OnError(m_source, PROXY_ERR_FETCH_TICKET);
    return false;
  }

  if (PrintSystem::IsSupportedContentType(job->content_type)) item.content_type = job->content_type;
  const int data_result =
      service.UrlFetch(info.service_url, job->file_url, info.print_token, item.content_type, item.file_path);
  m_token_refused = CloudPrintHelper::IsInvalidTokenResult(data_result);
  m_not_stored = data_result == SERVICE_ERROR_NOT_STORED;
  m_too_large = data_result == SERVICE_ERROR_TOO_LARGE;
  m_own_page = data_result == SERVICE_ERROR_OWN_PAGE;
  if (data_result != SERVICE_OK || !IsPrintableContentType(item.content_type)) {
    SKY_LOG(debug) << "Failed in downloading data for cloud job " << base::LogText(m_service_job_id);
    RemoveDownload(item.file_path);
    OnError(m_source, PROXY_ERR_FETCH_DATA);
    return false;
  }

  m_job_info.AddItem(item);
  SKY_LOG(debug) << "Succeed to push job in spooler. cloud job " << base::LogText(m_service_job_id);
  m_status = JOB_STATUS_QUEUED;
  OnError(m_source, PROXY_ERR_NONE);
  return true;
}

void PrintJob::Discard() {
  JobItem item;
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
    OnError(m_source, PROXY_ERR_SPOOL_JOB);
    return false;
  }
  m_status = JOB_STATUS_IN_PROGRESS;
  SKY_LOG(debug) << "Succeed to print job " << m_service_job_id << " to printer " << name;
  OnError(m_source, PROXY_ERR_NONE);
  return true;
}

void PrintJob::OnError(int source, int code) {
  if (m_error_handler != NULL) m_error_handler->OnError(source, code);
}

}  // namespace aio

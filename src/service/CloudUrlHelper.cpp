/*
 * Builds each service URL from a base by adding one fixed path segment and a query. Printer ids,
 * job ids, proxy ids and reasons pass through Url::Escape. Every method is static and keeps no
 * state.
 */
#include "service/CloudUrlHelper.h"

#include "base/Url.h"

using base::Url;

std::string AppendPathToUrl(const std::string& base, const std::string& path) {
  std::string url = base;
  if (url.empty() || url.back() != '/') url += '/';
  url += path;
  return url;
}

std::string CloudUrlHelper::GetUrlForPrinterList(const std::string& base, const std::string& proxy_id) {
  return AppendPathToUrl(base, "list") + "?proxy=" + Url::Escape(proxy_id);
}

std::string CloudUrlHelper::GetUrlForPrinterRegistration(const std::string& base) {
  return AppendPathToUrl(base, "register");
}

std::string CloudUrlHelper::GetUrlForPrinterUpdate(const std::string& base,
                                                   const std::string& printer_id) {
  return AppendPathToUrl(base, "update") + "?printerid=" + Url::Escape(printer_id);
}

std::string CloudUrlHelper::GetUrlForPrinterDelete(const std::string& base,
                                                   const std::string& printer_id) {
  return AppendPathToUrl(base, "delete") + "?printerid=" + Url::Escape(printer_id);
}

std::string CloudUrlHelper::GetUrlForJobFetch(const std::string& base, const std::string& printer_id,
                                              const std::string& reason) {
  // The fetch reason travels in the "deb" parameter, after the printer id.
  return AppendPathToUrl(base, "fetch") + "?printerid=" + Url::Escape(printer_id) +
         "&deb=" + Url::Escape(reason);
}

std::string CloudUrlHelper::GetUrlForJobStatusUpdate(const std::string& base, const std::string& job_id,
                                                     JobStatus status) {
  // The status is appended as JobStatusText returns it, with no escaping, unlike the job id before
  // it.
  return AppendPathToUrl(base, "control") + "?jobid=" + Url::Escape(job_id) +
         "&status=" + JobStatusText(status);
}

#include "service/CloudUrlHelper.h"

std::string AppendPathToUrl(const std::string& base, const std::string& path) {
  std::string url = base;
  if (url.empty() || url.back() != '/') url += '/';
  url += path;
  return url;
}

std::string CloudUrlHelper::EscapeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string CloudUrlHelper::GetUrlForPrinterList(const std::string& base, const std::string& proxy_id) {
  return AppendPathToUrl(base, "list") + "?proxy=" + EscapeQueryValue(proxy_id);
}

std::string CloudUrlHelper::GetUrlForPrinterRegistration(const std::string& base) {
  return AppendPathToUrl(base, "register");
}

std::string CloudUrlHelper::GetUrlForPrinterUpdate(const std::string& base,
                                                   const std::string& printer_id) {
  return AppendPathToUrl(base, "update") + "?printerid=" + EscapeQueryValue(printer_id);
}

std::string CloudUrlHelper::GetUrlForPrinterDelete(const std::string& base,
                                                   const std::string& printer_id) {
  return AppendPathToUrl(base, "delete") + "?printerid=" + EscapeQueryValue(printer_id);
}

std::string CloudUrlHelper::GetUrlForJobFetch(const std::string& base, const std::string& printer_id,
                                              const std::string& reason) {
  return AppendPathToUrl(base, "fetch") + "?printerid=" + EscapeQueryValue(printer_id) +
         "&deb=" + EscapeQueryValue(reason);
}

std::string CloudUrlHelper::GetUrlForJobStatusUpdate(const std::string& base, const std::string& job_id,
                                                     JobStatus status) {
  return AppendPathToUrl(base, "control") + "?jobid=" + EscapeQueryValue(job_id) +
         "&status=" + JobStatusText(status);
}

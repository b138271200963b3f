#ifndef SKYRELAY_SERVICE_CLOUDURLHELPER_H
#define SKYRELAY_SERVICE_CLOUDURLHELPER_H

#include <string>

#include "service/JobStatus.h"

// base + "/" + path, with no second slash when base already ends with one.
std::string AppendPathToUrl(const std::string& base, const std::string& path);

// The cloud print service's request URLs. Query values are percent-encoded (base::Url::Escape).
class CloudUrlHelper {
 public:
  static std::string GetUrlForPrinterList(const std::string& base, const std::string& proxy_id);
  static std::string GetUrlForPrinterRegistration(const std::string& base);
  static std::string GetUrlForPrinterUpdate(const std::string& base, const std::string& printer_id);
  static std::string GetUrlForPrinterDelete(const std::string& base, const std::string& printer_id);
  static std::string GetUrlForJobFetch(const std::string& base, const std::string& printer_id,
                                       const std::string& reason);
  static std::string GetUrlForJobStatusUpdate(const std::string& base, const std::string& job_id,
                                              JobStatus status);
};

#endif  // SKYRELAY_SERVICE_CLOUDURLHELPER_H

#ifndef SKYRELAY_SERVICE_SERVICEPROXY_H
#define SKYRELAY_SERVICE_SERVICEPROXY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "service/CloudPrinterInfo.h"
#include "service/CloudPrintJob.h"
#include "service/HttpRequest.h"
#include "service/JobStatus.h"
#include "service/ServiceResult.h"

struct WebProxy;

typedef std::vector<boost::shared_ptr<CloudPrinterInfo>> CloudPrinterList;

// Client of the cloud print service and of the maker's e-mail print service. Every operation is
// synchronous on the caller's thread and returns a result code (service/ServiceResult.h).
class ServiceProxy {
 public:
  // Bounds of a job's downloads. They run on the proxy's one worker thread, so a slow one holds up
  // every printer: each ends within time_limit, and one slower than min_rate bytes per second over
  // min_rate_window ends sooner.
  struct DownloadLimits {
    std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
    long min_rate = 1024;
    std::chrono::seconds min_rate_window{15};
    // A document larger than this is refused (SERVICE_ERROR_TOO_LARGE); this much space is kept
    // free on the file system the document is written to (SERVICE_ERROR_NOT_STORED).
    std::uint64_t max_document_bytes = std::uint64_t{512} << 20;
    std::uint64_t free_space_reserve = std::uint64_t{64} << 20;
  };

  struct Options {
    base::CurlSettings curl;  // CA bundle and time-outs of every request
    DownloadLimits downloads;
    // Fills the web proxy in force; false or unset = no proxy.
    std::function<bool(WebProxy&)> web_proxy;
  };

  ServiceProxy();
  explicit ServiceProxy(const Options& options);

  // No CA bundle of our own (libcurl's), the web proxy from the preferences store.
  static Options DefaultOptions();
  // The process-wide instance, made with DefaultOptions(); the process wiring sets the CA bundle
  // once at start: options = DefaultOptions(), options.curl.ca_file = ..., SetOptions(options).
  static ServiceProxy& GetInstance();
  void SetOptions(const Options& options);
  Options GetOptions();

  // Cloud print service. base is the service URL, token the print token.
  int ListPrinters(const std::string& base, const std::string& token, const std::string& proxy_id,
                   boost::shared_ptr<CloudPrinterList>& printers);
  // printer_gone (when not null) is set when the service answered that it has no such printer (any
  // more), here and in UpdatePrinter.
  int DeletePrinter(const std::string& base, const std::string& token, const CloudPrinterInfo& printer,
                    bool* printer_gone = nullptr);
  // On SERVICE_OK the printer's id and name are those the service gave it.
  int RegisterPrinter(const std::string& base, const std::string& token, CloudPrinterInfo& printer);
  // Sends only what differs; nothing at all when the two compare equal.
  int UpdatePrinter(const std::string& base, const std::string& token, const CloudPrinterInfo& current,
                    const CloudPrinterInfo& updated, bool* printer_gone = nullptr);
  // printer_gone (when not null) as in DeletePrinter.
  int GetAvailableJobs(const std::string& base, const std::string& token, const std::string& printer_id,
                       const std::string& reason, boost::shared_ptr<CloudPrintJobList>& jobs,
                       bool* printer_gone = nullptr);
  // job_gone (when not null) is set when the service answered that it has no such job (any more):
  // the one answer after which a report need not be sent again.
  int UpdateJobStatus(const std::string& base, const std::string& token, const std::string& job_id,
                      JobStatus status, bool* job_gone = nullptr);
  // Downloads of a job's ticket and document. The print token goes only to the host of base (the
  // cloud print service itself); other hosts get the request without it. Only http and https URLs
  // are fetched, and none of this connector's own web user interface (SERVICE_ERROR_OWN_PAGE, also
  // when a host name or a redirect leads there); a URL that is not http or https, or is malformed,
  // gives SERVICE_ERROR_BAD_URL. A 5xx or 408 answer gives SERVICE_ERROR_UNAVAILABLE, a transfer cut
  // short by the stop SERVICE_ERROR_STOPPED.
  // http_status (when not null): the answer's HTTP status, 0 when none came.
  int UrlFetch(const std::string& base, const std::string& url, const std::string& token,
               std::string& content_type, std::string& body, long* http_status = nullptr);
  // accept_and_type: in, the Accept line's type (none when empty); out on SERVICE_OK, the answer's
  // Content-Type when it named one. A file that cannot be written, or a file system down to the
  // reserve, fails the download with SERVICE_ERROR_NOT_STORED; a document past the largest size
  // with SERVICE_ERROR_TOO_LARGE.
  int UrlFetch(const std::string& base, const std::string& url, const std::string& token,
               std::string& accept_and_type, const boost::filesystem::path& file, long* http_status = nullptr);

  // E-mail print service. base is the service URL; "/register" and so on are appended as they are.
  int RegisterPrinterToEmailPrint(const std::string& base, const std::string& serial,
                                  const std::string& register_key, const std::string& printer_id,
                                  const std::string& product_id, const std::string& model_name);
  int RetrieveEmailPrintSettingsForPrinter(const std::string& base, const std::string& printer_id,
                                           const std::string& retrieve_key, bool& success,
                                           bool& enabled, std::string& email_address,
                                           std::string& enabled_time);
  // refused (when not null) is set when the service answered and would not delete the printer (it
  // has no such printer under that key): trying again changes nothing.
  int DeletePrinterFromEmailPrint(const std::string& base, const std::string& printer_id,
                                  const std::string& delete_key, bool* refused = nullptr);
  int UpdatePrinterToEmailPrint(const std::string& base, const std::string& register_key,
                                const std::string& printer_id, const std::string& serial,
                                const std::string& product_id, const std::string& model_name);

  // Answer readers: pure functions of the text, true when it was read. Out-arguments are written
  // only as far as the answer was read; callers ignore them after false.
  static bool ParseBoolResponse(const std::string& text, bool& success, std::string& message);
  // A failure answer ("success" false) whose "errorCode" is 404: the service has no such job (or no
  // such printer, for a printer's request).
  static bool IsUnknownJobAnswer(const std::string& text);
  // True when the text of a refusal names a rate limit or a quota (in JSON, HTML or plain text).
  static bool IsRateLimitAnswer(const std::string& text);
  static bool ParseEmailPrintSettings(const std::string& text, bool& success, bool& enabled,
                                      std::string& email_address, std::string& enabled_time);
  static bool ParseJobListFromJson(const std::string& text, boost::shared_ptr<CloudPrintJobList>& jobs);
  static bool ParsePrinterListFromJson(const std::string& text,
                                       boost::shared_ptr<CloudPrinterList>& printers);

  // "+" becomes "%2b", as the cloud print service expects printer names.
  static std::string NormalizePrinterName(const std::string& name);

 private:
  typedef std::initializer_list<std::pair<const char*, const std::string*>> EmailFields;

  // The URL, the curl settings and the web proxy in force; with honour_bypass_list, a host on the
  // proxy's bypass list goes direct.
  static void PrepareRequest(HttpRequest& request, const std::string& url, const Options& options,
                             bool honour_bypass_list);
  // The same for the cloud print service, with its headers. token null: no Authorization line.
  void PrepareCloudRequest(HttpRequest& request, const std::string& url, const std::string* token,
                           const Options& options);
  // token_sent: the URL is on the cloud print service's own host, so the request carries the token.
  // SERVICE_OK, or why the URL is not fetched.
  int PrepareDownload(HttpRequest& request, const std::string& base, const std::string& url,
                       const std::string& token, bool& token_sent);
  int SendEmailForm(const std::string& base, const char* path, const EmailFields& fields,
                    bool idempotent, const char* log_prefix, bool log_debug, std::string& body);
  // Performs the request into body, logs the answer (when log_prefix is set) and maps the transfer
  // and the HTTP status to a result code.
  static int Send(HttpRequest& request, int attempts, const char* log_prefix, bool log_debug,
                  std::string& body);
  // body: the answer's text, which tells a rate limit or a quota from a refused token.
  static int MapStatus(HttpRequest& request, const std::string& body = std::string());
  static int MapSuccessAnswer(const std::string& text);
  static void StoreContentType(HttpRequest& request, std::string& content_type);
  static void AddTagParts(HttpFormRequest& form, const CloudPrinterInfo& printer);
  static void AddCapabilityParts(HttpFormRequest& form, const CloudPrinterInfo& printer);

  std::mutex m_mutex;
  Options m_options;
};

#endif  // SKYRELAY_SERVICE_SERVICEPROXY_H

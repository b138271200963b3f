/*
 * Sends the connector's requests to the cloud print service and to the e-mail print service, and
 * downloads job documents, turning each transfer into a SERVICE_* code. Every request is built by
 * PrepareRequest from a copy of the shared Options read under the mutex. Cloud requests and
 * downloads also go through PrepareCloudRequest, which adds the token and proxy headers. The HTTP
 * status is classified by MapStatus, and bodies with a success flag by MapSuccessAnswer and the
 * JSON readers. Downloads first pass PrepareDownload, which refuses non-web and own-interface URLs
 * and gives the token only to the service's own host.
 */
#include "service/ServiceProxy.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <cstdlib>

#include "base/CurlSetup.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "base/Redact.h"
#include "service/CloudPrintConsts.h"
#include "service/CloudUrlHelper.h"
#include "settings/IPreferences.h"
#include "settings/WebProxy.h"
#include "settings/WebProxyUtility.h"

namespace consts = cloud_print_consts;

namespace {

// Attempt count handed to Perform by most calls here, downloads included; UpdateJobStatus passes 1
// instead.
const int kAttempts = 2;

// Characters ForLog takes as part of an address on either side of an '@'; anything else, such as a
// space, quote or '<', ends the run.
bool IsAddressChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '+' || c == '%';
}

// Answers are logged without e-mail addresses (wherever they stand: the requesting user, job
// owners, a printer's e-mail print address) and without the e-mail print keys.
std::string ForLog(const std::string& answer) {
  // The three e-mail print key fields go through base::RedactFormFields before any address is
  // looked for.
  std::string text =
      base::RedactFormFields(answer, {"registerKey", "retrieveKey", "deleteKey"});
  std::string out;
  std::string::size_type done = 0;
  // Each '@' is widened to the run of address characters around it, never reaching back before
  // done, so text already copied or replaced is not touched again. For "x@y@z" the first '@' spans
  // "x@y" and is replaced; the second has no characters left of it past done and stays, giving
  // "<e-mail address>@z".
  for (std::string::size_type at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::string::size_type begin = at;
    while (begin > done && IsAddressChar(text[begin - 1])) --begin;
    std::string::size_type end = at + 1;
    while (end < text.size() && IsAddressChar(text[end])) ++end;
    // An '@' with nothing address-like on one side, as in "a @ b" or a trailing "a@", is left in
    // the text.
    if (begin == at || end == at + 1) continue;
    out.append(text, done, begin - done);
    out += "<e-mail address>";
    done = end;
    // The next search starts at end, so no '@' inside the replaced run is visited again.
    at = end - 1;
  }
  // Whatever follows the last replaced address, or the whole text when none was found, is copied
  // unchanged.
  out.append(text, done, std::string::npos);
  return out;
}

// Pieces of a URL as libcurl reads them, each kept as text; port is compared as text, not as a
// number.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Split with libcurl's own parser, so that the host we judge is the host libcurl connects to (user
// information, odd ports and IPv6 literals included).
bool SplitUrl(const std::string& url, UrlParts& parts) {
  // Returns false, leaving parts unchanged, when libcurl rejects the URL or cannot give its
  // scheme, host or port.
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // CURLU_DEFAULT_PORT makes an absent port come back as the scheme's default, e.g. "443" for
  // https, which lets PrepareDownload compare ports of URLs that leave them out.
  ok = ok && curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    parts.scheme = scheme;
    parts.host = host;
    parts.port = port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(handle);
  return ok;
}

// Case-insensitive, so "HTTPS" and "Http" pass; every other scheme, ftp or file among them, fails.
bool IsWebScheme(const std::string& scheme) {
  return boost::iequals(scheme, "http") || boost::iequals(scheme, "https");
}

}  // namespace

// Starts from a default-constructed Options; it does not install the preferences lookup that
// DefaultOptions adds.
ServiceProxy::ServiceProxy() = default;

// GetInstance builds its instance through this constructor with DefaultOptions.
ServiceProxy::ServiceProxy(const Options& options) : m_options(options) {}

ServiceProxy::Options ServiceProxy::DefaultOptions() {
  Options options;
  // The lambda asks the preferences on each request, so a proxy changed there applies to the next
  // request without a new SetOptions.
  options.web_proxy = [](WebProxy& proxy) { return IPreferences::Instance()->GetWebProxy(proxy); };
  return options;
}

ServiceProxy& ServiceProxy::GetInstance() {
  // Built once, on the first call, with DefaultOptions; later changes go through SetOptions.
  static ServiceProxy instance(DefaultOptions());
  return instance;
}

void ServiceProxy::SetOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_options = options;
}

// Returns a copy under the lock, so a request keeps one consistent set of options even if
// SetOptions runs while it is being sent.
ServiceProxy::Options ServiceProxy::GetOptions() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_options;
}

// Each '+' becomes "%2b", so "Laser+Color" is sent as "Laser%2bColor"; other characters stay as
// they are.
std::string ServiceProxy::NormalizePrinterName(const std::string& name) {
  return boost::algorithm::replace_all_copy(name, "+", "%2b");
}

void ServiceProxy::PrepareRequest(HttpRequest& request, const std::string& url, const Options& options,
                                  bool honour_bypass_list) {
  request.SetUrl(url.c_str());
  request.SetCurlSettings(options.curl);
  // proxy is filled only by the web_proxy callable; a missing callable or one returning false
  // means no proxy. With honour_bypass_list set, a URL matched by the proxy's bypass list also
  // goes direct; cloud requests pass false and always use a configured proxy.
  WebProxy proxy;
  const bool use_proxy = options.web_proxy && options.web_proxy(proxy) &&
                         !(honour_bypass_list && WebProxyUtility::ShouldUrlBypass(url, proxy.bypass_list));
  // Without a proxy the request goes direct, whatever the environment names.
  request.SetProxy(use_proxy ? proxy : WebProxy());
}

void ServiceProxy::PrepareCloudRequest(HttpRequest& request, const std::string& url,
                                       const std::string* token, const Options& options) {
  // The token header is added only when a token is given, which lets downloads to other hosts go
  // without it.
  PrepareRequest(request, url, options, false);
  if (token) request.AddHeader((std::string(consts::kLoginTokenHeader) + *token).c_str());
  request.AddHeader(consts::kChromeCloudPrintProxyHeader);
}

// body is set as the response sink before the transfer; attempts is handed to Perform unchanged.
int ServiceProxy::Send(HttpRequest& request, int attempts, const char* log_prefix, bool log_debug,
                       std::string& body) {
  request.SetResponseHandler(body);
  CURLcode transfer = request.Perform(attempts);
  // A transfer that brought no answer returns before logging, so only received bodies reach the
  // log and MapStatus.
  if (transfer != CURLE_OK) return SERVICE_ERROR_REQUEST_FAILED;
  // Without a prefix nothing is logged, as for the printer list and printer deletion; otherwise
  // the body passes through ForLog at debug or trace level.
  if (log_prefix) {
    if (log_debug) {
      SKY_LOG(debug) << log_prefix << base::LogText(ForLog(body));
    } else {
      SKY_LOG(trace) << log_prefix << base::LogText(ForLog(body));
    }
  }
  return MapStatus(request, body);
}

int ServiceProxy::MapStatus(HttpRequest& request, const std::string& body) {
  long status = request.GetResponseCode();
  // Rate limiting is recognised from 429, or from 401 and 403 whose body holds one of
  // IsRateLimitAnswer's phrases in any case: a 403 with "Quota exceeded" becomes
  // SERVICE_ERROR_RATE_LIMITED rather than FORBIDDEN.
  if (status == 429 || ((status == 401 || status == 403) && IsRateLimitAnswer(body))) {
    return SERVICE_ERROR_RATE_LIMITED;
  }
  if (status == 401) return SERVICE_ERROR_UNAUTHORIZED;
  if (status == 403) return SERVICE_ERROR_FORBIDDEN;
  // Only 200 counts as success; 201, 204 or any other status all give SERVICE_ERROR_FAILED.
  if (status != 200) return SERVICE_ERROR_FAILED;
  return SERVICE_OK;
}

// An answer that is not a JSON object with well-typed "success" and "message" gives BAD_RESPONSE;
// a readable one with success false or absent gives FAILED.
int ServiceProxy::MapSuccessAnswer(const std::string& text) {
  bool success = false;
  std::string message;
  if (!ParseBoolResponse(text, success, message)) return SERVICE_ERROR_BAD_RESPONSE;
  return success ? SERVICE_OK : SERVICE_ERROR_FAILED;
}

int ServiceProxy::ListPrinters(const std::string& base, const std::string& token,
                               const std::string& proxy_id,
                               boost::shared_ptr<CloudPrinterList>& printers) {
  base::LogTraceFunction trace("ListPrinters", -1, "");
  HttpRequest request;
  PrepareCloudRequest(request, CloudUrlHelper::GetUrlForPrinterList(base, proxy_id), &token,
                      GetOptions());
  std::string body;
  // No log prefix: the printer list is not logged.
  int result = Send(request, kAttempts, nullptr, false, body);
  if (result != SERVICE_OK) return result;
  // A 200 answer that does not read as a successful list with its printer array becomes
  // SERVICE_ERROR_FAILED; printers is replaced only on success.
  return ParsePrinterListFromJson(body, printers) ? SERVICE_OK : SERVICE_ERROR_FAILED;
}

int ServiceProxy::DeletePrinter(const std::string& base, const std::string& token,
                                const CloudPrinterInfo& printer, bool* printer_gone) {
  base::LogTraceFunction trace("DeletePrinter", -1, "");
  // Cleared first, so it is false on every path except a readable failure answer.
  if (printer_gone != nullptr) *printer_gone = false;
  HttpRequest request;
  PrepareCloudRequest(request, CloudUrlHelper::GetUrlForPrinterDelete(base, printer.id), &token,
                      GetOptions());
  std::string body;
  int result = Send(request, kAttempts, nullptr, false, body);
  if (result != SERVICE_OK) return result;
  result = MapSuccessAnswer(body);
  // printer_gone is set only when the service answered success false with errorCode 404; a
  // transfer, HTTP or unreadable-answer error leaves it false.
  if (printer_gone != nullptr && result == SERVICE_ERROR_FAILED) *printer_gone = IsUnknownJobAnswer(body);
  return result;
}

// Each tag goes out as its own printer tag field, kProxyTagPrefix followed by key=value, with the
// hash tag added after them.
void ServiceProxy::AddTagParts(HttpFormRequest& form, const CloudPrinterInfo& printer) {
  for (const auto& tag : printer.tags) {
    std::string text = std::string(consts::kProxyTagPrefix) + tag.first + "=" + tag.second;
    form.AddDataField(consts::kPrinterTagValue, HttpFormRequest::POST_FIELD_TEXT, text.c_str(), nullptr);
  }
  // With tags_hash "abc" this field holds kTagsHashTagName followed by "=abc"; ReadPrinter takes
  // the text after the first '=' to get "abc" back into tags_hash.
  std::string hash = std::string(consts::kTagsHashTagName) + "=" + printer.tags_hash;
  form.AddDataField(consts::kPrinterTagValue, HttpFormRequest::POST_FIELD_TEXT, hash.c_str(), nullptr);
}

void ServiceProxy::AddCapabilityParts(HttpFormRequest& form, const CloudPrinterInfo& printer) {
  form.AddDataField(consts::kPrinterCapsValue, HttpFormRequest::POST_FIELD_TEXT,
                    printer.capabilities.c_str(), printer.caps_mime_type.c_str());
  form.AddDataField(consts::kPrinterCapsHashValue, HttpFormRequest::POST_FIELD_TEXT,
                    printer.caps_hash.c_str(), nullptr);
  // Capabilities and their hash are always sent; defaults only when non-empty, and each document
  // field carries its own MIME type.
  if (!printer.defaults.empty()) {
    form.AddDataField(consts::kPrinterDefaultsValue, HttpFormRequest::POST_FIELD_TEXT,
                      printer.defaults.c_str(), printer.defaults_mime_type.c_str());
  }
}

int ServiceProxy::RegisterPrinter(const std::string& base, const std::string& token,
                                  CloudPrinterInfo& printer) {
  base::LogTraceFunction trace("RegisterPrinter", -1, "");
  // Without a proxy id, a name or a capabilities hash no request is made.
  if (printer.proxy_id.empty() || printer.name.empty() || printer.caps_hash.empty()) {
    return SERVICE_ERROR_INVALID_PRINTER;
  }
  HttpFormRequest request;
  PrepareCloudRequest(request, CloudUrlHelper::GetUrlForPrinterRegistration(base), &token,
                      GetOptions());
  // A second registration would make a second printer: retried only when nothing had been sent.
  request.SetNotIdempotent();
  const int text = HttpFormRequest::POST_FIELD_TEXT;
  request.AddDataField(consts::kProxyIdValue, text, printer.proxy_id.c_str(), nullptr);
  request.AddDataField(consts::kPrinterNameValue, text, NormalizePrinterName(printer.name).c_str(),
                       nullptr);
  request.AddDataField(consts::kPrinterDescValue, text, printer.description.c_str(), nullptr);
  request.AddDataField(consts::kPrinterStatusValue, text, printer.status.c_str(), nullptr);
  // Tags, the hash tag included, are sent only when a tags hash is set.
  if (!printer.tags_hash.empty()) AddTagParts(request, printer);
  AddCapabilityParts(request, printer);

  std::string body;
  int result = Send(request, kAttempts, "GCP register response: ", false, body);
  if (result != SERVICE_OK) return result;
  boost::shared_ptr<CloudPrinterList> registered;
  // The answer must read as a successful printer list with at least one entry; an empty list fails
  // even though the service said success.
  if (!ParsePrinterListFromJson(body, registered) || registered->empty()) return SERVICE_ERROR_FAILED;
  // Only the id and name of the first returned printer are copied back; the returned name replaces
  // the caller's.
  printer.id = registered->front()->id;
  printer.name = registered->front()->name;
  return SERVICE_OK;
}

int ServiceProxy::UpdatePrinter(const std::string& base, const std::string& token,
                                const CloudPrinterInfo& current, const CloudPrinterInfo& updated,
                                bool* printer_gone) {
  base::LogTraceFunction trace("UpdatePrinter", -1, "");
  if (printer_gone != nullptr) *printer_gone = false;
  // Equal records send nothing and report success; CloudPrinterInfo's operator== decides what
  // counts as equal.
  if (current == updated) return SERVICE_OK;
  HttpFormRequest request;
  PrepareCloudRequest(request, CloudUrlHelper::GetUrlForPrinterUpdate(base, updated.id), &token,
                      GetOptions());
  const int text = HttpFormRequest::POST_FIELD_TEXT;
  // Only fields that differ are sent; unchanged ones are left out of the form.
  if (updated.proxy_id != current.proxy_id) {
    request.AddDataField(consts::kProxyIdValue, text, updated.proxy_id.c_str(), nullptr);
  }
  if (updated.name != current.name) {
    request.AddDataField(consts::kPrinterNameValue, text, NormalizePrinterName(updated.name).c_str(),
                         nullptr);
  }
  if (updated.description != current.description) {
    request.AddDataField(consts::kPrinterDescValue, text, updated.description.c_str(), nullptr);
  }
  if (updated.status != current.status) {
    request.AddDataField(consts::kPrinterStatusValue, text, updated.status.c_str(), nullptr);
  }
  // Changed tags are replaced as a whole: the form asks to remove tags matching kProxyTagPrefix
  // followed by anything, then AddTagParts sends the full new set with its hash. An empty new hash
  // sends no tag change at all.
  if (updated.tags_hash != current.tags_hash && !updated.tags_hash.empty()) {
    std::string pattern = std::string(consts::kProxyTagPrefix) + ".*";
    request.AddDataField(consts::kPrinterRemoveTagValue, text, pattern.c_str(), nullptr);
    AddTagParts(request, updated);
  }
  // Capabilities are resent only for a new, non-empty hash.
  if (updated.caps_hash != current.caps_hash && !updated.caps_hash.empty()) {
    AddCapabilityParts(request, updated);
  }
  std::string body;
  int result = Send(request, kAttempts, "GCP Update response: ", false, body);
  if (result != SERVICE_OK) return result;
  result = MapSuccessAnswer(body);
  // Same 404 test as in DeletePrinter.
  if (printer_gone != nullptr && result == SERVICE_ERROR_FAILED) *printer_gone = IsUnknownJobAnswer(body);
  return result;
}

int ServiceProxy::GetAvailableJobs(const std::string& base, const std::string& token,
                                   const std::string& printer_id, const std::string& reason,
                                   boost::shared_ptr<CloudPrintJobList>& jobs, bool* printer_gone) {
  base::LogTraceFunction trace("GetAvailableJobs", -1, "");
  if (printer_gone != nullptr) *printer_gone = false;
  HttpRequest request;
  PrepareCloudRequest(request, CloudUrlHelper::GetUrlForJobFetch(base, printer_id, reason), &token,
                      GetOptions());
  std::string body;
  int result = Send(request, kAttempts, "GCP Update response: ", false, body);
  if (result != SERVICE_OK) return result;
  // A successful parse includes an empty queue (success false with a requesting user and no
  // errorCode or 413), so jobs may hold an empty list here.
  if (ParseJobListFromJson(body, jobs)) return SERVICE_OK;
  // Any other answer fails; printer_gone marks one with success false and errorCode 404.
  if (printer_gone != nullptr) *printer_gone = IsUnknownJobAnswer(body);
  return SERVICE_ERROR_FAILED;
}

int ServiceProxy::UpdateJobStatus(const std::string& base, const std::string& token,
                                  const std::string& job_id, JobStatus status, bool* job_gone) {
  base::LogTraceFunction trace("UpdateJobStatus", -1, "");
  if (job_gone != nullptr) *job_gone = false;
  HttpRequest request;
  PrepareCloudRequest(request, CloudUrlHelper::GetUrlForJobStatusUpdate(base, job_id, status), &token,
                      GetOptions());
  std::string body;
  // A single attempt: the status update is not retried.
  int result = Send(request, 1, "GCP update job status response: ", false, body);
  if (result != SERVICE_OK) return result;
  result = MapSuccessAnswer(body);
  // job_gone follows the same 404 test as printer_gone above.
  if (job_gone != nullptr && result == SERVICE_ERROR_FAILED) *job_gone = IsUnknownJobAnswer(body);
  return result;
}

namespace {

// A host that was not given the token cannot refuse it: its 401 or 403 is a plain failure. A 5xx or
// 408 says the service cannot serve the download now, which passes.
int DownloadResult(HttpRequest& request, int result, bool token_sent) {
  if (!token_sent && (result == SERVICE_ERROR_UNAUTHORIZED || result == SERVICE_ERROR_FORBIDDEN)) {
    return SERVICE_ERROR_FAILED;
  }
  // A 503 or 408 turns FAILED into SERVICE_ERROR_UNAVAILABLE, while a 404 stays FAILED; rate-limit
  // and other codes pass unchanged.
  if (result == SERVICE_ERROR_FAILED) {
    const long status = request.GetResponseCode();
    if (status >= 500 || status == 408) return SERVICE_ERROR_UNAVAILABLE;
  }
  return result;
}

// A download's transfer that brought no answer.
int DownloadTransferResult(CURLcode code) {
  // CURLE_ABORTED_BY_CALLBACK comes from a transfer callback stopping the download; malformed or
  // unsupported URLs are BAD_URL and anything else REQUEST_FAILED.
  if (code == CURLE_ABORTED_BY_CALLBACK) return SERVICE_ERROR_STOPPED;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) return SERVICE_ERROR_BAD_URL;
  return SERVICE_ERROR_REQUEST_FAILED;
}

}  // namespace

int ServiceProxy::PrepareDownload(HttpRequest& request, const std::string& base,
                                  const std::string& url, const std::string& token, bool& token_sent) {
  // Checks run in order: a URL libcurl cannot split, a non-web scheme, then this connector's own
  // interface, each returning before any request is prepared.
  UrlParts target;
  // No name or address holds a "%" (a zone id belongs inside brackets, where it is no part of the host).
  if (!SplitUrl(url, target) || target.host.find('%') != std::string::npos) {
    SKY_LOG(warning) << "Refused to download from a URL that is malformed (its host or port cannot be read): "
                     << base::LogText(url, 256);
    return SERVICE_ERROR_BAD_URL;
  }
  if (!IsWebScheme(target.scheme)) {
    SKY_LOG(warning) << "Refused to download from a URL that is not http or https.";
    return SERVICE_ERROR_BAD_URL;
  }
  // Fetched by this process, the page would answer as to an administrator.
  const unsigned long port = std::strtoul(target.port.c_str(), nullptr, 10);
  // The range test keeps the cast to unsigned short from wrapping, e.g. 65616 would otherwise
  // become 80.
  if (port <= 65535 && base::IsOwnWebAddress(target.host, static_cast<unsigned short>(port))) {
    SKY_LOG(warning) << "Refused to download from this connector's own web user interface: "
                     << base::LogText(url, 256);
    return SERVICE_ERROR_OWN_PAGE;
  }
  UrlParts service;
  bool own_host = SplitUrl(base, service) && boost::iequals(service.scheme, target.scheme) &&
                  boost::iequals(service.host, target.host) && service.port == target.port;
  // The print token is for the cloud print service alone.
  token_sent = own_host;
  const Options options = GetOptions();
  // Downloads carry the cloud proxy header on every host, but the login token only on the
  // service's own.
  PrepareCloudRequest(request, url, own_host ? &token : nullptr, options);
  // Download limits replace the general timeouts on a copy of the curl settings, overriding what
  // PrepareRequest set while options.curl itself stays as it is.
  base::CurlSettings settings = options.curl;
  settings.transfer_timeout = options.downloads.time_limit;
  settings.min_rate = options.downloads.min_rate;
  settings.stall_timeout = options.downloads.min_rate_window;
  request.SetCurlSettings(settings);
  // The job waits in the cloud for the next check; a second slow try would hold the worker twice.
  request.SetNoRetryAfterTimeout();
  return SERVICE_OK;
}

int ServiceProxy::UrlFetch(const std::string& base, const std::string& url, const std::string& token,
                           std::string& content_type, std::string& body, long* http_status) {
  base::LogTraceFunction trace("UrlFetch", -1, "");
  // Zeroed first, so it stays 0 when the URL was refused or no HTTP answer arrived.
  if (http_status != nullptr) *http_status = 0;
  HttpRequest request;
  bool token_sent = false;
  const int prepared = PrepareDownload(request, base, url, token, token_sent);
  if (prepared != SERVICE_OK) return prepared;
  request.SetResponseHandler(body);
  const CURLcode code = request.Perform(kAttempts);
  // The own-page test comes before the transfer code: reaching the interface counts even when the
  // transfer failed, while a redirect towards it is judged only on a completed transfer.
  if (request.ReachedOwnPage() || (code == CURLE_OK && request.RedirectsToOwnPage())) return SERVICE_ERROR_OWN_PAGE;
  if (code != CURLE_OK) return DownloadTransferResult(code);
  if (http_status != nullptr) *http_status = request.GetResponseCode();
  const int result = MapStatus(request, body);
  // The content type is stored only on a 200; on any other result content_type keeps the caller's
  // value.
  if (result == SERVICE_OK) StoreContentType(request, content_type);
  return DownloadResult(request, result, token_sent);
}

int ServiceProxy::UrlFetch(const std::string& base, const std::string& url, const std::string& token,
                           std::string& accept_and_type, const boost::filesystem::path& file,
                           long* http_status) {
  base::LogTraceFunction trace("UrlFetch", -1, "");
  if (http_status != nullptr) *http_status = 0;
  HttpRequest request;
  bool token_sent = false;
  const int prepared = PrepareDownload(request, base, url, token, token_sent);
  if (prepared != SERVICE_OK) return prepared;
  const Options options = GetOptions();
  // accept_and_type is both input and output: when non-empty it is sent as the Accept header, and
  // on success it is overwritten with the answer's content type.
  if (!accept_and_type.empty()) {
    request.AddHeader((std::string(consts::kHttpHeaderAcceptHeader) + accept_and_type).c_str());
  }
  // Size cap and free-space reserve come from the download options; the codes below map the size
  // limit to TOO_LARGE and a failed write to NOT_STORED.
  HttpRequest::FileLimits limits;
  limits.max_bytes = options.downloads.max_document_bytes;
  limits.free_space_reserve = options.downloads.free_space_reserve;
  request.SetResponseFile(file, limits);
  const CURLcode code = request.Perform(kAttempts);
  if (request.ReachedOwnPage() || (code == CURLE_OK && request.RedirectsToOwnPage())) return SERVICE_ERROR_OWN_PAGE;
  if (code == CURLE_FILESIZE_EXCEEDED) {
    SKY_LOG(warning) << "A document larger than " << limits.max_bytes << " bytes is refused.";
    return SERVICE_ERROR_TOO_LARGE;
  }
  if (code == CURLE_WRITE_ERROR) return SERVICE_ERROR_NOT_STORED;
  if (code != CURLE_OK) return DownloadTransferResult(code);
  if (http_status != nullptr) *http_status = request.GetResponseCode();
  const int result = MapStatus(request);
  if (result == SERVICE_OK) StoreContentType(request, accept_and_type);
  return DownloadResult(request, result, token_sent);
}

void ServiceProxy::StoreContentType(HttpRequest& request, std::string& content_type) {
  const char* type = nullptr;
  // content_type changes only when curl reports a type; a missing Content-Type leaves it as it
  // was.
  if (request.GetContentType(type) == CURLE_OK && type) content_type = type;
}

int ServiceProxy::SendEmailForm(const std::string& base, const char* path, const EmailFields& fields,
                                bool idempotent, const char* log_prefix, bool log_debug,
                                std::string& body) {
  HttpFormRequest request;
  // E-mail print requests honour the proxy bypass list and carry no login token or cloud print
  // header.
  PrepareRequest(request, base + path, GetOptions(), true);
  // Only the registration passes false; the retrieve, delete and update forms may be retried.
  if (!idempotent) request.SetNotIdempotent();
  // Each field's value is reached through a pointer to the caller's string, read while the
  // caller's arguments are still alive.
  for (const auto& field : fields) {
    request.AddDataField(field.first, HttpFormRequest::POST_FIELD_TEXT, field.second->c_str(), nullptr);
  }
  return Send(request, kAttempts, log_prefix, log_debug, body);
}

int ServiceProxy::RegisterPrinterToEmailPrint(const std::string& base, const std::string& serial,
                                              const std::string& register_key,
                                              const std::string& printer_id,
                                              const std::string& product_id,
                                              const std::string& model_name) {
  base::LogTraceFunction trace("RegisterPrinterToEmailPrint", -1, "");
  // Identifiers go through LogText and the register key is logged only through base::Mask.
  SKY_LOG(debug) << "Try to register printer to Quen. url=" << base << " printer id=" << base::LogText(printer_id)
                 << " tsn=" << base::LogText(serial) << " pid=" << base::LogText(product_id)
                 << " model_name=" << base::LogText(model_name)
                 << " register_key=" << base::Mask(register_key);
  std::string body;
  int result = SendEmailForm(base, "/register",
                             {{consts::kPrint_PrinterTsnValue, &serial},
                              {consts::kPrint_RegisterKeyValue, &register_key},
                              {consts::kPrint_PrinterIdValue, &printer_id},
                              {consts::kPrint_PrinterPIDValue, &product_id},
                              {consts::kPrint_PrinterModelValue, &model_name}},
                             false, "Quen register response: ", false, body);
  // A transfer or HTTP error is returned as is; a 200 answer is then judged by its success flag.
  return result == SERVICE_OK ? MapSuccessAnswer(body) : result;
}

int ServiceProxy::RetrieveEmailPrintSettingsForPrinter(const std::string& base,
                                                       const std::string& printer_id,
                                                       const std::string& retrieve_key, bool& success,
                                                       bool& enabled, std::string& email_address,
                                                       std::string& enabled_time) {
  base::LogTraceFunction trace("RetrieveEmailPrintSettingsForPrinter", -1, "");
  std::string body;
  int result = SendEmailForm(base, "/retrieve",
                             {{consts::kPrint_PrinterIdValue, &printer_id},
                              {consts::kPrint_RetrieveKeyValue, &retrieve_key}},
                             true, "Quen retrieve Response: ", true, body);
  if (result != SERVICE_OK) return result;
  // Read into copies, so that an unreadable answer leaves the caller's values alone.
  bool read_success = success;
  bool read_enabled = enabled;
  std::string read_address = email_address;
  std::string read_time = enabled_time;
  // With success false only success is written, so enabled, the address and the time come back as
  // the caller passed them; with enabled true, an address or time missing from the answer also
  // keeps the caller's value.
  if (!ParseEmailPrintSettings(body, read_success, read_enabled, read_address, read_time)) {
    return SERVICE_ERROR_BAD_RESPONSE;
  }
  success = read_success;
  enabled = read_enabled;
  email_address = read_address;
  enabled_time = read_time;
  return SERVICE_OK;
}

int ServiceProxy::DeletePrinterFromEmailPrint(const std::string& base, const std::string& printer_id,
                                              const std::string& delete_key, bool* refused) {
  base::LogTraceFunction trace("DeletePrinterFromEmailPrint", -1, "");
  // Cleared first; it turns true only for a readable answer with success false.
  if (refused != nullptr) *refused = false;
  std::string body;
  int result = SendEmailForm(base, "/delete",
                             {{consts::kPrint_PrinterIdValue, &printer_id},
                              {consts::kPrint_DeleteKeyValue, &delete_key}},
                             true, "Quen delete response: ", false, body);
  if (result != SERVICE_OK) return result;
  result = MapSuccessAnswer(body);
  // A BAD_RESPONSE or a transfer error leaves refused false: only an explicit success false counts
  // as a refusal.
  if (refused != nullptr) *refused = result == SERVICE_ERROR_FAILED;
  return result;
}

int ServiceProxy::UpdatePrinterToEmailPrint(const std::string& base, const std::string& register_key,
                                            const std::string& printer_id, const std::string& serial,
                                            const std::string& product_id,
                                            const std::string& model_name) {
  base::LogTraceFunction trace("UpdatePrinterToEmailPrint", -1, "");
  std::string body;
  // Unlike registration this form may be retried, since idempotent is true.
  int result = SendEmailForm(base, "/update",
                             {{consts::kPrint_RegisterKeyValue, &register_key},
                              {consts::kPrint_PrinterIdValue, &printer_id},
                              {consts::kPrint_PrinterTsnValue, &serial},
                              {consts::kPrint_PrinterPIDValue, &product_id},
                              {consts::kPrint_PrinterModelValue, &model_name}},
                             true, "Quen update response: ", false, body);
  return result == SERVICE_OK ? MapSuccessAnswer(body) : result;
}

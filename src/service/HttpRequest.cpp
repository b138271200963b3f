#include "service/HttpRequest.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/LogText.h"
#include "base/Logger.h"
#include "base/Redact.h"
#include "base/SimpleUrlFetcher.h"
#include "settings/CurlProxy.h"

namespace {

// One libcurl handle per thread, kept from request to request: its connection cache holds the
// keep-alive connections (and TLS sessions) that the next request to the same service reuses. Every
// request starts from a reset handle, so no option, header or credential of an earlier request is
// left on it; only the connections stay, and libcurl reuses one only for the same host, port, TLS
// settings and proxy.
struct ThreadHandle {
  CURL* curl = nullptr;
  bool busy = false;
  // The proxy the cached connections were made through; a request through another one, or the first
  // after a failed transfer, connects afresh.
  std::string proxy;
  bool failed = false;

  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

thread_local ThreadHandle t_handle;

// Called by libcurl right before it sends the request on a connection. When a kept connection dies
// before any byte of the answer, libcurl sends the request once more on a fresh connection: the
// server closed the connection while it was idle, so the request never reached it. That resend is
// let through once for a request that may be repeated (resend_allowed); any other resend would be a
// transfer the caller did not allow (a registration sent twice, a third attempt), so it is stopped
// here and counted as the failed attempt it is.
// A followed redirect is a new request, not a resend.
struct SendWatch {
  CURL* curl;
  bool resend_allowed;
  int sends = 0;
  long redirects = 0;
  bool resent = false;   // a resend was let through
  bool stopped = false;  // a resend was stopped
};

int BeforeSend(void* clientp, char*, char*, int, int) {
  SendWatch* watch = static_cast<SendWatch*>(clientp);
  long redirects = 0;
  curl_easy_getinfo(watch->curl, CURLINFO_REDIRECT_COUNT, &redirects);
  if (watch->sends++ > 0 && redirects == watch->redirects) {
    if (watch->resend_allowed && !watch->resent) {
      watch->resent = true;
      return CURL_PREREQFUNC_OK;
    }
    watch->stopped = true;
    return CURL_PREREQFUNC_ABORT;
  }
  watch->redirects = redirects;
  return CURL_PREREQFUNC_OK;
}

// The failure of a request on a kept connection that the server had closed: nothing of the answer
// came, and no new connection was made for it.
bool ClosedKeptConnection(CURL* curl, CURLcode result) {
  if (result != CURLE_GOT_NOTHING && result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR) {
    return false;
  }
  long connects = -1, header_size = -1;
  curl_off_t received = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &header_size);
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
  return connects == 0 && header_size == 0 && received == 0;
}

// A request that must not reach the service twice is never sent again, so it goes out only on a
// connection idle for less than this: far below any common server's idle time-out.
const long kShortIdleSeconds = 2;

// How the proxy in force reads for the comparison above; no SetProxy leaves libcurl's own choice.
const char kProxyUnset[] = "\x01unset";

std::string ProxyKey(const WebProxy& proxy) {
  if (!proxy.use_proxy || proxy.host.empty()) return std::string();
  std::string key = std::to_string(static_cast<int>(proxy.type)) + " " + proxy.host + " " +
                    std::to_string(proxy.port);
  if (proxy.need_auth) key += " " + proxy.user + " " + std::to_string(std::hash<std::string>()(proxy.password));
  return key;
}

}  // namespace

HttpRequest::HttpRequest() : m_proxy_key(kProxyUnset) {
  base::CurlGlobalInit();
  if (!t_handle.busy) {
    if (!t_handle.curl) t_handle.curl = curl_easy_init();
    if (t_handle.curl) {
      t_handle.busy = true;
      m_shared = true;
      m_curl = t_handle.curl;
      return;
    }
  }
  // A second request alive on the same thread gets a handle of its own.
  m_curl = curl_easy_init();
}

HttpRequest::~HttpRequest() {
  if (m_shared) {
    // Drops every option (and so every pointer into this object); the connections stay cached.
    curl_easy_reset(m_curl);
    t_handle.busy = false;
  } else if (m_curl) {
    curl_easy_cleanup(m_curl);
  }
  if (m_headers) curl_slist_free_all(m_headers);
  if (m_file >= 0) ::close(m_file);
}

void HttpRequest::AddHeader(const char* line) {
  curl_slist* list = curl_slist_append(m_headers, line);
  if (list) m_headers = list;
}

CURLcode HttpRequest::SetUrl(const char* url) {
  return curl_easy_setopt(m_curl, CURLOPT_URL, url);
}

CURLcode HttpRequest::SetProxy(const WebProxy& proxy) {
  m_proxy_key = ProxyKey(proxy);
  return ApplyWebProxy(m_curl, proxy);
}

CURLcode HttpRequest::SetResponseHandler(std::string& body) {
  m_sink = SinkKind::kString;
  m_string = &body;
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, base::writeResponseString);
  return curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, m_string);
}

CURLcode HttpRequest::SetResponseFile(const boost::filesystem::path& path, const FileLimits& limits) {
  m_sink = SinkKind::kFile;
  m_file_path = path;
  m_file_limits = limits;
  // Documents are large: take the network's data in bigger pieces than libcurl's 16 KiB default.
  curl_easy_setopt(m_curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  // An answer that announces more than the bound is refused before its first byte.
  if (limits.max_bytes > 0) {
    curl_easy_setopt(m_curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  }
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &HttpRequest::WriteFile);
  return curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
}

CURLcode HttpRequest::SetResponseFile(const boost::filesystem::path& path) {
  return SetResponseFile(path, FileLimits());
}

size_t HttpRequest::WriteFile(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<HttpRequest*>(user);
  const size_t bytes = size * count;
  const FileLimits& limits = self->m_file_limits;
  if (limits.max_bytes > 0 && bytes > limits.max_bytes - std::min(self->m_file_bytes, limits.max_bytes)) {
    self->m_file_too_large = true;
    return 0;
  }
  if (limits.free_space_reserve > 0) {
    struct statvfs disk {};
    if (::fstatvfs(self->m_file, &disk) != 0) return 0;
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free < limits.free_space_reserve || free - limits.free_space_reserve < bytes) return 0;
  }
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(self->m_file, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  self->m_file_bytes += bytes;
  return bytes;
}

long HttpRequest::GetResponseCode() {
  long code = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

CURLcode HttpRequest::GetContentType(const char*& type) {
  type = nullptr;
  return curl_easy_getinfo(m_curl, CURLINFO_CONTENT_TYPE, &type);
}

bool HttpRequest::RedirectsToOwnPage() {
  const long status = GetResponseCode();
  char* target = nullptr;
  if (status < 300 || status > 399 || curl_easy_getinfo(m_curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
      target == nullptr) {
    return false;
  }
  const std::string redirect = target;
  std::string address;
  if (!base::LeadsOnlyToOwnPage(redirect, m_settings, address)) return false;
  m_own_page = true;
  char* url = nullptr;
  curl_easy_getinfo(m_curl, CURLINFO_EFFECTIVE_URL, &url);
  SKY_LOG(warning) << "refused to follow the redirect of " << base::LogText(url != nullptr ? url : "", 256) << " to "
                   << base::LogText(redirect, 256) << ", which leads to this connector's own web user interface ("
                   << address << "); it is never fetched, and not tried again";
  return true;
}

std::string HttpRequest::Dump() const {
  std::string text = "headers : {";
  for (const curl_slist* line = m_headers; line; line = line->next) {
    text += base::RedactHeaderLine(line->data);
    text += "; ";
  }
  text += "} ";
  return text;
}

bool HttpRequest::PrepareSink() {
  switch (m_sink) {
    case SinkKind::kString:
      m_string->clear();
      return true;
    case SinkKind::kFile:
      if (m_file >= 0) ::close(m_file);
      m_file_bytes = 0;
      m_file_too_large = false;
      m_file = ::open(m_file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      return m_file >= 0;
    case SinkKind::kNone:
      return true;
  }
  return true;
}

bool HttpRequest::FinishSink() {
  if (m_sink == SinkKind::kFile && m_file >= 0) {
    const int closed = ::close(m_file);
    m_file = -1;
    return closed == 0;
  }
  return true;
}

CURLcode HttpRequest::Perform(int attempts) {
  if (!m_curl) return CURLE_FAILED_INIT;
  m_own_page = false;
  CURLcode configured = base::ConfigureCurlHandle(m_curl, m_settings, &m_watch);
  if (configured != CURLE_OK) return configured;
  curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
  curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_error_buffer);
  if (m_shared && (t_handle.failed || t_handle.proxy != m_proxy_key)) {
    curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (!m_idempotent && m_settings.keep_alive_idle.count() > kShortIdleSeconds) {
    curl_easy_setopt(m_curl, CURLOPT_MAXAGE_CONN, kShortIdleSeconds - 1);
  }

  CURLcode result = CURLE_OK;
  // The one send again on a fresh connection after a kept one was found closed; not an attempt.
  bool sent_again = false;
  for (int attempt = 0; attempt < attempts || attempt == 0; ++attempt) {
    if (attempt > 0) {
      // A retry never trusts a connection that was there before the failure.
      curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (!PrepareSink()) {
      SKY_LOG(warning) << "Cannot open the file for the answer, nothing sent: " << m_file_path.string();
      return CURLE_WRITE_ERROR;
    }
    m_watch.Start();
    m_error_buffer[0] = '\0';
    SendWatch watch{m_curl, m_idempotent && !sent_again};
    curl_easy_setopt(m_curl, CURLOPT_PREREQFUNCTION, BeforeSend);
    curl_easy_setopt(m_curl, CURLOPT_PREREQDATA, &watch);
    result = base::PerformTransfer(m_curl, &m_watch);
    if (watch.resent) sent_again = true;
    const bool stopped = watch.stopped;
    if (stopped && result == CURLE_ABORTED_BY_CALLBACK) result = CURLE_GOT_NOTHING;
    if (!FinishSink() && result == CURLE_OK) result = CURLE_WRITE_ERROR;
    if (result == CURLE_WRITE_ERROR && m_file_too_large) result = CURLE_FILESIZE_EXCEEDED;
    if (result == CURLE_OK) break;
    if (m_idempotent && !sent_again && ClosedKeptConnection(m_curl, result)) {
      // libcurl did not send it again itself: the same, on a fresh connection.
      SKY_LOG(debug) << "A kept connection was closed by the server; the request goes again on a new one";
      sent_again = true;
      --attempt;
      curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L);
      continue;
    }
    if (m_watch.OnlyOwnPage()) {
      // The same name or redirect leads there again.
      m_own_page = true;
      SKY_LOG(warning) << base::OwnPageRefusalText(m_curl, m_watch);
      break;
    }
    if (result == CURLE_WRITE_ERROR && m_watch.header_bytes > base::kMaxHeaderBytes) {
      SKY_LOG(warning) << "The answer's header and trailer lines passed " << base::kMaxHeaderBytes
                       << " bytes; the transfer was cut short";
    } else if (result == CURLE_WRITE_ERROR && m_sink == SinkKind::kString) {
      SKY_LOG(warning) << "The answer passed " << base::kMaxTextAnswerBytes << " bytes; the transfer was cut short";
    }
    if (base::IsCertificateFailure(result)) {
      // The CA file or the peer's certificate is wrong: the same again would fail the same way.
      SKY_LOG(error) << base::CertificateFailureText(m_curl, result, m_settings, m_error_buffer);
      break;
    }
    if (result == CURLE_ABORTED_BY_CALLBACK) {
      // Cut short by the stop: no failure, and not tried again.
      SKY_LOG(debug) << "A transfer was cut short by the stop";
      break;
    }
    SKY_LOG(warning) << "Error occurred in performing CURL request: " << static_cast<int>(result) << " ("
                     << curl_easy_strerror(result) << ")"
                     << " Dump: " << Dump();
    // A sink that cannot take the answer fails again; a request that may have reached the service
    // is not repeated when repeating it would change something there.
    // A document that is too large will not be smaller the next time.
    if (result == CURLE_WRITE_ERROR || result == CURLE_FILESIZE_EXCEEDED) break;
    // A name that was not resolved in time is not tried again within this try: its DNS server would
    // hold the caller again.
    if (m_watch.resolve_timed_out) break;
    if (result == CURLE_OPERATION_TIMEDOUT && !m_retry_after_timeout) break;
    if (!m_idempotent) {
      long sent = 0;
      curl_easy_getinfo(m_curl, CURLINFO_REQUEST_SIZE, &sent);
      if (sent > 0 || stopped) break;
    }
  }
  if (m_shared) {
    t_handle.proxy = m_proxy_key;
    t_handle.failed = result != CURLE_OK;
  }
  return result;
}

HttpFormRequest::~HttpFormRequest() {
  if (m_mime) curl_mime_free(m_mime);
}

void HttpFormRequest::AddDataField(const char* name, int option, const char* data,
                                   const char* content_type) {
  if (!m_mime) m_mime = curl_mime_init(m_curl);
  if (!m_mime) return;
  curl_mimepart* part = curl_mime_addpart(m_mime);
  if (!part) return;
  curl_mime_name(part, name);
  if (option == POST_FIELD_FILE) {
    curl_mime_filedata(part, data);
  } else {
    curl_mime_data(part, data ? data : "", CURL_ZERO_TERMINATED);
  }
  if (content_type && *content_type) curl_mime_type(part, content_type);
  m_has_parts = true;
}

CURLcode HttpFormRequest::Perform(int attempts) {
  if (m_has_parts) curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, m_mime);
  return HttpRequest::Perform(attempts);
}

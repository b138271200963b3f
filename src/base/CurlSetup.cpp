#include "base/CurlSetup.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "base/Logger.h"

namespace base {

namespace {

// libcurl calls this about once a second, and more often while data flows; non-zero aborts.
int CheckCancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Takes a header or trailer line (and drops it: nothing reads them but libcurl) while the transfer's
// count stays within the bound; a count that does not match the line's length ends the transfer.
// Past the bound the count reads kMaxHeaderBytes + 1.
size_t CountHeader(char*, size_t size, size_t count, void* counter) {
  const size_t bytes = size * count;
  size_t* total = static_cast<size_t*>(counter);
  if (bytes > kMaxHeaderBytes - std::min(*total, kMaxHeaderBytes)) {
    *total = kMaxHeaderBytes + 1;
    return 0;
  }
  *total += bytes;
  return bytes;
}

// Opens the socket of every connection libcurl makes, but none to the own web user interface (the
// address is the one resolved, so no name that leads there gets through).
curl_socket_t OpenSocket(void*, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose == CURLSOCKTYPE_IPCXN && IsOwnWebEndpoint(&address->addr, address->addrlen)) {
    SKY_LOG(warning) << "refused to connect to this connector's own web user interface (port "
                     << OwnWebPort() << ")";
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode ConfigureCurlHandle(CURL* curl, const CurlSettings& settings, std::size_t* header_bytes) {
  if (curl == nullptr) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };

  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!settings.ca_file.empty()) {
    set(curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str()));
  }

#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
#else
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS,
                       static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS,
                       static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#endif
  set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L));
  set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, settings.max_redirects));

  if (settings.keep_alive_idle.count() > 0) {
    // libcurl compares the whole seconds of a connection's idle time with "greater than": with N-1
    // a connection idle for N s or longer is not reused.
    set(curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(settings.keep_alive_idle.count() - 1)));
  } else {
    set(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L));
  }
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings.connect_timeout.count())));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(settings.transfer_timeout.count())));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                       settings.stall_timeout.count() > 0 ? std::max(settings.min_rate, 1L) : 0L));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(settings.stall_timeout.count())));
  if (header_bytes != nullptr) {
    *header_bytes = 0;
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CountHeader));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(header_bytes)));
  }
  if (settings.cancel != nullptr) {
    set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckCancel));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA,
                         const_cast<void*>(static_cast<const void*>(settings.cancel))));
    set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  }
  return rc;
}

bool IsCertificateFailure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

std::string CertificateFailureText(CURL* curl, CURLcode code, const CurlSettings& settings,
                                   const char* error_buffer) {
  std::string host;
  char* url = nullptr;
  if (curl != nullptr && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    if (CURLU* parsed = curl_url()) {
      char* name = nullptr;
      if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
          curl_url_get(parsed, CURLUPART_HOST, &name, 0) == CURLUE_OK) {
        host = name;
        curl_free(name);
      }
      curl_url_cleanup(parsed);
    }
  }
  std::string text = "the secure connection";
  if (!host.empty()) text += " to " + host;
  text += " could not be verified against the CA file ";
  text += settings.ca_file.empty() ? std::string("built into libcurl") : "\"" + settings.ca_file + "\"";
  text += " (config.ca_file): ";
  text += error_buffer != nullptr && *error_buffer != '\0' ? error_buffer : curl_easy_strerror(code);
  text += " (CURLcode " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

}  // namespace base

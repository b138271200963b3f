#include "base/CurlSetup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <mutex>
#include <string>

#include "base/LogText.h"

namespace base {

namespace {

// libcurl calls this about once a second, and more often while data flows (or a name is being
// resolved); non-zero aborts.
int CheckCancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// The same with a watch: also ends a transfer whose name has been resolved for too long.
int CheckTransfer(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<TransferWatch*>(data);
  if (watch->cancel != nullptr && watch->cancel->load()) return 1;
  if (watch->resolve_timeout.count() > 0 && watch->resolving_since != std::chrono::steady_clock::time_point() &&
      std::chrono::steady_clock::now() - watch->resolving_since >= watch->resolve_timeout) {
    watch->resolve_timed_out = true;
    return 1;
  }
  return 0;
}

// A name begins to be resolved; the next socket opened (or a stop) ends that.
int ResolverStarts(void*, void*, void* data) {
  static_cast<TransferWatch*>(data)->resolving_since = std::chrono::steady_clock::now();
  return 0;
}

// Takes a header or trailer line (and drops it: nothing reads them but libcurl) while the transfer's
// count stays within the bound; a count that does not match the line's length ends the transfer.
// Past the bound the count reads kMaxHeaderBytes + 1.
size_t CountHeader(char*, size_t size, size_t count, void* watch) {
  const size_t bytes = size * count;
  size_t* total = &static_cast<TransferWatch*>(watch)->header_bytes;
  if (bytes > kMaxHeaderBytes - std::min(*total, kMaxHeaderBytes)) {
    *total = kMaxHeaderBytes + 1;
    return 0;
  }
  *total += bytes;
  return bytes;
}

// The address as a URL writes it: "127.0.0.1:8000", "[::1]:8000".
std::string AddressText(const curl_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.addr);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Opens the socket of every connection libcurl makes, but none to the own web user interface (the
// address is the one resolved, so no name that leads there gets through). The caller says why.
curl_socket_t OpenSocket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* watch = static_cast<TransferWatch*>(data);
  if (watch != nullptr) watch->resolving_since = std::chrono::steady_clock::time_point();
  if (purpose == CURLSOCKTYPE_IPCXN && IsOwnWebEndpoint(&address->addr, address->addrlen)) {
    if (watch != nullptr) {
      ++watch->own_page_refusals;
      watch->own_page_address = AddressText(*address);
    }
    return CURL_SOCKET_BAD;
  }
  if (watch != nullptr) ++watch->other_connections;
  if (watch != nullptr && watch->count_only) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode ConfigureCurlHandle(CURL* curl, const CurlSettings& settings, TransferWatch* watch) {
  if (curl == nullptr) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };

  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
#if LIBCURL_VERSION_NUM >= 0x075700  // 7.87.0
  // Otherwise the end of a transfer waits for a resolver thread that still waits for its DNS
  // server, however long that takes (the resolver's time-outs, not ours); left alone, it ends itself.
  set(curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L));
#endif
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
  set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, static_cast<void*>(watch)));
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
  if (watch != nullptr) {
    watch->cancel = settings.cancel;
    watch->resolve_timeout = settings.resolve_timeout;
    watch->Start();
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CountHeader));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(watch)));
    set(curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &ResolverStarts));
    set(curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, static_cast<void*>(watch)));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckTransfer));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(watch)));
    set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  } else if (settings.cancel != nullptr) {
    set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckCancel));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA,
                         const_cast<void*>(static_cast<const void*>(settings.cancel))));
    set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  }
  return rc;
}

CURLcode PerformTransfer(CURL* curl, TransferWatch* watch) {
  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_ABORTED_BY_CALLBACK && watch != nullptr && watch->resolve_timed_out) {
    return CURLE_COULDNT_RESOLVE_HOST;
  }
  return result;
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

std::string OwnPageRefusalText(CURL* curl, const TransferWatch& watch) {
  char* url = nullptr;
  std::string text = "refused to connect to this connector's own web user interface (" + watch.own_page_address + ")";
  if (curl != nullptr && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    text += ", where " + LogText(url, 256) + " leads";
  }
  return text + "; it is never fetched, and not tried again";
}

bool LeadsOnlyToOwnPage(const std::string& url, const CurlSettings& settings, std::string& address) {
  if (OwnWebPort() == 0) return false;
  CurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  TransferWatch watch;
  bool own = ConfigureCurlHandle(curl, settings, &watch) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
  if (own) {
    watch.count_only = true;
    PerformTransfer(curl, &watch);  // fails: no connection is made
    own = watch.OnlyOwnPage();
    address = watch.own_page_address;
  }
  curl_easy_cleanup(curl);
  return own;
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

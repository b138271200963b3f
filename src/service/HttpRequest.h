#ifndef SKYRELAY_SERVICE_HTTPREQUEST_H
#define SKYRELAY_SERVICE_HTTPREQUEST_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "base/CurlSetup.h"

struct WebProxy;

// One plain request (a GET), sent synchronously on the caller's thread. Every transfer runs with the
// connector's safe curl set-up (base/CurlSetup.h): peers verified, time-outs, only http and https,
// no redirects. Requests made one after another on a thread share that thread's connections (kept
// alive between them); a change of proxy or a failed transfer makes the next one connect afresh. A
// request that may be repeated and that finds its kept connection closed by the server (no byte of
// the answer came) goes once more on a fresh connection, which does not count as an attempt.
class HttpRequest {
 public:
  HttpRequest();
  virtual ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  void AddHeader(const char* line);
  CURLcode SetUrl(const char* url);
  CURLcode SetProxy(const WebProxy& proxy);
  void SetCurlSettings(const base::CurlSettings& settings) { m_settings = settings; }

  // Bounds of an answer written into a file; zero turns one off.
  struct FileLimits {
    std::uint64_t max_bytes = 0;
    // Free space the file's file system keeps while the answer is written.
    std::uint64_t free_space_reserve = 0;
  };

  // Where the answer goes. Each attempt starts it afresh: the string is cleared, the file truncated.
  // A string takes at most base::kMaxTextAnswerBytes; past it the transfer fails (CURLE_WRITE_ERROR).
  CURLcode SetResponseHandler(std::string& body);
  // Writes the answer into a file (created or truncated, binary, never through a symbolic link). A
  // file that cannot be opened or written, or a file system that reaches the reserve, fails the
  // transfer with CURLE_WRITE_ERROR; an answer longer than max_bytes (announced or as it comes) with
  // CURLE_FILESIZE_EXCEEDED. The file is closed when Perform returns.
  CURLcode SetResponseFile(const boost::filesystem::path& path, const FileLimits& limits);
  CURLcode SetResponseFile(const boost::filesystem::path& path);

  // A request that the service must not receive twice (a registration): after a failure it is sent
  // again only when no byte of it had gone out, and it goes only on a connection idle for a moment
  // at most.
  void SetNotIdempotent() { m_idempotent = false; }
  // A transfer that ran out of time (or fell below the lowest rate) is not tried again: for a caller
  // whose whole wait is bounded by one time limit.
  void SetNoRetryAfterTimeout() { m_retry_after_timeout = false; }

  long GetResponseCode();
  CURLcode GetContentType(const char*& type);

  // "headers : {" + each header line + "; " + "} ", credentials masked.
  std::string Dump() const;

  // Up to attempts transfers, back to back, until one completes (whatever its HTTP status). Returns
  // the libcurl result of the last one. A peer that TLS cannot verify (or a CA file that cannot be
  // loaded) is not tried again and is logged as an error naming the CA file and the cause; nor is a
  // URL that leads only to this connector's own web user interface (ReachedOwnPage).
  virtual CURLcode Perform(int attempts);
  // The last Perform failed because every connection it would have made goes to the own web user
  // interface, whatever name or redirect led there: it never will be fetched.
  bool ReachedOwnPage() const { return m_own_page; }
  // After a completed transfer answered with a redirect (never followed): whether its target leads
  // only to the own web user interface, found as a connection would find it, though none is made.
  // Says so in the log, and ReachedOwnPage is then true.
  bool RedirectsToOwnPage();

 protected:
  CURL* m_curl;
  curl_slist* m_headers = nullptr;
  bool m_shared = false;  // m_curl is the thread's kept handle

 private:
  enum class SinkKind { kNone, kString, kFile };
  bool PrepareSink();
  bool FinishSink();
  static size_t WriteFile(char* data, size_t size, size_t count, void* user);

  base::CurlSettings m_settings;
  std::string m_proxy_key;
  bool m_idempotent = true;
  bool m_retry_after_timeout = true;
  bool m_own_page = false;
  SinkKind m_sink = SinkKind::kNone;
  std::string* m_string = nullptr;
  boost::filesystem::path m_file_path;
  FileLimits m_file_limits;
  int m_file = -1;
  std::uint64_t m_file_bytes = 0;
  bool m_file_too_large = false;
  base::TransferWatch m_watch;  // the current transfer's header bytes and connections
  char m_error_buffer[CURL_ERROR_SIZE] = {};  // libcurl's own words for the last failure
};

// A request with a multipart form, sent as a POST (a GET when no part was added).
class HttpFormRequest : public HttpRequest {
 public:
  static const int POST_FIELD_TEXT = 4;   // data is the part's text
  static const int POST_FIELD_FILE = 10;  // data names a file whose contents are sent

  HttpFormRequest() = default;
  ~HttpFormRequest() override;

  // Appends one part; a null or empty content type adds no Content-Type line to the part.
  void AddDataField(const char* name, int option, const char* data, const char* content_type);

  CURLcode Perform(int attempts) override;

 private:
  curl_mime* m_mime = nullptr;
  bool m_has_parts = false;
};

#endif  // SKYRELAY_SERVICE_HTTPREQUEST_H

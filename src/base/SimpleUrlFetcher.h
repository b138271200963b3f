#ifndef SKYRELAY_BASE_SIMPLEURLFETCHER_H
#define SKYRELAY_BASE_SIMPLEURLFETCHER_H

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "base/CurlSetup.h"

namespace base {

// The most bytes of one text answer (tickets, job and printer lists, sign-in and e-mail print answers,
// proxy auto-configuration scripts): real ones take a few KiB. Past it the transfer is aborted.
constexpr std::size_t kMaxTextAnswerBytes = 4 * 1024 * 1024;

// libcurl write callbacks for text answers: append the chunk to a std::string / write it to a
// std::ostream given as the user pointer. Each returns the number of bytes taken; once the answer
// would pass kMaxTextAnswerBytes (or the stream fails) it takes none, which ends the transfer with
// CURLE_WRITE_ERROR.
size_t writeResponseString(char* data, size_t size, size_t count, void* user);
size_t writeResponseStream(char* data, size_t size, size_t count, void* user);

// Downloads a URL with one libcurl handle, set up by ConfigureCurlHandle. No proxy is set, so the
// proxy environment variables apply. A download succeeds only with a 2xx answer: an error page is
// never handed on as the document.
class SimpleUrlFetcher {
 public:
  explicit SimpleUrlFetcher(const CurlSettings& settings = CurlSettings());
  ~SimpleUrlFetcher();
  SimpleUrlFetcher(const SimpleUrlFetcher&) = delete;
  SimpleUrlFetcher& operator=(const SimpleUrlFetcher&) = delete;

  // On success body holds the whole response body; on failure it is untouched.
  bool FetchAsString(const std::string& url, std::string& body);
  // Writes the response body to the file (truncating it). False when the transfer fails, the answer
  // is not 2xx, or the file cannot be opened or written.
  bool FetchAsFile(const std::string& url, const std::string& path);

 private:
  bool Perform(const std::string& url, curl_write_callback writer, void* data);

  CURL* m_curl;
  CurlSettings m_settings;
  TransferWatch m_watch;
};

}  // namespace base

#endif  // SKYRELAY_BASE_SIMPLEURLFETCHER_H

/*
 * Fetches a URL into memory or into a file through one reused libcurl handle. FetchAsString and
 * FetchAsFile each pick a write callback and a sink. Perform sets the handle up, runs the transfer
 * and accepts only a 2xx status. The two write callbacks stop the transfer once the body would
 * pass kMaxTextAnswerBytes.
 */
#include "base/SimpleUrlFetcher.h"

#include <algorithm>
#include <fstream>
#include <ostream>

#include "base/Logger.h"

namespace base {

size_t writeResponseString(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  auto* text = static_cast<std::string*>(user);
  // The room left is the cap minus what is already held, clamped so it never wraps below zero;
  // e.g. with 10 bytes of room a 20-byte chunk returns 0 and libcurl aborts.
  if (bytes > kMaxTextAnswerBytes - std::min(text->size(), kMaxTextAnswerBytes)) return 0;
  text->append(data, bytes);
  return bytes;
}

size_t writeResponseStream(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  auto* out = static_cast<std::ostream*>(user);
  // tellp counts the bytes written so far and is -1 once the stream has failed, which also refuses
  // the chunk.
  const std::streamoff written = out->tellp();
  if (written < 0 || bytes > kMaxTextAnswerBytes - std::min(static_cast<size_t>(written), kMaxTextAnswerBytes)) {
    return 0;
  }
  out->write(data, static_cast<std::streamsize>(bytes));
  return out->good() ? bytes : 0;
}

SimpleUrlFetcher::SimpleUrlFetcher(const CurlSettings& settings)
    : m_curl(nullptr), m_settings(settings) {
  CurlGlobalInit();
  m_curl = curl_easy_init();
  if (m_curl == nullptr) {
    SKY_LOG(error) << "Could not create a CURL handle";
  }
}

SimpleUrlFetcher::~SimpleUrlFetcher() {
  if (m_curl != nullptr) curl_easy_cleanup(m_curl);
}

bool SimpleUrlFetcher::Perform(const std::string& url, curl_write_callback writer, void* data) {
  if (m_curl == nullptr) return false;
  CURLcode rc = ConfigureCurlHandle(m_curl, m_settings, &m_watch);
  if (rc == CURLE_OK) rc = curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, writer);
  if (rc == CURLE_OK) rc = curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, data);
  if (rc == CURLE_OK) rc = PerformTransfer(m_curl, &m_watch);
  // When the watch reports OnlyOwnPage, its own refusal text is logged in place of the generic
  // libcurl error.
  if (rc != CURLE_OK && m_watch.OnlyOwnPage()) {
    SKY_LOG(warning) << OwnPageRefusalText(m_curl, m_watch);
    return false;
  }
  if (rc != CURLE_OK) {
    SKY_LOG(warning) << "Error occurred in performing CURL request: " << static_cast<int>(rc) << " ("
                     << curl_easy_strerror(rc) << ")";
    return false;
  }
  long status = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    SKY_LOG(warning) << "CURL request answered with HTTP status " << status;
    return false;
  }
  return true;
}

bool SimpleUrlFetcher::FetchAsString(const std::string& url, std::string& body) {
  std::string collected;
  if (!Perform(url, writeResponseString, &collected)) return false;
  // The answer is gathered apart and swapped in only on success, so a failed or partial transfer
  // leaves body untouched.
  body.swap(collected);
  return true;
}

bool SimpleUrlFetcher::FetchAsFile(const std::string& url, const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    SKY_LOG(warning) << "Cannot open the download file " << path;
    return false;
  }
  // The callback casts its user pointer to std::ostream*, so the pointer passed must be of that
  // type rather than the ofstream's.
  std::ostream& out = file;
  bool ok = Perform(url, writeResponseStream, &out);
  // Closing first flushes the buffer, so a failing last write shows up in fail().
  file.close();
  if (ok && file.fail()) {
    SKY_LOG(warning) << "Cannot write the download file " << path;
    ok = false;
  }
  return ok;
}

}  // namespace base

#include "service/HttpRequest.h"

#include "base/Logger.h"
#include "base/Redact.h"
#include "base/SimpleUrlFetcher.h"
#include "settings/CurlProxy.h"

HttpRequest::HttpRequest() {
  base::CurlGlobalInit();
  m_curl = curl_easy_init();
}

HttpRequest::~HttpRequest() {
  if (m_curl) curl_easy_cleanup(m_curl);
  if (m_headers) curl_slist_free_all(m_headers);
}

void HttpRequest::AddHeader(const char* line) {
  curl_slist* list = curl_slist_append(m_headers, line);
  if (list) m_headers = list;
}

CURLcode HttpRequest::SetUrl(const char* url) {
  return curl_easy_setopt(m_curl, CURLOPT_URL, url);
}

CURLcode HttpRequest::SetProxy(const WebProxy& proxy) {
  return ApplyWebProxy(m_curl, proxy);
}

CURLcode HttpRequest::SetResponseHandler(std::string& body) {
  m_sink = SinkKind::kString;
  m_string = &body;
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, base::writeResponseString);
  return curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, m_string);
}

CURLcode HttpRequest::SetResponseFile(const boost::filesystem::path& path) {
  m_sink = SinkKind::kFile;
  m_file_path = path;
  // Documents are large: take the network's data in bigger pieces than libcurl's 16 KiB default.
  curl_easy_setopt(m_curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, base::writeResponseStream);
  return curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, static_cast<std::ostream*>(&m_file));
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
      if (m_file.is_open()) m_file.close();
      m_file.clear();
      m_file.open(m_file_path.string(), std::ios::binary | std::ios::out | std::ios::trunc);
      return m_file.is_open();
    case SinkKind::kNone:
      return true;
  }
  return true;
}

bool HttpRequest::FinishSink() {
  if (m_sink == SinkKind::kFile && m_file.is_open()) {
    m_file.close();
    return !m_file.fail();
  }
  return true;
}

CURLcode HttpRequest::Perform(int attempts) {
  if (!m_curl) return CURLE_FAILED_INIT;
  CURLcode configured = base::ConfigureCurlHandle(m_curl, m_settings);
  if (configured != CURLE_OK) return configured;
  curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);

  CURLcode result = CURLE_OK;
  for (int attempt = 0; attempt < attempts || attempt == 0; ++attempt) {
    if (!PrepareSink()) {
      SKY_LOG(warning) << "Cannot open the file for the answer, nothing sent: " << m_file_path.string();
      return CURLE_WRITE_ERROR;
    }
    result = curl_easy_perform(m_curl);
    if (!FinishSink() && result == CURLE_OK) result = CURLE_WRITE_ERROR;
    if (result == CURLE_OK) break;
    SKY_LOG(warning) << "Error occurred in performing CURL request: " << static_cast<int>(result) << " ("
                     << curl_easy_strerror(result) << ")"
                     << " Dump: " << Dump();
    // A sink that cannot take the answer fails again; a request that may have reached the service
    // is not repeated when repeating it would change something there.
    if (result == CURLE_WRITE_ERROR) break;
    if (!m_idempotent) {
      long sent = 0;
      curl_easy_getinfo(m_curl, CURLINFO_REQUEST_SIZE, &sent);
      if (sent > 0) break;
    }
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

/*
 * Opens one connection to the CUPS server per operation and sends IPP requests on it, with or
 * without a document. A request is cut when nothing moves for the stall limit, or when the abandon
 * flag turns true. The constructor installs GoOn as libcups's wait callback. Do and DoWithFile
 * reset the per-request flags and stamp progress with Moved, which GoOn measures against the
 * limit. Unreachable and Failure read those flags, with cupsLastError, to classify the last
 * request.
 */
#include "printing/CupsConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/LogText.h"

namespace aio {

std::string PrinterUri(const std::string& printer_name) {
  char uri[HTTP_MAX_URI];
  // Any status but OK, such as a URI that doesn't fit HTTP_MAX_URI, yields an empty string.
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                       printer_name.c_str()) != HTTP_URI_STATUS_OK) {
    return "";
  }
  return uri;
}

std::string JobUri(int job_id) {
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                       job_id) != HTTP_URI_STATUS_OK) {
    return "";
  }
  return uri;
}

CupsConnection::CupsConnection(const std::atomic<bool>* abandon, int stall_limit_ms)
    : m_abandon(abandon),
      m_stall_limit(std::chrono::milliseconds(stall_limit_ms)),
      m_moved_at(std::chrono::steady_clock::now()) {
  if (Abandoned()) return;
  // The connect wait is the smaller of the two limits: with stall_limit_ms 2000, connecting gives
  // up after 2000 ms, not 5000.
  m_http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                        std::min(kConnectTimeoutMs, stall_limit_ms), nullptr);
  if (m_http != nullptr) httpSetTimeout(m_http, kAbandonCheckSeconds, &CupsConnection::GoOn, this);
}

CupsConnection::~CupsConnection() {
  if (m_http != nullptr) httpClose(m_http);
}

int CupsConnection::GoOn(http_t*, void* data) {
  CupsConnection& self = *static_cast<CupsConnection*>(data);
  // Example: the limit is 30 s and Moved ran at t=0. A check at t=30.2 s sets m_cut and returns 0,
  // so libcups stops waiting. m_cut stays set until the next Do or DoWithFile.
  if (self.Abandoned() || std::chrono::steady_clock::now() - self.m_moved_at >= self.m_stall_limit) {
    self.m_cut = true;
  }
  return self.m_cut ? 0 : 1;
}

ipp_t* CupsConnection::Do(ipp_t* request, const char* resource) {
  m_requested = true;
  m_cut = false;
  m_answered = false;
  m_document_written = false;
  if (m_http == nullptr) {
    ippDelete(request);
    return nullptr;
  }
  Moved();
  ipp_t* response = cupsDoRequest(m_http, request, resource);
  // An HTTP error status still means the server answered. Neither a response nor an error status
  // means the connection broke or was cut.
  m_answered = response != nullptr || httpGetStatus(m_http) >= HTTP_STATUS_BAD_REQUEST;
  return response;
}

ipp_t* CupsConnection::DoWithFile(ipp_t* request, const char* resource, const std::string& path) {
  m_requested = true;
  m_cut = false;
  m_answered = false;
  m_document_written = false;
  // Without a connection, fd stays -1 and m_answered stays false, so Unreachable reports true.
  const int fd = m_http != nullptr ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    // A document that can't be read here is no fault of the server's: not "unreachable".
    m_answered = m_http != nullptr;
    if (fd >= 0) ::close(fd);
    ippDelete(request);
    return nullptr;
  }
  ipp_t* response = nullptr;
  // Sent again only when the server asked for credentials, which libcups has settled meanwhile (as
  // cupsDoIORequest does); a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    response = SendWithFile(request, resource, fd, static_cast<size_t>(info.st_size));
    const http_status_t answer = httpGetStatus(m_http);
    // Only 401 or 426 without a response or cut leads to another sending, so at most three in all.
    if (response != nullptr || m_cut || (answer != HTTP_STATUS_UNAUTHORIZED && answer != HTTP_STATUS_UPGRADE_REQUIRED)) {
      break;
    }
  }
  ::close(fd);
  ippDelete(request);
  // A cut request never counts as answered, whatever status libcups recorded.
  m_answered = response != nullptr || (!m_cut && httpGetStatus(m_http) >= HTTP_STATUS_BAD_REQUEST);
  return response;
}

ipp_t* CupsConnection::SendWithFile(ipp_t* request, const char* resource, int fd, size_t document) {
  Moved();
  // Resetting the state lets a retry send the same request from its start.
  ippSetState(request, IPP_STATE_IDLE);
  http_status_t status = cupsSendRequest(m_http, request, resource, ippLength(request) + document);
  // The document follows only once the server said continue and the whole request went (state
  // DATA).
  if (status == HTTP_STATUS_CONTINUE && ippGetState(request) == IPP_STATE_DATA) {
    status = WriteDocument(fd, document);
    m_document_written = status == HTTP_STATUS_CONTINUE;
  }
  if (m_cut || (status != HTTP_STATUS_CONTINUE && status != HTTP_STATUS_OK)) return nullptr;
  return cupsGetResponse(m_http, resource);
}

http_status_t CupsConnection::WriteDocument(int fd, size_t document) {
  // Rewinding makes a retry send the document from its first byte.
  if (::lseek(fd, 0, SEEK_SET) != 0) return HTTP_STATUS_ERROR;
  char piece[kPieceBytes];
  size_t written = 0;
  ssize_t bytes = 0;
  // A read error ends the loop like end of file. A file whose size changed since fstat then gives
  // ERROR at the end.
  while ((bytes = ::read(fd, piece, sizeof(piece))) > 0) {
    if (Abandoned()) {
      m_cut = true;
      return HTTP_STATUS_ERROR;
    }
    const http_status_t status = cupsWriteRequestData(m_http, piece, static_cast<size_t>(bytes));
    if (status != HTTP_STATUS_CONTINUE) return status;
    written += static_cast<size_t>(bytes);
    // Each piece pushes the stall deadline on, so a slow upload that keeps moving is not cut.
    Moved();
  }
  return written == document ? HTTP_STATUS_CONTINUE : HTTP_STATUS_ERROR;
}

bool CupsConnection::Unreachable() const {
  if (m_http == nullptr || m_cut) return true;
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_TEMPORARY) return true;
  // No answer at all: the connection broke (a server that went away), whatever libcups made of it.
  return !m_answered;
}

std::string CupsConnection::Failure() const {
  if (m_http == nullptr) return Abandoned() ? "the connector stops" : "CUPS can't be reached";
  if (m_cut) {
    if (Abandoned()) return "the connector stops";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_stall_limit).count();
    // Example: 30000 ms gives "30 s"; 2500 ms gives "2500 ms".
    return "CUPS did not answer within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  // Before any request, m_requested is false and the text comes from cupsLastError.
  if (m_requested && !m_answered) return "the connection to CUPS broke";
  const char* text = cupsLastErrorString();
  return std::to_string(cupsLastError()) + " " + base::LogText(text != nullptr ? text : "");
}

}  // namespace aio

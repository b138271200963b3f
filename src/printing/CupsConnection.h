#ifndef SKYRELAY_PRINTING_CUPSCONNECTION_H
#define SKYRELAY_PRINTING_CUPSCONNECTION_H

#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

namespace aio {

// The IPP URI of a queue on the server ("ipp://localhost:PORT/printers/NAME", the name
// percent-encoded); empty when it can't be made.
inline std::string PrinterUri(const std::string& printer_name) {
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                       printer_name.c_str()) != HTTP_URI_STATUS_OK) {
    return "";
  }
  return uri;
}

// The job's own URI: it names the job wherever it is queued (lpmove keeps id and uuid).
inline std::string JobUri(int job_id) {
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                       job_id) != HTTP_URI_STATUS_OK) {
    return "";
  }
  return uri;
}

// A fresh connection to the CUPS server that libcups is configured for (CUPS_SERVER, client.conf),
// with connect and transfer time-outs, closed on destruction. A fresh connection per operation keeps
// a restarted or briefly unreachable server from leaving a dead cached connection behind.
//
// A request ends when the server sends nothing for stall_limit_ms, and within kAbandonCheckSeconds of
// *abandon turning true (a stop never waits for a server that accepts but never answers); with
// *abandon already true there is no connection at all. A request cut short is a failed request.
class CupsConnection {
 public:
  static constexpr int kConnectTimeoutMs = 5000;
  static constexpr int kStallLimitMs = 30000;
  static constexpr double kAbandonCheckSeconds = 0.25;

  explicit CupsConnection(const std::atomic<bool>* abandon = nullptr, int stall_limit_ms = kStallLimitMs)
      : m_abandon(abandon), m_stall_limit(std::chrono::milliseconds(stall_limit_ms)) {
    if (Abandoned()) return;
    m_http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                          std::min(kConnectTimeoutMs, stall_limit_ms), nullptr);
    if (m_http != nullptr) httpSetTimeout(m_http, kAbandonCheckSeconds, &CupsConnection::GoOn, this);
  }
  ~CupsConnection() {
    if (m_http != nullptr) httpClose(m_http);
  }
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;

  // Null when the server could not be reached (or the connection was abandoned before it was made).
  http_t* get() const { return m_http; }

 private:
  bool Abandoned() const { return m_abandon != nullptr && m_abandon->load(); }
  // Called by libcups after each kAbandonCheckSeconds without a byte: nonzero waits on.
  static int GoOn(http_t*, void* data) {
    CupsConnection& self = *static_cast<CupsConnection*>(data);
    const auto now = std::chrono::steady_clock::now();
    // A call well after the last one means bytes came between: the stall starts again.
    if (self.m_last_call == std::chrono::steady_clock::time_point{} ||
        now - self.m_last_call > std::chrono::duration<double>(2 * kAbandonCheckSeconds)) {
      self.m_stalled_since = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(kAbandonCheckSeconds));
    }
    self.m_last_call = now;
    return !self.Abandoned() && now - self.m_stalled_since < self.m_stall_limit;
  }

  const std::atomic<bool>* m_abandon;
  std::chrono::steady_clock::duration m_stall_limit;
  http_t* m_http = nullptr;
  std::chrono::steady_clock::time_point m_last_call{};
  std::chrono::steady_clock::time_point m_stalled_since{};
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_CUPSCONNECTION_H

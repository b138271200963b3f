#ifndef SKYRELAY_PRINTING_CUPSCONNECTION_H
#define SKYRELAY_PRINTING_CUPSCONNECTION_H

#include <cups/cups.h>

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
class CupsConnection {
 public:
  static const int kConnectTimeoutMs = 5000;
  static constexpr double kTransferTimeoutSeconds = 30.0;

  CupsConnection() {
    m_http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                          kConnectTimeoutMs, nullptr);
    if (m_http != nullptr) httpSetTimeout(m_http, kTransferTimeoutSeconds, nullptr, nullptr);
  }
  ~CupsConnection() {
    if (m_http != nullptr) httpClose(m_http);
  }
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;

  // Null when the server could not be reached.
  http_t* get() const { return m_http; }

 private:
  http_t* m_http;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_CUPSCONNECTION_H

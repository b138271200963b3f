#ifndef SKYRELAY_PRINTING_CUPSCONNECTION_H
#define SKYRELAY_PRINTING_CUPSCONNECTION_H

#include <cups/cups.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace aio {

// The IPP URI of a queue on the server ("ipp://localhost:PORT/printers/NAME", the name
// percent-encoded); empty when it can't be made.
std::string PrinterUri(const std::string& printer_name);
// The job's own URI: it names the job wherever it is queued (lpmove keeps id and uuid).
std::string JobUri(int job_id);

// A fresh connection to the CUPS server that libcups is configured for (CUPS_SERVER, client.conf),
// with connect and transfer time-outs, closed on destruction. A fresh connection per operation keeps
// a restarted or briefly unreachable server from leaving a dead cached connection behind.
//
// A request is cut when nothing moves for stall_limit_ms: the connection counts what moves (the
// request sent, each piece of a document written) and libcups asks it every kAbandonCheckSeconds
// of waiting whether to wait on. CUPS sends each answer whole, so an answer must come within the
// limit of the request's last piece. A request is also cut within kAbandonCheckSeconds (a document
// within one piece) of *abandon turning true: a stop never waits for a server, answering or not;
// with *abandon already true there is no connection at all.
class CupsConnection {
 public:
  static constexpr int kConnectTimeoutMs = 5000;
  static constexpr int kStallLimitMs = 30000;
  static constexpr double kAbandonCheckSeconds = 0.25;
  // A document goes in pieces of this size: a stop is seen between two of them.
  static constexpr size_t kPieceBytes = 16384;

  explicit CupsConnection(const std::atomic<bool>* abandon = nullptr, int stall_limit_ms = kStallLimitMs);
  ~CupsConnection();
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;

  // Null when the server could not be reached (or the connection was abandoned before it was made).
  http_t* get() const { return m_http; }

  // One request (deleted here); the answer (the caller's), or null when none came. cupsLastError
  // tells the status either way.
  ipp_t* Do(ipp_t* request, const char* resource);
  // As Do, with the file as the request's document, written piece by piece.
  ipp_t* DoWithFile(ipp_t* request, const char* resource, const std::string& path);

  // After a request that failed: true when CUPS was not reached, stopped answering (the request was
  // cut) or went away, or answered that it is unavailable for now; false when it answered and
  // refused. The one place that tells a server that is away from one that says no.
  bool Unreachable() const;
  // What became of the last request that failed, for the log: the server not reached, its silence
  // ("CUPS did not answer within 30 s"), a connection that broke, or its own refusal (status and
  // text). Never libcups's stale status of an earlier request.
  std::string Failure() const;
  // Whether the last DoWithFile wrote its whole document before it failed: the server may still
  // take it, though its answer never came.
  bool DocumentWritten() const { return m_document_written; }

 private:
  bool Abandoned() const { return m_abandon != nullptr && m_abandon->load(); }
  void Moved() { m_moved_at = std::chrono::steady_clock::now(); }
  // One sending of the request with its document; the answer, or null when none came.
  ipp_t* SendWithFile(ipp_t* request, const char* resource, int fd, size_t document);
  // The document (document bytes) after the request, piece by piece: CONTINUE when all of it went.
  http_status_t WriteDocument(int fd, size_t document);
  // Called by libcups after each kAbandonCheckSeconds of waiting: nonzero waits on.
  static int GoOn(http_t*, void* data);

  const std::atomic<bool>* m_abandon;
  std::chrono::steady_clock::duration m_stall_limit;
  http_t* m_http = nullptr;
  std::chrono::steady_clock::time_point m_moved_at;
  bool m_cut = false;
  bool m_requested = false;  // by Do or DoWithFile, which tell whether an answer came
  bool m_answered = false;
  bool m_document_written = false;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_CUPSCONNECTION_H

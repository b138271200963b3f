#ifndef SKYRELAY_BASE_CURLSETUP_H
#define SKYRELAY_BASE_CURLSETUP_H

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/OwnWebAddress.h"

namespace base {

// The most bytes of header and trailer lines one transfer takes from its peer, redirects and
// interim answers included: real answers send a few KiB. Past it the transfer ends
// (CURLE_WRITE_ERROR), so that headers or trailers without end cannot fill memory.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// What every libcurl handle of the connector is set up with. The defaults suit short requests; a
// caller that downloads large documents raises transfer_timeout.
struct CurlSettings {
  // The CA bundle every TLS peer is verified against; empty keeps libcurl's built-in bundle.
  std::string ca_file;
  // Time allowed to connect (name lookup and TLS handshake included).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Time allowed to resolve each name (the host's, a redirect target's, a proxy's), within the
  // connect time: a name whose DNS server never answers ends the transfer as
  // CURLE_COULDNT_RESOLVE_HOST (a passing failure) after this, not after the resolver's own
  // time-outs (30 s and more). glibc's own first wait for a DNS server is 5 s. Zero: only the
  // connect time-out bounds it. Needs a TransferWatch.
  std::chrono::milliseconds resolve_timeout{std::chrono::seconds(5)};
  // Time allowed for the whole transfer; zero means no limit.
  std::chrono::milliseconds transfer_timeout{std::chrono::seconds(30)};
  // A transfer slower than min_rate bytes per second for this long is aborted; zero turns this off.
  std::chrono::seconds stall_timeout{15};
  long min_rate = 1024;
  // A kept connection is offered to a request only while it has been idle for less than this.
  // Below the idle time-outs of common servers (nginx keeps one 75 s by default), so that jobs a
  // minute apart share one; a server that closes it sooner costs a fresh connection, not a failed
  // request (the request layer sends a request again when a kept connection was found closed).
  // Whole seconds; zero: no connection is kept at all.
  std::chrono::seconds keep_alive_idle{60};
  // Redirects are followed only when asked for, only to http and https, and at most this often.
  bool follow_redirects = false;
  long max_redirects = 5;
  // When set, a transfer ends (CURLE_ABORTED_BY_CALLBACK) within about a second of the flag turning
  // true, so that a stop never waits on the network. The flag must outlive the handle.
  const std::atomic<bool>* cancel = nullptr;
};

// What the connector counts in each transfer of a handle; Start() before each transfer.
struct TransferWatch {
  // Header and trailer bytes, against kMaxHeaderBytes (kMaxHeaderBytes + 1 once the transfer was
  // ended for passing it).
  std::size_t header_bytes = 0;
  // Connections refused because they would reach this connector's own web user interface (whatever
  // name, redirect or proxy led there), the address of the last one ("127.0.0.1:8000"), and
  // connections made to any other address.
  int own_page_refusals = 0;
  std::string own_page_address;
  int other_connections = 0;
  // Set after the handle is configured: no connection at all is made, the addresses are only counted.
  bool count_only = false;
  // A name was not resolved within the settings' resolve_timeout: the transfer was ended.
  bool resolve_timed_out = false;

  // What ConfigureCurlHandle puts here for the handle's callbacks; kept by Start().
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds resolve_timeout{0};
  // When the name now being resolved began to be (none while no name is being resolved).
  std::chrono::steady_clock::time_point resolving_since{};

  void Start() {
    TransferWatch fresh;
    fresh.cancel = cancel;
    fresh.resolve_timeout = resolve_timeout;
    *this = fresh;
  }
  // Every connection the transfer would have made goes to the own page: trying again cannot help.
  bool OnlyOwnPage() const { return own_page_refusals > 0 && other_connections == 0; }
};

// One line for the log about a transfer that OnlyOwnPage: the URL it was at and where it led.
std::string OwnPageRefusalText(CURL* curl, const TransferWatch& watch);

// Whether a connection to url (a redirect's target, not followed) would go only to the own web user
// interface: its host is resolved as for a connection, with settings' time-outs and without a
// proxy, but nothing is connected to. address: where it leads ("127.0.0.1:8000").
bool LeadsOnlyToOwnPage(const std::string& url, const CurlSettings& settings, std::string& address);

// curl_easy_perform for a handle configured with watch: a transfer ended because a name was not
// resolved in time answers CURLE_COULDNT_RESOLVE_HOST (watch->resolve_timed_out tells it apart).
CURLcode PerformTransfer(CURL* curl, TransferWatch* watch);

// Sets up libcurl's process-wide state once; safe to call from any thread, any number of times.
void CurlGlobalInit();

// Puts the safe defaults on a handle: TLS peer and host-name verification on (against ca_file when
// set), connect and transfer time-outs, only http and https (redirects included), no signals, no
// reuse of a connection idle for keep_alive_idle or longer, no connection to the own web user
// interface. A resolver still waiting for its DNS server when a transfer ends is left to end on its
// own, never waited for: a stop or a time-out ends the transfer at once. With watch, the handle's
// transfers are counted there (started here; the caller starts it again before each further
// transfer), and each name's resolution is bounded (resolve_timeout); it must outlive the
// transfers. Every handle that talks to a peer passes one.
// Returns CURLE_OK, or the code of the first option libcurl refused.
CURLcode ConfigureCurlHandle(CURL* curl, const CurlSettings& settings = CurlSettings(),
                             TransferWatch* watch = nullptr);

// A transfer that failed because the TLS layer could not verify the peer (an untrusted or wrong
// certificate) or could not load what it verifies against (a missing or broken CA file): the
// configuration is at fault, not the network, and trying again does not help.
bool IsCertificateFailure(CURLcode code);

// One line for the log about such a failure: the host, the CA file in force and libcurl's cause
// (error_buffer: the handle's CURLOPT_ERRORBUFFER, may be null or empty).
std::string CertificateFailureText(CURL* curl, CURLcode code, const CurlSettings& settings,
                                   const char* error_buffer);

}  // namespace base

#endif  // SKYRELAY_BASE_CURLSETUP_H

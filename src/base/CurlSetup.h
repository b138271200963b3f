#ifndef SKYRELAY_BASE_CURLSETUP_H
#define SKYRELAY_BASE_CURLSETUP_H

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>

namespace base {

// What every libcurl handle of the connector is set up with. The defaults suit short requests; a
// caller that downloads large documents raises transfer_timeout.
struct CurlSettings {
  // The CA bundle every TLS peer is verified against; empty keeps libcurl's built-in bundle.
  std::string ca_file;
  // Time allowed to connect (name lookup and TLS handshake included).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Time allowed for the whole transfer; zero means no limit.
  std::chrono::milliseconds transfer_timeout{std::chrono::minutes(10)};
  // A transfer slower than min_rate bytes per second for this long is aborted; zero turns this off.
  std::chrono::seconds stall_timeout{60};
  long min_rate = 1;
  // A kept connection is offered to a request only while it has been idle for less than this, so
  // that no request goes out on a connection the server is closing (nginx closes idle ones after
  // its keepalive_timeout, which can be as low as 3 s; Apache after 5 s). Whole seconds; zero: no
  // connection is kept at all.
  std::chrono::seconds keep_alive_idle{2};
  // Redirects are followed only when asked for, only to http and https, and at most this often.
  bool follow_redirects = false;
  long max_redirects = 5;
  // When set, a transfer ends (CURLE_ABORTED_BY_CALLBACK) within about a second of the flag turning
  // true, so that a stop never waits on the network. The flag must outlive the handle.
  const std::atomic<bool>* cancel = nullptr;
};

// Sets up libcurl's process-wide state once; safe to call from any thread, any number of times.
void CurlGlobalInit();

// Puts the safe defaults on a handle: TLS peer and host-name verification on (against ca_file when
// set), connect and transfer time-outs, only http and https (redirects included), no signals, no
// reuse of a connection idle for keep_alive_idle or longer.
// Returns CURLE_OK, or the code of the first option libcurl refused.
CURLcode ConfigureCurlHandle(CURL* curl, const CurlSettings& settings = CurlSettings());

}  // namespace base

#endif  // SKYRELAY_BASE_CURLSETUP_H

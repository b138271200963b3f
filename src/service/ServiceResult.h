#ifndef SKYRELAY_SERVICE_SERVICERESULT_H
#define SKYRELAY_SERVICE_SERVICERESULT_H

// Result codes of every cloud print and e-mail print operation. Callers compare the values.
constexpr int SERVICE_OK = 0;
// Registration without a proxy id, a name or a capabilities hash; nothing was sent.
constexpr int SERVICE_ERROR_INVALID_PRINTER = static_cast<int>(0xFFFF0102u);
// No HTTP status was received (every attempt failed in the transport), or the answer could not be
// stored in memory.
constexpr int SERVICE_ERROR_REQUEST_FAILED = static_cast<int>(0xFFFF0103u);
// A download into a file: the file could not be opened or written (a full disk). The fault is here,
// not at the service.
constexpr int SERVICE_ERROR_NOT_STORED = static_cast<int>(0xFFFF0110u);
// A download into a file: the document is larger than the connector takes. It will not get smaller.
constexpr int SERVICE_ERROR_TOO_LARGE = static_cast<int>(0xFFFF0111u);
// A download whose URL points at this connector's own web user interface (as written, or through a
// host name or redirect that leads there): never fetched, and it will not change.
constexpr int SERVICE_ERROR_OWN_PAGE = static_cast<int>(0xFFFF0112u);
constexpr int SERVICE_ERROR_UNAUTHORIZED = static_cast<int>(0xFFFF0104u);  // HTTP 401
constexpr int SERVICE_ERROR_FORBIDDEN = static_cast<int>(0xFFFF0105u);     // HTTP 403
// HTTP 429, or a 401 or 403 whose text names a rate limit or a quota: a failed call to be tried again
// later, not a refused token.
constexpr int SERVICE_ERROR_RATE_LIMITED = static_cast<int>(0xFFFF0106u);
// HTTP 200, but a success answer or an e-mail settings answer was unreadable.
constexpr int SERVICE_ERROR_BAD_RESPONSE = static_cast<int>(0xFFFF0107u);
// Any other status, "success" false, an unreadable list, a registration answer without a printer.
constexpr int SERVICE_ERROR_FAILED = static_cast<int>(0xFFFF010Bu);
// A download answered with a status that says the service cannot serve it now (5xx, 408).
constexpr int SERVICE_ERROR_UNAVAILABLE = static_cast<int>(0xFFFF0113u);
// A download whose URL can never be fetched: not http or https, or not a URL at all (a malformed
// host or port). It will not change.
constexpr int SERVICE_ERROR_BAD_URL = static_cast<int>(0xFFFF0114u);
// A download cut short by the connector's own stop: no failure of the service.
constexpr int SERVICE_ERROR_STOPPED = static_cast<int>(0xFFFF0115u);

// A failure that passes: the service or the way to it is down, busy or slow (no answer, a dropped
// connection, a time-out, 5xx, 408, 429). The same call is worth making again later.
constexpr bool IsPassingServiceFailure(int result) {
  return result == SERVICE_ERROR_REQUEST_FAILED || result == SERVICE_ERROR_UNAVAILABLE ||
         result == SERVICE_ERROR_RATE_LIMITED;
}

#endif  // SKYRELAY_SERVICE_SERVICERESULT_H

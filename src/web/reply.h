#ifndef SKYRELAY_WEB_REPLY_H
#define SKYRELAY_WEB_REPLY_H

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "web/header.h"

namespace http {
namespace server {

// A reply to be sent to a client; always an HTTP/1.0 reply.
struct reply {
  // The value of each enumerator is its HTTP status code.
  enum status_type {
    ok = 200,
    created = 201,
    accepted = 202,
    no_content = 204,
    multiple_choices = 300,
    moved_permanently = 301,
    moved_temporarily = 302,
    not_modified = 304,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    internal_server_error = 500,
    not_implemented = 501,
    bad_gateway = 502,
    service_unavailable = 503,
    // Limits and request checks of this server.
    method_not_allowed = 405,
    request_timeout = 408,
    payload_too_large = 413,
    header_fields_too_large = 431
  } status = ok;

  std::vector<header> headers;  // sent in this order
  std::string content;          // the body

  // The whole reply as buffers that refer to this reply's strings and to constant tables; valid while
  // the reply lives unchanged.
  std::vector<boost::asio::const_buffer> to_buffers() const;

  // A complete reply of the status with the content, its "Content-Length" and "Content-Type", and the
  // headers that forbid framing and type sniffing.
  static reply content_reply(status_type status, std::string content, const std::string& content_type);
  // A complete canned reply: the stock page, as content_reply with "text/html".
  static reply stock_reply(status_type status);
};

namespace status_strings {
// The status line ("HTTP/1.0 200 OK\r\n"); the internal_server_error line for an unknown status.
boost::asio::const_buffer to_buffer(reply::status_type status);
}  // namespace status_strings

namespace stock_replies {
// The canned HTML page of a status; empty for ok, the internal_server_error page for an unknown one.
const std::string& to_string(reply::status_type status);
}  // namespace stock_replies

namespace misc_strings {
extern const char name_value_separator[];  // ": "
extern const char crlf[];                  // CR LF
}  // namespace misc_strings

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_REPLY_H

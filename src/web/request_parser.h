#ifndef SKYRELAY_WEB_REQUEST_PARSER_H
#define SKYRELAY_WEB_REQUEST_PARSER_H

#include <cstddef>
#include <string>
#include <utility>

#include <boost/logic/tribool.hpp>

#include "web/reply.h"
#include "web/request.h"

namespace http {
namespace server {

// Byte-driven parser of one HTTP request: request line, headers and, for POST, a body of
// "Content-Length" bytes.
class request_parser {
 public:
  // Default limits: request line and headers together, and the body of a POST request.
  static constexpr std::size_t kDefaultMaxHeaderBytes = 32 * 1024;
  static constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024;

  request_parser();
  request_parser(std::size_t max_header_bytes, std::size_t max_body_bytes);

  // Feeds the bytes from begin to end; stops at the first byte that completes the request or makes it
  // bad. Returns true (complete), false (bad: see error()) or indeterminate (more bytes needed), with
  // the position after the last byte consumed.
  std::pair<boost::tribool, const char*> parse(request& req, const char* begin, const char* end);

  // The status to answer a bad request with: bad_request, header_fields_too_large or
  // payload_too_large.
  reply::status_type error() const { return m_error; }
  // True once the request line and headers are in and the body of a POST request is being read.
  bool reading_body() const { return m_state == post_body; }

  // The value of the form field named by key (the name followed by '='), found at the start of a field
  // in text (fields end at '&', CR or LF), with every %XX escape decoded and '+' read as a blank.
  // Empty when the field is absent or its escapes are malformed.
  std::string GetItem(const std::string& key, const std::string& text) const;

  // The index of the first CR, LF or '&' at or after start; the length of text when there is none.
  static int GetEnd(const std::string& text, int start);

  // The body length the request announces: the decimal value of its "Content-Length" headers (names
  // compared ignoring case). 0 when there is none; -1 when a value is not a plain decimal number or two
  // headers disagree.
  static int GetContentLength(const request& req);

  static bool is_char(int c);
  static bool is_ctl(int c);
  static bool is_tspecial(int c);
  static bool is_digit(int c);

 private:
  enum state {
    method_start,
    in_method,
    in_uri,
    version_h,
    version_t1,
    version_t2,
    version_p,
    version_slash,
    major_start,
    in_major,
    minor_start,
    in_minor,
    request_line_lf,
    header_start,
    header_name,
    header_colon_space,
    header_value,
    header_lf,
    headers_end_lf,
    post_body
  };

  boost::tribool consume(request& req, char input);
  boost::tribool fail(reply::status_type status);
  boost::tribool end_of_headers(request& req);

  state m_state = method_start;
  std::size_t m_max_header_bytes;
  std::size_t m_max_body_bytes;
  std::size_t m_header_bytes = 0;
  std::size_t m_body_length = 0;
  reply::status_type m_error = reply::bad_request;
};

// Decodes a form value: every %XX escape (two hexadecimal digits) and '+' as a blank. False when an
// escape is short or not hexadecimal.
bool DecodeFormValue(const std::string& in, std::string& out);

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_REQUEST_PARSER_H

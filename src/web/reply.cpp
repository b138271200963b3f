/*
 * Builds the HTTP/1.0 wire form of a reply: a table made once holds each known status's reason,
 * status line and canned HTML page, and lookup maps a status to its entry, falling back to
 * internal_server_error. to_buffers gathers the status line, the headers, a blank line and the
 * body as buffers that point into the reply and the table without copying them, so the reply must
 * outlive the write. content_reply adds the length, type and anti-framing headers.
 */
#include "web/reply.h"

#include <utility>

#include "base/StringUtility.h"
#include "web/request.h"

namespace http {
namespace server {

namespace {

// line and page are built once, so buffers can keep pointing at them for the whole run.
struct status_entry {
  reply::status_type status;
  const char* reason;
  std::string line;
  std::string page;
};

// For example, not_found gives the line "HTTP/1.0 404 Not Found\r\n" and a page titled "Not
// Found"; ok gets no page.
status_entry make_entry(reply::status_type status, const char* reason) {
  const std::string code = std::to_string(static_cast<int>(status));
  std::string page;
  if (status != reply::ok) {
    page = std::string("<html><head><title>") + reason + "</title></head><body><h1>" + code + " " +
           reason + "</h1></body></html>";
  }
  return {status, reason, "HTTP/1.0 " + code + " " + reason + "\r\n", page};
}

const std::vector<status_entry>& status_table() {
  // A function-local static is built on the first call, and C++ makes that first build
  // thread-safe; it is never changed afterwards.
  static const std::vector<status_entry> table = {
      make_entry(reply::ok, "OK"),
      make_entry(reply::created, "Created"),
      make_entry(reply::accepted, "Accepted"),
      make_entry(reply::no_content, "No Content"),
      make_entry(reply::multiple_choices, "Multiple Choices"),
      make_entry(reply::moved_permanently, "Moved Permanently"),
      make_entry(reply::moved_temporarily, "Moved Temporarily"),
      make_entry(reply::not_modified, "Not Modified"),
      make_entry(reply::bad_request, "Bad Request"),
      make_entry(reply::unauthorized, "Unauthorized"),
      make_entry(reply::forbidden, "Forbidden"),
      make_entry(reply::not_found, "Not Found"),
      make_entry(reply::internal_server_error, "Internal Server Error"),
      make_entry(reply::not_implemented, "Not Implemented"),
      make_entry(reply::bad_gateway, "Bad Gateway"),
      make_entry(reply::service_unavailable, "Service Unavailable"),
      make_entry(reply::method_not_allowed, "Method Not Allowed"),
      make_entry(reply::request_timeout, "Request Timeout"),
      make_entry(reply::payload_too_large, "Payload Too Large"),
      make_entry(reply::header_fields_too_large, "Request Header Fields Too Large"),
  };
  return table;
}

// A linear search. An unknown status resolves to the internal_server_error entry; that entry is in
// the table, so the recursion ends after one step.
const status_entry& lookup(reply::status_type status) {
  for (const status_entry& entry : status_table()) {
    if (entry.status == status) return entry;
  }
  return lookup(reply::internal_server_error);
}

}  // namespace

namespace misc_strings {
// The arrays end in NUL, but only their first two bytes are sent.
const char name_value_separator[] = {':', ' ', '\0'};
const char crlf[] = {'\r', '\n', '\0'};
}  // namespace misc_strings

namespace status_strings {
boost::asio::const_buffer to_buffer(reply::status_type status) {
  return boost::asio::buffer(lookup(status).line);
}
}  // namespace status_strings

namespace stock_replies {
const std::string& to_string(reply::status_type status) { return lookup(status).page; }
}  // namespace stock_replies

std::vector<boost::asio::const_buffer> reply::to_buffers() const {
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(2 + headers.size() * 4);
  buffers.push_back(status_strings::to_buffer(status));
  for (const header& h : headers) {
    buffers.push_back(boost::asio::buffer(h.name));
    buffers.push_back(boost::asio::buffer(misc_strings::name_value_separator, 2));
    buffers.push_back(boost::asio::buffer(h.value));
    buffers.push_back(boost::asio::buffer(misc_strings::crlf, 2));
  }
  buffers.push_back(boost::asio::buffer(misc_strings::crlf, 2));
  // The body goes last, after the blank line that ends the headers.
  buffers.push_back(boost::asio::buffer(content));
  return buffers;
}

reply reply::content_reply(reply::status_type status, std::string content, const std::string& content_type) {
  reply rep;
  rep.status = status;
  rep.content = std::move(content);
  // The length is taken after the move, from rep.content.
  rep.headers.push_back({"Content-Length", std::to_string(rep.content.size())});
  rep.headers.push_back({"Content-Type", content_type});
  // No other site may frame the user interface or have its answers read as another type.
  rep.headers.push_back({"X-Frame-Options", "DENY"});
  rep.headers.push_back({"Content-Security-Policy", "frame-ancestors 'none'"});
  rep.headers.push_back({"X-Content-Type-Options", "nosniff"});
  return rep;
}

reply reply::stock_reply(reply::status_type status) {
  // Since ok has no page, stock_reply(ok) has an empty body.
  return content_reply(status, stock_replies::to_string(status), "text/html");
}

// The pointer refers into headers and stays valid only while the request is unchanged.
const std::string* request::FindHeader(const std::string& name) const {
  for (const header& h : headers) {
    if (base::StringUtility::EqualIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace server
}  // namespace http

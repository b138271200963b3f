/*
 * Parses one HTTP request a byte at a time. parse hands each byte to consume, a state machine that
 * walks the request line, the headers and, for a POST with a nonzero length, the body, counting
 * head bytes against a limit as it goes. After the blank line, end_of_headers uses
 * GetContentLength to decide whether a body follows, and fail records the status that error()
 * reports. The state carries over between parse calls, so one parser serves one request. GetItem
 * and DecodeFormValue pull form fields out of text.
 */
#include "web/request_parser.h"

#include <limits>

#include "base/StringUtility.h"

namespace http {
namespace server {

namespace {

// The digit's value, or -1 when c is not hexadecimal: 'c' gives 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plain decimal number without sign or blanks; false when empty, not digits or out of int range.
bool parse_length(const std::string& text, int& value) {
  if (text.empty()) return false;
  long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
    // Checked after every digit, so the long long never grows past ten times the int maximum plus
    // nine: "2147483648" fails at its last digit.
    if (result > std::numeric_limits<int>::max()) return false;
  }
  value = static_cast<int>(result);
  return true;
}

}  // namespace

bool DecodeFormValue(const std::string& in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // An escape needs two characters after '%': for "a%4" (size 3), i is 1 and 1 + 2 >= 3 fails.
      if (i + 2 >= in.size()) return false;
      const int high = hex_value(in[i + 1]);
      const int low = hex_value(in[i + 2]);
      if (high < 0 || low < 0) return false;
      // "%2B" gives 2 * 16 + 11 = 43, a '+' that stays a '+', since the loop has already moved
      // past the escape.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

request_parser::request_parser()
    : request_parser(kDefaultMaxHeaderBytes, kDefaultMaxBodyBytes) {}

request_parser::request_parser(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : m_max_header_bytes(max_header_bytes), m_max_body_bytes(max_body_bytes) {}

std::pair<boost::tribool, const char*> request_parser::parse(request& req, const char* begin,
                                                              const char* end) {
  while (begin != end) {
    boost::tribool result = consume(req, *begin++);
    // A tribool is true or false only once the request is decided; indeterminate fails both tests
    // and keeps the loop going.
    if (result || !result) return {result, begin};
  }
  // Every byte was consumed and the request is still open.
  return {boost::indeterminate, begin};
}

boost::tribool request_parser::fail(reply::status_type status) {
  m_error = status;
  return false;
}

boost::tribool request_parser::end_of_headers(request& req) {
  // Only POST reads a body. For any other method, bytes after the blank line are left to the
  // caller at the returned position.
  if (req.method != "POST") return true;
  const int length = GetContentLength(req);
  if (length < 0) return fail(reply::bad_request);
  if (static_cast<std::size_t>(length) > m_max_body_bytes) return fail(reply::payload_too_large);
  // A zero-length POST completes here without entering post_body.
  if (length == 0) return true;
  m_body_length = static_cast<std::size_t>(length);
  // The reserve is bounded because the length was checked against m_max_body_bytes above.
  req.body.reserve(m_body_length);
  m_state = post_body;
  return boost::indeterminate;
}

boost::tribool request_parser::consume(request& req, char input) {
  // The cast through unsigned char maps bytes above 127 to 128..255, which is_char rejects,
  // instead of to negative values.
  const int c = static_cast<unsigned char>(input);
  // Every head byte counts, including the final LF, but body bytes do not. With the default 32768,
  // the 32769th head byte fails.
  if (m_state != post_body && ++m_header_bytes > m_max_header_bytes) {
    return fail(reply::header_fields_too_large);
  }
  switch (m_state) {
    case method_start:
      if (!is_char(c) || is_ctl(c) || is_tspecial(c)) return false;
      m_state = in_method;
      req.method.push_back(input);
      return boost::indeterminate;
    case in_method:
      if (c == ' ') {
        m_state = in_uri;
        return boost::indeterminate;
      }
      if (!is_char(c) || is_ctl(c) || is_tspecial(c)) return false;
      req.method.push_back(input);
      return boost::indeterminate;
    case in_uri:
      if (c == ' ') {
        m_state = version_h;
        return boost::indeterminate;
      }
      // The URI takes any byte that is not a control character, so bytes above 127 pass.
      if (is_ctl(c)) return false;
      req.uri.push_back(input);
      return boost::indeterminate;
    case version_h:
      if (c != 'H') return false;
      m_state = version_t1;
      return boost::indeterminate;
    case version_t1:
      if (c != 'T') return false;
      m_state = version_t2;
      return boost::indeterminate;
    case version_t2:
      if (c != 'T') return false;
      m_state = version_p;
      return boost::indeterminate;
    case version_p:
      if (c != 'P') return false;
      m_state = version_slash;
      return boost::indeterminate;
    case version_slash:
      if (c != '/') return false;
      m_state = major_start;
      return boost::indeterminate;
    case major_start:
      if (!is_digit(c)) return false;
      m_state = in_major;
      return boost::indeterminate;
    case in_major:
      if (c == '.') {
        m_state = minor_start;
        return boost::indeterminate;
      }
      if (!is_digit(c)) return false;
      return boost::indeterminate;
    case minor_start:
      if (!is_digit(c)) return false;
      m_state = in_minor;
      return boost::indeterminate;
    case in_minor:
      if (c == '\r') {
        m_state = request_line_lf;
        return boost::indeterminate;
      }
      if (!is_digit(c)) return false;
      return boost::indeterminate;
    case request_line_lf:
      if (c != '\n') return false;
      m_state = header_start;
      return boost::indeterminate;
    case header_start:
      if (c == '\r') {
        m_state = headers_end_lf;
        return boost::indeterminate;
      }
      // A folded line (obs-fold) is refused like any other malformed head: a value split over
      // lines could be read one way here and another way by whatever checks it.
      if (!is_char(c) || is_ctl(c) || is_tspecial(c)) return false;
      // A header starts at its first name byte, and later name and value bytes go to back().
      req.headers.push_back(header());
      req.headers.back().name.push_back(input);
      m_state = header_name;
      return boost::indeterminate;
    case header_name:
      if (c == ':') {
        m_state = header_colon_space;
        return boost::indeterminate;
      }
      if (!is_char(c) || is_ctl(c) || is_tspecial(c)) return false;
      req.headers.back().name.push_back(input);
      return boost::indeterminate;
    case header_colon_space:
      // Exactly one blank must follow the colon.
      if (c != ' ') return false;
      m_state = header_value;
      return boost::indeterminate;
    case header_value:
      if (c == '\r') {
        m_state = header_lf;
        return boost::indeterminate;
      }
      if (is_ctl(c)) return false;
      req.headers.back().value.push_back(input);
      return boost::indeterminate;
    case header_lf:
      if (c != '\n') return false;
      m_state = header_start;
      return boost::indeterminate;
    case headers_end_lf:
      if (c != '\n') return false;
      return end_of_headers(req);
    case post_body:
      req.body.push_back(input);
      // The request is complete once the body holds m_body_length bytes. The state stays
      // post_body, so reading_body() remains true.
      if (req.body.size() >= m_body_length) return true;
      return boost::indeterminate;
  }
  return false;
}

// Headers "5" and "5" give 5; "5" and "6" give -1, as does "+5".
int request_parser::GetContentLength(const request& req) {
  int length = 0;
  bool seen = false;
  for (const header& h : req.headers) {
    if (!base::StringUtility::EqualIgnoreCase(h.name, "Content-Length")) continue;
    int value = 0;
    if (!parse_length(h.value, value)) return -1;
    if (seen && value != length) return -1;
    length = value;
    seen = true;
  }
  return length;
}

int request_parser::GetEnd(const std::string& text, int start) {
  // A start past the end also yields npos and so the text's length.
  const std::size_t end = text.find_first_of("\r\n&", static_cast<std::size_t>(start));
  return end == std::string::npos ? static_cast<int>(text.size()) : static_cast<int>(end);
}

std::string request_parser::GetItem(const std::string& key, const std::string& text) const {
  std::size_t pos = 0;
  while (!key.empty() && (pos = text.find(key, pos)) != std::string::npos) {
    // The key counts only at the start of a field: for key "id=" in "uid=3&id=4", the match at 1
    // follows 'u' and is skipped, and the one at 6 follows '&' and gives "4".
    const bool field_start = pos == 0 || text[pos - 1] == '&' || text[pos - 1] == '\r' ||
                             text[pos - 1] == '\n';
    if (field_start) {
      const std::size_t begin = pos + key.size();
      const std::size_t end = static_cast<std::size_t>(GetEnd(text, static_cast<int>(begin)));
      std::string value;
      // Malformed escapes give the same empty result as an absent field.
      if (!DecodeFormValue(text.substr(begin, end - begin), value)) return std::string();
      return value;
    }
    // Moving on by a single character lets overlapping matches be tried.
    pos += 1;
  }
  return std::string();
}

bool request_parser::is_char(int c) { return c >= 0 && c <= 127; }

bool request_parser::is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }

bool request_parser::is_tspecial(int c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}

bool request_parser::is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace server
}  // namespace http

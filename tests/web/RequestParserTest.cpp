/*
 * Table tests for the HTTP request parser, the form-field helpers, reply serialisation and the
 * MIME table. Each request case is parsed twice, once as one buffer and once a byte at a time, and
 * both runs must give the same outcome, fields and stop position. Check compares a finished
 * request against its case, and Feed turns the parser's three-valued result into an Outcome. The
 * reply tests flatten the scatter buffers into one string so the exact bytes on the wire can be
 * compared.
 */
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "web/mime_types.h"
#include "web/reply.h"
#include "web/request_parser.h"

namespace http {
namespace server {
namespace {

// kIncomplete means the parser wants more bytes; it is neither success nor failure.
enum Outcome { kComplete, kBad, kIncomplete };

struct ParseCase {
  const char* name;
  std::string input;
  Outcome outcome;
  // Only compared when the outcome is kBad; the other cases carry kNone.
  reply::status_type error;  // for kBad
  std::string method;
  std::string uri;
  std::vector<header> headers;
  std::string body;
  // Counts the bad byte itself: "GET /\r\n" stops after 6 bytes, because the CR in place of a
  // blank before the version is the sixth byte read.
  std::size_t consumed;  // bytes consumed; 0 = all of input
};

// Reports in *consumed how far the parser got from begin, which is where a following request would
// start.
Outcome Feed(request_parser& parser, request& req, const char* begin, const char* end,
            std::size_t* consumed) {
  auto result = parser.parse(req, begin, end);
  *consumed = static_cast<std::size_t>(result.second - begin);
  // A result that is neither true nor false fails both tests, so only the still-waiting case
  // reaches kIncomplete.
  if (result.first) return kComplete;
  if (!result.first) return kBad;
  return kIncomplete;
}

// Filler for the error field of cases that do not end in kBad.
const reply::status_type kNone = reply::ok;
// 40 KiB, larger than the 32 KiB head limit the "headers too large" case expects.
const std::string kBigHeader(40 * 1024, 'a');

// In the last case the head reaches 32 KiB after 16 bytes of request line, 3 of "X: " and 32768 -
// 19 of value, so the next byte is the 32769th and is refused.
std::vector<ParseCase> Cases() {
  return {
      {"get 1.0", "GET /index.html HTTP/1.0\r\n\r\n", kComplete, kNone, "GET", "/index.html", {}, "", 0},
      {"get with headers", "GET /a?b=c HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nAccept-Language: de\r\n\r\n",
       kComplete, kNone, "GET", "/a?b=c", {{"Host", "127.0.0.1:8000"}, {"Accept-Language", "de"}}, "", 0},
      {"many version digits", "GET / HTTP/10.123\r\n\r\n", kComplete, kNone, "GET", "/", {}, "", 0},
      {"two blanks give an empty uri", "GET  HTTP/1.0\r\n\r\n", kComplete, kNone, "GET", "", {}, "", 0},
      {"no version", "GET /\r\n\r\n", kBad, reply::bad_request, "GET", "/", {}, "", 6},
      {"lower-case version", "GET / http/1.0\r\n\r\n", kBad, reply::bad_request, "GET", "/", {}, "", 7},
      {"high byte in method", "G\xc3T / HTTP/1.0\r\n\r\n", kBad, reply::bad_request, "G", "", {}, "", 2},
      {"control byte in uri", "GET /a\x01 HTTP/1.0\r\n\r\n", kBad, reply::bad_request, "GET", "/a", {}, "", 7},
      {"byte after final CR", "GET / HTTP/1.0\r\n\rX", kBad, reply::bad_request, "GET", "/", {}, "", 18},
      {"first header folded", "GET / HTTP/1.0\r\n Host: x\r\n\r\n", kBad, reply::bad_request, "GET", "/", {}, "", 17},
      {"later header folded", "GET / HTTP/1.0\r\nA: 1\r\n \t2\r\n\r\n", kBad, reply::bad_request, "GET", "/",
       {{"A", "1"}}, "", 23},
      {"host folded", "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n :8000\r\n\r\n", kBad, reply::bad_request, "GET",
       "/", {{"Host", "127.0.0.1"}}, "", 34},
      {"header folded with a tab", "GET / HTTP/1.0\r\nA: 1\r\n\t2\r\n\r\n", kBad, reply::bad_request, "GET",
       "/", {{"A", "1"}}, "", 23},
      {"header without blank after colon", "GET / HTTP/1.0\r\nA:1\r\n\r\n", kBad, reply::bad_request,
       "GET", "/", {{"A", ""}}, "", 19},
      {"stops at the end of the request", "GET / HTTP/1.0\r\n\r\nGET /second HTTP/1.0\r\n\r\n", kComplete,
       kNone, "GET", "/", {}, "", 18},
      {"partial", "GET /index.html HTTP/1.0\r\nHost: x", kIncomplete, kNone, "GET", "/index.html",
       {{"Host", "x"}}, "", 0},
      {"post without length", "POST /x HTTP/1.0\r\n\r\n", kComplete, kNone, "POST", "/x", {}, "", 0},
      {"post length 0", "POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n", kComplete, kNone, "POST", "/x",
       {{"Content-Length", "0"}}, "", 0},
      {"post body with line breaks", "POST /x HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1\r\nbc", kComplete,
       kNone, "POST", "/x", {{"Content-Length", "7"}}, "a=1\r\nbc", 0},
      {"post body stops at its length", "POST /x HTTP/1.0\r\ncontent-length: 3\r\n\r\nabcdef", kComplete,
       kNone, "POST", "/x", {{"content-length", "3"}}, "abc", 42},
      {"post body short", "POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nab", kIncomplete, kNone, "POST",
       "/x", {{"Content-Length", "5"}}, "ab", 0},
      {"negative length", "POST /x HTTP/1.0\r\nContent-Length: -1\r\n\r\n", kBad, reply::bad_request,
       "POST", "/x", {{"Content-Length", "-1"}}, "", 0},
      {"length not a number", "POST /x HTTP/1.0\r\nContent-Length: 5x\r\n\r\n", kBad, reply::bad_request,
       "POST", "/x", {{"Content-Length", "5x"}}, "", 0},
      {"lengths disagree", "POST /x HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", kBad,
       reply::bad_request, "POST", "/x", {{"Content-Length", "1"}, {"Content-Length", "2"}}, "", 0},
      {"length out of range", "POST /x HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", kBad,
       reply::bad_request, "POST", "/x", {{"Content-Length", "99999999999"}}, "", 0},
      {"body too large", "POST /x HTTP/1.0\r\nContent-Length: 65537\r\n\r\n", kBad,
       reply::payload_too_large, "POST", "/x", {{"Content-Length", "65537"}}, "", 0},
      {"headers too large", "GET / HTTP/1.0\r\nX: " + kBigHeader + "\r\n\r\n", kBad,
       reply::header_fields_too_large, "GET", "/", {{"X", kBigHeader.substr(0, 32 * 1024 - 19)}}, "",
       32 * 1024 + 1},
  };
}

void Check(const ParseCase& c, const request& req, Outcome outcome, const request_parser& parser,
           const std::string& how) {
  SCOPED_TRACE(std::string(c.name) + " (" + how + ")");
  EXPECT_EQ(c.outcome, outcome);
  // The error code only has meaning after a failure.
  if (outcome == kBad) {
    EXPECT_EQ(c.error, parser.error());
  }
  EXPECT_EQ(c.method, req.method);
  EXPECT_EQ(c.uri, req.uri);
  // ASSERT stops here when the counts differ, so the loop below never indexes past either vector.
  ASSERT_EQ(c.headers.size(), req.headers.size());
  for (std::size_t i = 0; i < c.headers.size(); ++i) {
    EXPECT_EQ(c.headers[i].name, req.headers[i].name);
    EXPECT_EQ(c.headers[i].value, req.headers[i].value);
  }
  EXPECT_EQ(c.body, req.body);
}

TEST(RequestParser, TableWholeAndByteByByte) {
  for (const ParseCase& c : Cases()) {
    {
      request_parser parser;
      request req;
      std::size_t consumed = 0;
      const Outcome outcome =
          Feed(parser, req, c.input.data(), c.input.data() + c.input.size(), &consumed);
      Check(c, req, outcome, parser, "whole");
      // Zero means "not checked", which covers the cases whose whole input is consumed.
      if (c.consumed) {
        EXPECT_EQ(c.consumed, consumed) << c.name;
      }
    }
    {
      request_parser parser;
      request req;
      Outcome outcome = kIncomplete;
      std::size_t fed = 0;
      // Stops at the first byte that ends the request or fails it, so fed equals the whole-buffer
      // stop position.
      for (; fed < c.input.size() && outcome == kIncomplete; ++fed) {
        std::size_t consumed = 0;
        outcome = Feed(parser, req, c.input.data() + fed, c.input.data() + fed + 1, &consumed);
        // Each call is given exactly one byte and must take it, including the one that ends or
        // breaks the request.
        EXPECT_EQ(1u, consumed);
      }
      Check(c, req, outcome, parser, "byte by byte");
      if (c.consumed) {
        EXPECT_EQ(c.consumed, fed) << c.name;
      }
    }
  }
}

// Keys include the "=" and match only at the start of a field, after "&" or a line break. Values
// are %XX and "+" decoded, and a malformed escape or a missing field gives "".
TEST(RequestParser, GetItemDecodesFormFields) {
  struct {
    std::string key, text, value;
  } cases[] = {
      {"username=", "a=1&username=x%41y&b=2", "xAy"},
      {"username=", "username=%41bc", "Abc"},
      {"username=", "username=a%2Bb+c%20d%25", "a+b c d%"},
      {"password=", "username=u\r\npassword=p%26q", "p&q"},
      {"name=", "username=u&name=n", "n"},     // a field name ending in the key is another field
      {"name=", "username=u", ""},
      {"captcha=", "a=1", ""},
      {"captcha=", "captcha=", ""},
      {"captcha=", "captcha=%4", ""},  // short escape
      {"captcha=", "captcha=%zz", ""},
      {"", "a=1", ""},
  };
  request_parser parser;
  for (auto& c : cases) EXPECT_EQ(c.value, parser.GetItem(c.key, c.text)) << c.key << " in " << c.text;

  // GetEnd returns the index of the next "&" or CR from the start position, or the text's length
  // when there is neither: 3 and 7 here.
  std::string text = "abc&def\r\n";
  EXPECT_EQ(3, parser.GetEnd(text, 0));
  EXPECT_EQ(7, parser.GetEnd(text, 4));
  std::string plain = "abc";
  EXPECT_EQ(3, parser.GetEnd(plain, 1));
}

// Joins the scatter buffers into the exact bytes that would be written to the socket.
std::string Serialize(const reply& rep) {
  std::string out;
  for (const auto& b : rep.to_buffers()) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(Reply, StockRepliesAndSerialisation) {
  // The stock body is 89 bytes, which matches the Content-Length line, and the security headers
  // come with every stock reply.
  EXPECT_EQ("HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n"
            "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\n"
            "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>",
            Serialize(reply::stock_reply(reply::bad_request)));
  EXPECT_EQ("<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>",
            stock_replies::to_string(reply::not_found));
  EXPECT_EQ("", stock_replies::to_string(reply::ok));
  // An unknown status falls back to the 500 text.
  EXPECT_EQ(stock_replies::to_string(reply::internal_server_error),
            stock_replies::to_string(static_cast<reply::status_type>(299)));

  // A reply built by hand gets no Content-Length or security headers, only those it was given.
  reply rep;
  rep.status = static_cast<reply::status_type>(299);
  rep.headers = {{"A", "1"}, {"B", "2"}};
  rep.content = "body";
  // The unknown status 299 is written as 500 in the status line too.
  EXPECT_EQ("HTTP/1.0 500 Internal Server Error\r\nA: 1\r\nB: 2\r\n\r\nbody", Serialize(rep));
  rep.status = reply::moved_temporarily;
  rep.headers.clear();
  EXPECT_EQ("HTTP/1.0 302 Moved Temporarily\r\n\r\nbody", Serialize(rep));
}

TEST(MimeTypes, ExactExtensions) {
  EXPECT_EQ("text/javascript", mime_types::extension_to_type("js"));
  EXPECT_EQ("text/html", mime_types::extension_to_type("htm"));
  EXPECT_EQ("application/json", mime_types::extension_to_type("json"));
  // The lookup is case-sensitive, so "HTML" and an empty extension both fall back to text/plain.
  EXPECT_EQ("text/plain", mime_types::extension_to_type("HTML"));
  EXPECT_EQ("text/plain", mime_types::extension_to_type(""));
}

}  // namespace
}  // namespace server
}  // namespace http

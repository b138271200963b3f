/*
 * Checks the redaction helpers by exact expected output. Mask keeps only a byte count,
 * RedactHeaderLine and RedactHeaders mask credential header values, RedactFormFields masks named
 * fields in query strings, form bodies, line lists, multipart parts and JSON, and
 * RedactXmlElements masks the text of named elements. Each table row pairs an input with the exact
 * text the function must return. Every byte count in an expectation is the length of exactly the
 * span that was removed.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/Redact.h"

namespace {

TEST(Redact, MaskTellsOnlyTheLength) {
  // Only the length survives: the seven bytes of the input become the number 7, and an empty value
  // still gets the marker, with 0.
  EXPECT_EQ(base::Mask("hunter2"), "<redacted 7 bytes>");
  EXPECT_EQ(base::Mask(""), "<redacted 0 bytes>");
}

TEST(Redact, HeaderLines) {
  // For authorization headers the scheme word stays and the rest is masked, so "auth=DQAAAsecret"
  // counts 16 bytes. Cookie headers lose their whole value ("SID=abc; HSID=def" is 17). A trailing
  // "\r\n" or "\n" stays outside the count, header names match in any case, and lines that are not
  // a listed header pass through unchanged.
  const struct {
    const char* line;
    const char* redacted;
  } cases[] = {
      {"Authorization: GoogleLogin auth=DQAAAsecret", "Authorization: GoogleLogin <redacted 16 bytes>"},
      {"authorization: Bearer abc.def\r\n", "authorization: Bearer <redacted 7 bytes>\r\n"},
      {"Authorization: opaquetoken", "Authorization: <redacted 11 bytes>"},
      {"Proxy-Authorization: Basic dXNlcjpwdw==", "Proxy-Authorization: Basic <redacted 12 bytes>"},
      {"Cookie: SID=abc; HSID=def", "Cookie: <redacted 17 bytes>"},
      {"Set-Cookie: a=b; Path=/\n", "Set-Cookie: <redacted 11 bytes>\n"},
      {"X-CloudPrint-Token: t0k", "X-CloudPrint-Token: <redacted 3 bytes>"},
      {"X-Api-Key:k", "X-Api-Key:<redacted 1 bytes>"},
      {"X-CloudPrint-Proxy: Chrome", "X-CloudPrint-Proxy: Chrome"},
      {"Content-Type: text/plain", "Content-Type: text/plain"},
      {"GET /auth?x=1 HTTP/1.1", "GET /auth?x=1 HTTP/1.1"},
      {"no header here", "no header here"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::RedactHeaderLine(c.line), c.redacted) << c.line;

  // RedactHeaders goes line by line over a whole head: only the Authorization line changes, with
  // "auth=xy" masked as 7 bytes.
  EXPECT_EQ(base::RedactHeaders("Host: a\r\nAuthorization: GoogleLogin auth=xy\r\nAccept: */*\r\n"),
            "Host: a\r\nAuthorization: GoogleLogin <redacted 7 bytes>\r\nAccept: */*\r\n");
}

TEST(Redact, FormFieldsInEveryShape) {
  // Field names match in any case but only as whole names: "Passwd" matches "passwd", while
  // "myPasswd" stays visible. A value runs to the next "&" or newline. In a multipart body it is
  // the part's content after the blank line ("secret value", 12 bytes). In JSON it is the quoted
  // string with its escape bytes counted as they stand (a, backslash, quote, b: 4 bytes).
  const struct {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"Email=a%40b.c&Passwd=s3cret&service=cloudprint",
       "Email=a%40b.c&Passwd=<redacted 6 bytes>&service=cloudprint"},
      {"https://h/p?passwd=x&auth=yy", "https://h/p?passwd=<redacted 1 bytes>&auth=<redacted 2 bytes>"},
      {"SID=1\nLSID=2\nAuth=DQAtoken\n", "SID=1\nLSID=2\nAuth=<redacted 8 bytes>\n"},
      {"myPasswd=visible", "myPasswd=visible"},
      {"--b\r\nContent-Disposition: form-data; name=\"Passwd\"\r\n\r\nsecret value\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"printer\"\r\n\r\nkept\r\n--b--\r\n",
       "--b\r\nContent-Disposition: form-data; name=\"Passwd\"\r\n\r\n<redacted 12 bytes>\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"printer\"\r\n\r\nkept\r\n--b--\r\n"},
      {"{\"xmpp_token\": \"a\\\"b\", \"name\": \"kept\"}",
       "{\"xmpp_token\": \"<redacted 4 bytes>\", \"name\": \"kept\"}"},
      {"no secrets", "no secrets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::RedactFormFields(c.text, {"passwd", "auth", "xmpp_token"}), c.redacted) << c.text;
  }
}

TEST(Redact, XmlElementText) {
  EXPECT_EQ(base::RedactXmlElements(
                "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='X-GOOGLE-TOKEN'>AGFiYwBk"
                "</auth><presence/>",
                {"auth"}),
            "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='X-GOOGLE-TOKEN'>"
            "<redacted 8 bytes></auth><presence/>");
  // The name matches after a namespace prefix but not as the start of a longer name (authx), and a
  // self-closing element has no text to mask.
  EXPECT_EQ(base::RedactXmlElements("<a:auth>x</a:auth><authx>k</authx><auth/>", {"auth"}),
            "<a:auth><redacted 1 bytes></a:auth><authx>k</authx><auth/>");
}

}  // namespace

#ifndef SKYRELAY_BASE_REDACT_H
#define SKYRELAY_BASE_REDACT_H

#include <initializer_list>
#include <string>

namespace base {

// Masking of secrets (tokens, passwords, keys, cookies) before text reaches a log, standard output
// or an error page. Everything that logs headers, form bodies, XMPP text or tokens goes through here.

// A fixed placeholder that tells only the secret's length: "<redacted 12 bytes>".
std::string Mask(const std::string& secret);

// One header line "Name: value" (a trailing CR/LF is kept). The value is masked when the name is
// Authorization, Proxy-Authorization, Cookie or Set-Cookie, or contains "token", "auth", "secret",
// "password", "passwd", "session" or "key" (any case, e.g. X-Goog-Token). For the two
// Authorization headers the scheme word stays readable ("Authorization: GoogleLogin <redacted ...>").
// Other lines come back unchanged.
std::string RedactHeaderLine(const std::string& line);

// RedactHeaderLine for every line of a header block (such as a libcurl debug dump).
std::string RedactHeaders(const std::string& block);

// Masks the values of the named fields (names compared in any case) wherever they occur:
//  - key=value pairs in urlencoded text or line-based answers ("a=1&Passwd=x", "Auth=...\n"),
//  - multipart parts whose Content-Disposition has name="key" (the part's body is masked),
//  - JSON members "key": "value".
std::string RedactFormFields(const std::string& text, std::initializer_list<const char*> keys);

// Masks the text content of the named XML elements, e.g. {"auth"} for the SASL auth body:
// <auth mechanism="X-GOOGLE-TOKEN">secret</auth> -> <auth mechanism="X-GOOGLE-TOKEN"><redacted ...></auth>
std::string RedactXmlElements(const std::string& xml, std::initializer_list<const char*> elements);

}  // namespace base

#endif  // SKYRELAY_BASE_REDACT_H

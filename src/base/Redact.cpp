/*
 * Replaces secret values in log text with a placeholder that keeps only their length. Header lines
 * are masked by name and XML by element name. Form text is masked by key in three passes:
 * key=value pairs, then multipart parts, then JSON string members. Each pass copies text up to a
 * secret, appends the mask and resumes after the secret, so the rest is left as it was.
 */
#include "base/Redact.h"

#include <cstring>

#include "base/StringUtility.h"

namespace base {

namespace {

bool Contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

// Substring match on the lowercased name, so "X-Api-Key" and "Set-Cookie" both count as secret.
bool IsSecretHeader(const std::string& lower_name) {
  static const char* const kWords[] = {"token", "auth", "secret", "password", "passwd",
                                       "session", "key", "cookie"};
  for (const char* word : kWords) {
    if (Contains(lower_name, word)) return true;
  }
  return false;
}

// Exact, case-insensitive comparison of text[begin, end) with each key; null keys are skipped.
bool KeyMatches(const std::string& text, std::size_t begin, std::size_t end,
                std::initializer_list<const char*> keys) {
  const std::string name = text.substr(begin, end - begin);
  for (const char* key : keys) {
    if (key != nullptr && StringUtility::EqualIgnoreCase(name, key)) return true;
  }
  return false;
}

// The first index from pos, below end, that holds no space or tab (end when there is none).
std::size_t SkipBlanks(const std::string& text, std::size_t pos, std::size_t end) {
  while (pos < end && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos;
}

bool IsKeyBoundary(char c) {
  return c == '&' || c == '?' || c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == ';';
}

// key=value pairs: the key starts the text or follows a separator, the value runs to '&' or a line end.
std::string MaskPairs(const std::string& text, std::initializer_list<const char*> keys) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eq = text.find('=', pos);
    if (eq == std::string::npos) break;
    std::size_t key_begin = eq;
    while (key_begin > pos && !IsKeyBoundary(text[key_begin - 1])) --key_begin;
    const bool at_boundary = key_begin == 0 || IsKeyBoundary(text[key_begin - 1]);
    // The value stops only at '&', CR or LF, so spaces and ';' stay inside it.
    const std::size_t value_end = text.find_first_of("&\r\n", eq + 1);
    const std::size_t end = value_end == std::string::npos ? text.size() : value_end;
    // key_begin < eq refuses an empty key. "user=bob&password=abc" becomes
    // "user=bob&password=<redacted 3 bytes>", and the '&' that ends a value is copied on the next
    // round.
    if (at_boundary && key_begin < eq && KeyMatches(text, key_begin, eq, keys)) {
      out.append(text, pos, eq + 1 - pos);
      out += Mask(text.substr(eq + 1, end - eq - 1));
      pos = end;
    } else {
      out.append(text, pos, eq + 1 - pos);
      pos = eq + 1;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Multipart parts: after a header with name="key" and the blank line, the body up to the line end
// that precedes the next boundary ("\r\n--" or "\n--").
std::string MaskMultipart(const std::string& text, std::initializer_list<const char*> keys) {
  std::string out;
  std::size_t pos = 0;
  static const char kName[] = "name=\"";
  while (true) {
    const std::size_t found = text.find(kName, pos);
    if (found == std::string::npos) break;
    const std::size_t name_begin = found + sizeof(kName) - 1;
    const std::size_t name_end = text.find('"', name_begin);
    if (name_end == std::string::npos) break;
    // Only a name=" preceded by a space or ';' counts, so filename="x" is not taken for a field
    // named x.
    const bool disposition = found > 0 && (text[found - 1] == ' ' || text[found - 1] == ';');
    std::size_t body = std::string::npos;
    std::size_t body_end = std::string::npos;
    if (disposition && KeyMatches(text, name_begin, name_end, keys)) {
      const std::size_t crlf = text.find("\r\n\r\n", name_end);
      const std::size_t lf = text.find("\n\n", name_end);
      // The body starts after whichever blank line, CRLF or LF, comes first after the name.
      if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) body = crlf + 4;
      else if (lf != std::string::npos) body = lf + 2;
      if (body != std::string::npos) {
        const std::size_t next = text.find("\n--", body);
        body_end = next == std::string::npos ? text.size() : next;
        // The CR of a CRLF before the next boundary stays outside the mask.
        if (body_end > body && text[body_end - 1] == '\r') --body_end;
      }
    }
    // Not a secret field, or no blank line follows: copy up to the closing quote and search on
    // from there.
    if (body == std::string::npos) {
      out.append(text, pos, name_end - pos);
      pos = name_end;
      continue;
    }
    out.append(text, pos, body - pos);
    out += Mask(text.substr(body, body_end - body));
    pos = body_end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The index of the quote that closes the JSON string opened at open (escapes skipped), or npos.
std::size_t StringEnd(const std::string& text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    // A backslash skips the following character, so an escaped quote never closes the string.
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i;
  }
  return std::string::npos;
}

// JSON members "key": "value".
std::string MaskJson(const std::string& text, std::initializer_list<const char*> keys) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('"', pos);
    if (open == std::string::npos) break;
    const std::size_t close = StringEnd(text, open);
    if (close == std::string::npos) break;
    const std::size_t colon = SkipBlanks(text, close + 1, text.size());
    const std::size_t value = SkipBlanks(text, colon + 1, text.size());
    // Only a string value is masked; a key followed by a number, object or array is left alone.
    if (colon < text.size() && text[colon] == ':' && value < text.size() && text[value] == '"' &&
        KeyMatches(text, open + 1, close, keys)) {
      std::size_t end = StringEnd(text, value);
      // An unterminated value is masked to the end of the text.
      if (end == std::string::npos) end = text.size();
      out.append(text, pos, value + 1 - pos);
      out += Mask(text.substr(value + 1, end - value - 1));
      pos = end;
      // Copies the value's closing quote, so the next search does not take it for an opening one.
      if (pos < text.size()) out += text[pos++];
      continue;
    }
    // A string that is not a matching key is copied whole, so quotes escaped inside it are never
    // searched.
    out.append(text, pos, close + 1 - pos);
    pos = close + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string Mask(const std::string& secret) {
  return "<redacted " + std::to_string(secret.size()) + " bytes>";
}

std::string RedactHeaderLine(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return line;
  std::string name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string::npos) return line;  // not a header line
  name = StringUtility::ToLower(name);
  if (!IsSecretHeader(name)) return line;

  std::size_t end = line.size();
  while (end > colon + 1 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  std::size_t value = SkipBlanks(line, colon + 1, end);
  // The scheme of an Authorization value ("GoogleLogin", "Basic", "Bearer") says nothing secret.
  if (name == "authorization" || name == "proxy-authorization") {
    // The first word is kept as a scheme only when a space follows it and no '=' comes before that
    // space. "Bearer abc" keeps "Bearer " and masks 3 bytes, while "a=b c" is masked whole.
    const std::size_t space = line.find(' ', value);
    if (space != std::string::npos && space < end && line.find('=', value) > space) {
      value = space + 1;
    }
  }
  // The trailing CR/LF cut off above is appended unmasked.
  return line.substr(0, value) + Mask(line.substr(value, end - value)) + line.substr(end);
}

std::string RedactHeaders(const std::string& block) {
  std::string out;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    // Each line is passed with its '\n'; a last line without one runs to the end of the block.
    end = end == std::string::npos ? block.size() : end + 1;
    out += RedactHeaderLine(block.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string RedactFormFields(const std::string& text, std::initializer_list<const char*> keys) {
  return MaskJson(MaskMultipart(MaskPairs(text, keys), keys), keys);
}

std::string RedactXmlElements(const std::string& xml, std::initializer_list<const char*> elements) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = xml.find('<', pos);
    if (open == std::string::npos) break;
    std::size_t name_begin = open + 1;
    // The name ends at a blank, '/' or '>'. For a closing tag such as "</a>" it is empty and
    // matches no non-empty element name.
    std::size_t name_end = xml.find_first_of(" \t\r\n/>", name_begin);
    if (name_end == std::string::npos) break;
    const std::size_t tag_end = xml.find('>', name_end);
    if (tag_end == std::string::npos) break;
    // A prefix ("sasl:auth") is matched by its local name.
    const std::size_t prefix = xml.find(':', name_begin);
    if (prefix != std::string::npos && prefix < name_end) name_begin = prefix + 1;
    // A self-closing tag has no body. Otherwise the body runs to the next "</" of any element, so
    // nested children are masked together with it: "<auth>abc</auth>" becomes "<auth><redacted 3
    // bytes></auth>".
    if (xml[tag_end - 1] != '/' && KeyMatches(xml, name_begin, name_end, elements)) {
      const std::size_t close = xml.find("</", tag_end + 1);
      const std::size_t body_end = close == std::string::npos ? xml.size() : close;
      out.append(xml, pos, tag_end + 1 - pos);
      if (body_end > tag_end + 1) out += Mask(xml.substr(tag_end + 1, body_end - tag_end - 1));
      pos = body_end;
      continue;
    }
    out.append(xml, pos, tag_end + 1 - pos);
    pos = tag_end + 1;
  }
  out.append(xml, pos, std::string::npos);
  return out;
}

}  // namespace base

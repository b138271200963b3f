#include "talk/xmpp/Jid.h"

#include <cctype>

#include "base/StringUtility.h"

namespace talk_service {

namespace {

// Each of node, domain and resource may hold at most 1023 bytes.
const std::size_t kMaxPart = 1023;

bool ValidNode(const std::string& node) {
  if (node.size() > kMaxPart) return false;
  for (unsigned char c : node) {
    // Node bytes must be printable and not a space, and the characters listed next are refused
    // too; an empty node is accepted and means a domain-only id.
    if (c <= 0x20 || c == 0x7f) return false;
    if (std::string("\"&'/:<>@").find(static_cast<char>(c)) != std::string::npos) return false;
  }
  return true;
}

bool ValidDomain(const std::string& domain) {
  if (domain.empty() || domain.size() > kMaxPart) return false;
  // A bracketed domain may hold only hex digits, ':' and '.', and "[]" alone is refused by the
  // size check.
  if (domain.front() == '[' && domain.back() == ']') {  // IPv6 literal
    for (std::size_t i = 1; i + 1 < domain.size(); ++i) {
      char c = domain[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return domain.size() > 2;
  }
  if (domain.front() == '.' || domain.back() == '.') return false;
  for (unsigned char c : domain) {
    // Bytes of 0x80 and above pass unchecked; ASCII bytes must be letters, digits, '-', '.' or
    // '_'.
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c < 0x80) return false;
  }
  // Together with the check on the ends, this refuses empty labels such as ".a", "a." and "a..b".
  return domain.find("..") == std::string::npos;
}

bool ValidResource(const std::string& resource) {
  if (resource.size() > kMaxPart) return false;
  for (unsigned char c : resource) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Jid::Jid(const std::string& text) {
  std::string rest = text;
  std::string resource;
  // Only the first '/' splits, so "a@b/c/d@e" has resource "c/d@e", and an '@' after the slash is
  // never taken as the node separator.
  std::size_t slash = rest.find('/');
  bool has_resource = slash != std::string::npos;
  if (has_resource) {
    resource = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    // A trailing '/' or a leading '@' gives an empty part and leaves the Jid invalid.
    if (resource.empty()) return;
  }
  std::string node;
  std::size_t at = rest.find('@');
  if (at != std::string::npos) {
    node = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (node.empty()) return;
  }
  Parse(node, rest, resource);
}

Jid::Jid(const std::string& node, const std::string& domain, const std::string& resource) {
  Parse(node, domain, resource);
}

void Jid::Parse(const std::string& node, const std::string& domain, const std::string& resource) {
  if (!ValidNode(node) || !ValidDomain(domain) || !ValidResource(resource)) return;
  m_node = base::StringUtility::ToLower(node);
  m_domain = base::StringUtility::ToLower(domain);
  m_resource = resource;
  m_valid = true;
}

std::string Jid::BareStr() const {
  if (!m_valid) return std::string();
  return m_node.empty() ? m_domain : m_node + "@" + m_domain;
}

std::string Jid::Str() const {
  std::string bare = BareStr();
  return m_resource.empty() || bare.empty() ? bare : bare + "/" + m_resource;
}

}  // namespace talk_service

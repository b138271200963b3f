#ifndef SKYRELAY_TALK_XMPP_JID_H
#define SKYRELAY_TALK_XMPP_JID_H

#include <string>

namespace talk_service {

// A jabber id, node@domain/resource. Node and domain are lower-cased; a text that is no jabber id
// gives an invalid Jid.
class Jid {
 public:
  Jid() = default;
  explicit Jid(const std::string& text);
  Jid(const std::string& node, const std::string& domain, const std::string& resource);

  bool IsValid() const { return m_valid; }
  const std::string& node() const { return m_node; }
  const std::string& domain() const { return m_domain; }
  const std::string& resource() const { return m_resource; }
  // node@domain (or domain alone), without the resource.
  std::string BareStr() const;
  std::string Str() const;

 private:
  void Parse(const std::string& node, const std::string& domain, const std::string& resource);

  bool m_valid = false;
  std::string m_node;
  std::string m_domain;
  std::string m_resource;
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_XMPP_JID_H

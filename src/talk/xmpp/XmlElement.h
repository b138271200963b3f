#ifndef SKYRELAY_TALK_XMPP_XMLELEMENT_H
#define SKYRELAY_TALK_XMPP_XMLELEMENT_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talk_service {

// The namespace of the "xml:" prefix, which is never declared: "http://www.w3.org/XML/1998/namespace".
extern const char kNsXml[];

// A namespace-qualified name; an empty namespace means "no namespace".
struct QName {
  std::string ns;
  std::string local;

  QName() = default;
  QName(std::string ns_, std::string local_) : ns(std::move(ns_)), local(std::move(local_)) {}
  bool operator==(const QName& o) const { return ns == o.ns && local == o.local; }
  bool operator!=(const QName& o) const { return !(*this == o); }
};

// One XML element: a qualified name, attributes in the order they were set, and children that are
// elements or text runs, in document order.
class XmlElement {
 public:
  explicit XmlElement(QName name);
  ~XmlElement();
  XmlElement(const XmlElement& other);
  XmlElement& operator=(const XmlElement& other);
  XmlElement(XmlElement&&) = default;
  XmlElement& operator=(XmlElement&&) = default;

  const QName& Name() const { return m_name; }

  // nullptr when the attribute is absent.
  const std::string* Attr(const QName& name) const;
  std::string AttrOr(const QName& name, const std::string& fallback = std::string()) const;
  bool HasAttr(const QName& name) const { return Attr(name) != nullptr; }
  // Replaces the value in place when the attribute exists, else appends it.
  void SetAttr(const QName& name, const std::string& value);
  const std::vector<std::pair<QName, std::string>>& Attrs() const { return m_attrs; }

  // Appends a child element and returns it (owned by this element).
  XmlElement* AddElement(std::unique_ptr<XmlElement> child);
  XmlElement* AddElement(const QName& name);
  // Appends text; adjacent text runs are merged.
  void AddText(const std::string& text);

  // The concatenated text children of this element (not of its descendants).
  std::string BodyText() const;
  // The first child element with this name, or nullptr.
  const XmlElement* FirstNamed(const QName& name) const;
  // Every child element in document order.
  std::vector<const XmlElement*> Elements() const;

  bool Empty() const { return m_children.empty(); }
  // Calls f(element, nullptr-or-text) for each child in document order: f(child, "") for an element,
  // f(nullptr, text) for a text run.
  template <typename F>
  void ForEachChild(F&& f) const {
    for (const Child& c : m_children) f(c.element.get(), c.text);
  }

  // Prints the element with every namespace it uses declared on it.
  std::string Str() const;

 private:
  struct Child {
    std::unique_ptr<XmlElement> element;  // set for element children
    std::string text;                     // used when element is null
  };

  QName m_name;
  std::vector<std::pair<QName, std::string>> m_attrs;
  std::vector<Child> m_children;
};

// Escapes text for element content (quote = false) or for a double-quoted attribute (quote = true).
std::string XmlEscape(const std::string& text, bool quote);

}  // namespace talk_service

#endif  // SKYRELAY_TALK_XMPP_XMLELEMENT_H

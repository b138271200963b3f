/*
 * Holds an XML element tree built in memory and prints it as text. Elements own their children
 * through unique_ptr, so copying walks the tree recursively while destruction empties it with an
 * explicit work list. Printing goes through PrintElement, which hands each child a copy of a Scope
 * holding the default namespace and the prefixes declared so far, so a declaration reaches only
 * the subtree under the element that made it.
 */
#include "talk/xmpp/XmlElement.h"

namespace talk_service {

// Attributes in this namespace print with the fixed "xml:" prefix and are never declared.
const char kNsXml[] = "http://www.w3.org/XML/1998/namespace";

namespace {

// Namespace bindings in force while printing: the default namespace and the declared prefixes.
struct Scope {
  std::string default_ns;
  std::vector<std::pair<std::string, std::string>> prefixes;  // prefix, namespace

  // Searches from the newest binding, so a prefix declared nearer the element wins.
  const std::string* PrefixOf(const std::string& ns) const {
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
      if (it->second == ns) return &it->first;
    }
    return nullptr;
  }
  bool PrefixTaken(const std::string& prefix) const {
    for (const auto& p : prefixes) {
      if (p.first == prefix) return true;
    }
    return false;
  }
};

}  // namespace

// '&', '<' and '>' are always escaped; quotes only when quote is set, since element text may hold
// them as they are.
std::string XmlEscape(const std::string& text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quote) out += "&quot;"; else out += c;
        break;
      case '\'':
        if (quote) out += "&apos;"; else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

XmlElement::XmlElement(QName name) : m_name(std::move(name)) {}

XmlElement::~XmlElement() {
  // Descendants are taken off one by one and freed once childless, so a deep tree never costs a
  // stack frame per level.
  std::vector<std::unique_ptr<XmlElement>> pending;
  for (Child& c : m_children) {
    if (c.element) pending.push_back(std::move(c.element));
  }
  while (!pending.empty()) {
    std::unique_ptr<XmlElement> element = std::move(pending.back());
    pending.pop_back();
    for (Child& c : element->m_children) {
      if (c.element) pending.push_back(std::move(c.element));
    }
  }
}

XmlElement::XmlElement(const XmlElement& other) : m_name(other.m_name), m_attrs(other.m_attrs) {
  for (const Child& c : other.m_children) {
    Child copy;
    // Each child element is copied whole, one call per level of nesting.
    if (c.element) copy.element = std::make_unique<XmlElement>(*c.element);
    copy.text = c.text;
    m_children.push_back(std::move(copy));
  }
}

XmlElement& XmlElement::operator=(const XmlElement& other) {
  if (this != &other) {
    // Copying into a local first and then moving it in leaves this element unchanged if the copy
    // throws.
    XmlElement copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const std::string* XmlElement::Attr(const QName& name) const {
  for (const auto& a : m_attrs) {
    if (a.first == name) return &a.second;
  }
  return nullptr;
}

std::string XmlElement::AttrOr(const QName& name, const std::string& fallback) const {
  const std::string* v = Attr(name);
  return v ? *v : fallback;
}

void XmlElement::SetAttr(const QName& name, const std::string& value) {
  // Names stay unique: an existing attribute keeps its place in the order and only takes the new
  // value.
  for (auto& a : m_attrs) {
    if (a.first == name) {
      a.second = value;
      return;
    }
  }
  m_attrs.emplace_back(name, value);
}

XmlElement* XmlElement::AddElement(std::unique_ptr<XmlElement> child) {
  Child c;
  c.element = std::move(child);
  // The pointer is taken before the move; it stays valid when m_children grows, since only the
  // owning pointer moves, not the element.
  XmlElement* raw = c.element.get();
  m_children.push_back(std::move(c));
  return raw;
}

XmlElement* XmlElement::AddElement(const QName& name) {
  return AddElement(std::make_unique<XmlElement>(name));
}

void XmlElement::AddText(const std::string& text) {
  if (text.empty()) return;
  // Text after text extends the last run, so AddText("a") then AddText("b") gives one run "ab"; an
  // element in between starts a new run. Empty text is dropped and never becomes a child.
  if (!m_children.empty() && !m_children.back().element) {
    m_children.back().text += text;
    return;
  }
  Child c;
  c.text = text;
  m_children.push_back(std::move(c));
}

std::string XmlElement::BodyText() const {
  std::string out;
  for (const Child& c : m_children) {
    if (!c.element) out += c.text;
  }
  return out;
}

const XmlElement* XmlElement::FirstNamed(const QName& name) const {
  for (const Child& c : m_children) {
    if (c.element && c.element->m_name == name) return c.element.get();
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::Elements() const {
  std::vector<const XmlElement*> out;
  for (const Child& c : m_children) {
    if (c.element) out.push_back(c.element.get());
  }
  return out;
}

namespace {

// Elements are always printed unprefixed: an element outside the namespace in force declares its
// own namespace as the default. Namespaced attributes get a prefix, declared where first needed.
void PrintElement(const XmlElement& e, const Scope& outer, std::string& out) {
  // Each element works on its own copy of the scope, so declarations made here never reach its
  // siblings.
  Scope scope = outer;
  std::string decls;
  // Under a default of "urn:a", a child in "urn:a" declares nothing, while a child with no
  // namespace prints xmlns="" to clear the default.
  if (e.Name().ns != scope.default_ns) {
    scope.default_ns = e.Name().ns;
    decls += " xmlns=\"" + XmlEscape(e.Name().ns, true) + "\"";
  }
  std::string attrs;
  for (const auto& a : e.Attrs()) {
    std::string name;
    if (a.first.ns.empty()) {
      name = a.first.local;
    } else if (a.first.ns == kNsXml) {
      name = "xml:" + a.first.local;
    } else {
      // A prefix bound by this element or an ancestor is reused without a new declaration.
      const std::string* prefix = scope.PrefixOf(a.first.ns);
      std::string chosen;
      if (prefix) {
        chosen = *prefix;
      } else {
        // Otherwise the lowest "nsN" not bound anywhere in scope is picked: with ns0 taken by an
        // ancestor, a new namespace gets ns1.
        for (int n = 0;; ++n) {
          chosen = "ns" + std::to_string(n);
          if (!scope.PrefixTaken(chosen)) break;
        }
        scope.prefixes.emplace_back(chosen, a.first.ns);
        decls += " xmlns:" + chosen + "=\"" + XmlEscape(a.first.ns, true) + "\"";
      }
      name = chosen + ":" + a.first.local;
    }
    attrs += " " + name + "=\"" + XmlEscape(a.second, true) + "\"";
  }
  out += "<" + e.Name().local + decls + attrs;
  // An element with no children, neither text nor element, prints self-closed.
  if (e.Empty()) {
    out += "/>";
    return;
  }
  out += ">";
  e.ForEachChild([&](const XmlElement* child, const std::string& text) {
    if (child) PrintElement(*child, scope, out);
    else out += XmlEscape(text, false);
  });
  out += "</" + e.Name().local + ">";
}

}  // namespace

std::string XmlElement::Str() const {
  std::string out;
  // The root scope has an empty default namespace, so the root declares its own namespace unless
  // it has none.
  Scope root;
  PrintElement(*this, root, out);
  return out;
}

}  // namespace talk_service

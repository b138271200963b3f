#ifndef SKYRELAY_TALK_XMPP_XMLSTREAMPARSER_H
#define SKYRELAY_TALK_XMPP_XMLSTREAMPARSER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "talk/xmpp/XmlElement.h"

struct XML_ParserStruct;

namespace talk_service {

// Parses one XMPP stream incrementally with expat (namespace-aware): the stream's opening element,
// then every complete top-level child (a stanza) as an element tree, then the stream's end.
// Bytes may arrive in any chunking, down to one byte at a time; each byte is given to expat once.
// DOCTYPE declarations are refused, a stanza may not grow beyond a fixed size (an unfinished token,
// such as an endless comment or attribute value, counts towards it) nor nest beyond a fixed depth.
class XmlStreamParser {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // The stream's opening element, attributes only.
    virtual void OnStreamStart(const XmlElement& header) = 0;
    virtual void OnStanza(std::unique_ptr<XmlElement> stanza) = 0;
    virtual void OnStreamEnd() = 0;
    virtual void OnXmlError(const std::string& message) = 0;
  };

  static constexpr std::size_t kMaxStanzaBytes = 1 << 20;
  // Levels of nesting, the stream's own element being level 1. Real stanzas use fewer than ten; the
  // bound keeps everything that walks a tree (printing, copying) far from the stack's limit.
  static constexpr int kMaxDepth = 256;

  explicit XmlStreamParser(Handler* handler);
  ~XmlStreamParser();
  XmlStreamParser(const XmlStreamParser&) = delete;
  XmlStreamParser& operator=(const XmlStreamParser&) = delete;

  // Parses the bytes. Returns false once the input was malformed (reported once through
  // OnXmlError); every later call then returns false without parsing.
  bool Feed(const char* data, std::size_t length);

  // Starts a new stream (after STARTTLS or SASL success). May be called from inside a handler
  // call: bytes of the current chunk after the element being handled go to the new stream.
  void Reset();

 private:
  static void OnStart(void* self, const char* name, const char** attrs);
  static void OnEnd(void* self, const char* name);
  static void OnText(void* self, const char* text, int length);
  static void OnDoctype(void* self, const char*, const char*, const char*, int);
  static void OnComment(void* self, const char*);
  static void OnProcessingInstruction(void* self, const char*, const char*);

  // Notes that expat has reported everything up to the end of the current event.
  void MarkProgress();

  void Create();
  void Fail(const std::string& message);
  static QName SplitName(const char* name);

  Handler* m_handler;
  XML_ParserStruct* m_parser = nullptr;
  int m_depth = 0;
  std::vector<XmlElement*> m_open;        // the stanza's open elements, outermost first
  std::unique_ptr<XmlElement> m_stanza;   // the stanza being built
  std::size_t m_stanza_bytes = 0;
  bool m_failed = false;
  bool m_reset_requested = false;
  bool m_in_feed = false;
  std::uint64_t m_fed_before_chunk = 0;  // bytes given to the current expat parser before this chunk
  std::uint64_t m_reset_at = 0;           // stream offset just past the element that asked for Reset
  std::uint64_t m_reported = 0;           // stream offset just past the last event expat reported
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_XMPP_XMLSTREAMPARSER_H

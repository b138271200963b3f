/*
 * Turns a byte stream into XMPP stream events by driving expat with callbacks. Feed hands each
 * chunk to XML_Parse. The static callbacks track depth, treat depth 1 as the stream element, build
 * each depth-2 element and its descendants into m_stanza through the m_open stack, and hand it
 * over when it closes. Byte offsets let Feed bound unfinished tokens and resume after a Reset
 * requested from inside a callback, and Fail stops parsing and reports only the first error.
 */
#include "talk/xmpp/XmlStreamParser.h"

#include <cstring>

#include <expat.h>

namespace talk_service {

namespace {
// expat joins namespace and local name with this separator; a space cannot occur in either.
const char kSeparator = ' ';
}

XmlStreamParser::XmlStreamParser(Handler* handler) : m_handler(handler) { Create(); }

XmlStreamParser::~XmlStreamParser() {
  if (m_parser) XML_ParserFree(m_parser);
}

void XmlStreamParser::Create() {
  // Starts a fresh expat parser and clears the per-stream state, but leaves m_failed as it is.
  if (m_parser) XML_ParserFree(m_parser);
  m_parser = XML_ParserCreateNS("UTF-8", kSeparator);
  XML_SetUserData(m_parser, this);
  XML_SetElementHandler(m_parser, &XmlStreamParser::OnStart, &XmlStreamParser::OnEnd);
  XML_SetCharacterDataHandler(m_parser, &XmlStreamParser::OnText);
  XML_SetStartDoctypeDeclHandler(m_parser, &XmlStreamParser::OnDoctype);
  XML_SetCommentHandler(m_parser, &XmlStreamParser::OnComment);
  XML_SetProcessingInstructionHandler(m_parser, &XmlStreamParser::OnProcessingInstruction);
  m_depth = 0;
  m_open.clear();
  m_stanza.reset();
  m_stanza_bytes = 0;
  m_fed_before_chunk = 0;
  m_reported = 0;
}

void XmlStreamParser::Reset() {
  if (m_in_feed) {
    // Finish the current callback first; Feed restarts with the rest of the chunk.
    m_reset_requested = true;
    // The offset just past the current event, counted in bytes fed to this expat parser; the
    // non-resumable stop makes XML_Parse return early.
    m_reset_at = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(m_parser)) +
                 static_cast<std::uint64_t>(XML_GetCurrentByteCount(m_parser));
    XML_StopParser(m_parser, XML_FALSE);
    return;
  }
  m_failed = false;
  Create();
}

bool XmlStreamParser::Feed(const char* data, std::size_t length) {
  while (!m_failed) {
    m_in_feed = true;
    m_reset_requested = false;
    XML_Status status = XML_Parse(m_parser, data, static_cast<int>(length), XML_FALSE);
    m_in_feed = false;
    // The reset check comes before the status check because the stop in Reset also makes XML_Parse
    // report an error.
    if (m_reset_requested) {
      // Bytes up to the end of the element just handled belonged to the old stream.
      std::uint64_t consumed = m_reset_at - m_fed_before_chunk;
      // With 400 bytes fed before a 100-byte chunk and the element ending at offset 460, consumed
      // is 60 and the last 40 bytes go to the new parser; the cap keeps data inside the chunk.
      if (consumed > length) consumed = length;
      data += consumed;
      length -= consumed;
      Create();
      if (length == 0) return true;
      continue;
    }
    if (status == XML_STATUS_ERROR) {
      // An error caused by Fail's own stop was already reported, so only expat's own errors are
      // passed on here.
      if (!m_failed) Fail(XML_ErrorString(XML_GetErrorCode(m_parser)));
      return false;
    }
    // Offsets advance only for chunks expat fully accepted.
    m_fed_before_chunk += length;
    // Bytes expat holds without having reported them are an unfinished token: expat scans it again
    // with every chunk, so it is bounded like the stanza it belongs to.
    if (!m_failed && m_fed_before_chunk > m_reported &&
        m_stanza_bytes + (m_fed_before_chunk - m_reported) > kMaxStanzaBytes) {
      // With a 1,000,000-byte stanza open and an unclosed comment of 50,000 bytes, the sum passes
      // the 1,048,576-byte limit and parsing fails.
      Fail("stanza too large");
    }
    return !m_failed;
  }
  return false;
}

void XmlStreamParser::Fail(const std::string& message) {
  if (m_failed) return;
  m_failed = true;
  // Stopping inside a callback keeps expat from delivering further events from the chunk.
  if (m_in_feed) XML_StopParser(m_parser, XML_FALSE);
  m_handler->OnXmlError(message);
}

void XmlStreamParser::MarkProgress() {
  const XML_Index index = XML_GetCurrentByteIndex(m_parser);
  // A negative index, when expat has no current event, leaves the mark where it is.
  if (index < 0) return;
  const std::uint64_t end =
      static_cast<std::uint64_t>(index) + static_cast<std::uint64_t>(XML_GetCurrentByteCount(m_parser));
  if (end > m_reported) m_reported = end;
}

QName XmlStreamParser::SplitName(const char* name) {
  const char* sep = std::strchr(name, kSeparator);
  // Names without a namespace come without a separator and get the empty namespace.
  if (!sep) return QName("", name);
  return QName(std::string(name, sep), std::string(sep + 1));
}

void XmlStreamParser::OnStart(void* self_ptr, const char* name, const char** attrs) {
  auto* self = static_cast<XmlStreamParser*>(self_ptr);
  if (self->m_failed || self->m_reset_requested) return;
  self->MarkProgress();
  // The depth limit is checked before anything is built, so no element beyond level 256 is
  // created.
  if (self->m_depth >= kMaxDepth) {
    self->Fail("elements nested too deeply");
    return;
  }
  auto element = std::make_unique<XmlElement>(SplitName(name));
  std::size_t bytes = std::strlen(name);
  // Attribute names and values count toward the stanza size; markup and the stream element's own
  // bytes do not.
  for (int i = 0; attrs[i]; i += 2) {
    element->SetAttr(SplitName(attrs[i]), attrs[i + 1]);
    bytes += std::strlen(attrs[i]) + std::strlen(attrs[i + 1]);
  }
  ++self->m_depth;
  if (self->m_depth == 1) {
    self->m_handler->OnStreamStart(*element);
    return;
  }
  self->m_stanza_bytes += bytes;
  if (self->m_stanza_bytes > kMaxStanzaBytes) {
    self->Fail("stanza too large");
    return;
  }
  if (self->m_depth == 2) {
    self->m_stanza = std::move(element);
    // A new stanza starts its count from its own opening element.
    self->m_stanza_bytes = bytes;
    self->m_open.assign(1, self->m_stanza.get());
  } else {
    // The child is attached to its parent before being pushed, so m_stanza owns every open
    // element.
    self->m_open.push_back(self->m_open.back()->AddElement(std::move(element)));
  }
}

void XmlStreamParser::OnEnd(void* self_ptr, const char*) {
  auto* self = static_cast<XmlStreamParser*>(self_ptr);
  if (self->m_failed || self->m_reset_requested) return;
  self->MarkProgress();
  // depth holds the level of the element that is closing.
  int depth = self->m_depth--;
  if (depth == 1) {
    self->m_handler->OnStreamEnd();
    return;
  }
  self->m_open.pop_back();
  if (depth == 2) {
    self->m_stanza_bytes = 0;
    // The stanza passes to the handler, which may call Reset from here.
    self->m_handler->OnStanza(std::move(self->m_stanza));
  }
}

void XmlStreamParser::OnText(void* self_ptr, const char* text, int length) {
  auto* self = static_cast<XmlStreamParser*>(self_ptr);
  if (self->m_failed || self->m_reset_requested) return;
  self->MarkProgress();
  if (self->m_depth < 2) return;  // whitespace keep-alives
  self->m_stanza_bytes += static_cast<std::size_t>(length);
  if (self->m_stanza_bytes > kMaxStanzaBytes) {
    self->Fail("stanza too large");
    return;
  }
  self->m_open.back()->AddText(std::string(text, static_cast<std::size_t>(length)));
}

void XmlStreamParser::OnDoctype(void* self_ptr, const char*, const char*, const char*, int) {
  // Fail stops the parser at once, since a DOCTYPE can only arrive during Feed.
  static_cast<XmlStreamParser*>(self_ptr)->Fail("DOCTYPE is not allowed in a stream");
}

void XmlStreamParser::OnComment(void* self_ptr, const char*) {
  auto* self = static_cast<XmlStreamParser*>(self_ptr);
  // Comments and processing instructions are dropped but marked as reported, so a finished one is
  // not counted as an unfinished token.
  if (!self->m_failed && !self->m_reset_requested) self->MarkProgress();
}

void XmlStreamParser::OnProcessingInstruction(void* self_ptr, const char*, const char*) {
  auto* self = static_cast<XmlStreamParser*>(self_ptr);
  if (!self->m_failed && !self->m_reset_requested) self->MarkProgress();
}

}  // namespace talk_service

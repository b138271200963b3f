/*
 * Tests the XMPP XML layer: how XmlElement prints, copies and frees deep trees; how
 * XmlStreamParser reports a stream fed in slices, restarts from inside a handler and enforces its
 * depth and stanza-size bounds; and how Jid parses and lowercases. Recorder turns each parser
 * callback into one string, so tests compare lists of events. ParseInChunks feeds input slice by
 * slice and stops at the first Feed that returns false, so nothing is recorded after an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "talk/xmpp/Jid.h"
#include "talk/xmpp/XmlElement.h"
#include "talk/xmpp/XmlStreamParser.h"

using talk_service::Jid;
using talk_service::QName;
using talk_service::XmlElement;
using talk_service::XmlStreamParser;

namespace {

// Records what the parser reports; can ask for a new stream when a given element ends.
struct Recorder : XmlStreamParser::Handler {
  // Set after the parser is built, because the parser takes the handler first; OnStanza needs it
  // to call Reset.
  XmlStreamParser* parser = nullptr;
  // Local name of the stanza after which the recorder resets the parser, as a TLS proceed would.
  std::string reset_on;
  std::vector<std::string> events;

  void OnStreamStart(const XmlElement& header) override {
    events.push_back("start " + header.Name().ns + "|" + header.Name().local + " to=" +
                     header.AttrOr(QName("", "to")));
  }
  void OnStanza(std::unique_ptr<XmlElement> stanza) override {
    events.push_back(stanza->Str());
    if (stanza->Name().local == reset_on) parser->Reset();
  }
  void OnStreamEnd() override { events.push_back("end"); }
  // The message is dropped; tests only check that an error came and how many.
  void OnXmlError(const std::string&) override { events.push_back("error"); }
};

// The last slice is shorter: 10 bytes in slices of 3 are fed as 3, 3, 3 and 1.
std::vector<std::string> ParseInChunks(const std::string& input, std::size_t chunk, const std::string& reset_on = "") {
  Recorder rec;
  XmlStreamParser parser(&rec);
  rec.parser = &parser;
  rec.reset_on = reset_on;
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    if (!parser.Feed(input.data() + i, std::min(chunk, input.size() - i))) break;
  }
  return rec.events;
}

// Whitespace between stanzas, entity escapes, a prefixed namespace and mixed text with a child
// element put chunk boundaries inside every kind of token.
const char kStream[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' to='example.com' version='1.0'> \n"
    "<message from='a@b' type='headline'><push xmlns='google:push' channel='c&amp;1'>"
    "<data>QUJD</data></push></message>\n "
    "<iq type='result' id='7'><x:q xmlns:x='urn:other' x:attr='v'>t&lt;u<b/>w</x:q></iq>"
    "</stream:stream>";

// The stream's element, then levels - 1 elements nested in each other, never closed.
std::string Nested(const std::string& open, int levels) {
  // The count includes the stream element: Nested(open, 3) is open plus "<a><a>".
  std::string out = open;
  for (int i = 1; i < levels; ++i) out += "<a>";
  return out;
}

}  // namespace

TEST(XmlElementTest, PrintsNamespacesAttributesAndText) {
  XmlElement iq(QName("jabber:client", "iq"));
  iq.SetAttr(QName("", "type"), "set");
  iq.SetAttr(QName("", "to"), "u@d");
  // AddElement returns a pointer into the tree, which the parent owns.
  XmlElement* sub = iq.AddElement(QName("google:push", "subscribe"));
  for (const char* ch : {"one", "two"}) {
    XmlElement* item = sub->AddElement(QName("google:push", "item"));
    item->SetAttr(QName("", "channel"), ch);
    item->SetAttr(QName("", "from"), "f");
  }
  EXPECT_EQ(iq.Str(),
            "<iq xmlns=\"jabber:client\" type=\"set\" to=\"u@d\"><subscribe xmlns=\"google:push\">"
            "<item channel=\"one\" from=\"f\"/><item channel=\"two\" from=\"f\"/></subscribe></iq>");

  // An element in no namespace inside a default namespace declares the empty default; namespaced
  // attributes get one declared prefix, reused by later attributes.
  XmlElement push(QName("google:push", "push"));
  // Text escapes <, & and >, but quotes stay as they are.
  push.AddElement(QName("", "data"))->AddText("a<b&c>\"'");
  XmlElement* ext = push.AddElement(QName("google:push", "x"));
  // Attribute values are printed in double quotes, so the double quote is escaped there too.
  ext->SetAttr(QName("urn:ext", "a"), "1\"<");
  ext->SetAttr(QName("urn:ext", "b"), "2");
  // The xml namespace always prints with its fixed xml prefix and is never declared.
  ext->SetAttr(QName("http://www.w3.org/XML/1998/namespace", "lang"), "en");
  EXPECT_EQ(push.Str(),
            "<push xmlns=\"google:push\"><data xmlns=\"\">a&lt;b&amp;c&gt;\"'</data>"
            "<x xmlns:ns0=\"urn:ext\" ns0:a=\"1&quot;&lt;\" ns0:b=\"2\" xml:lang=\"en\"/></push>");

  // FirstNamed matches namespace and local name together, so a data element looked up in
  // google:push is not found.
  XmlElement copy = push;
  EXPECT_EQ(copy.Str(), push.Str());
  EXPECT_EQ(copy.FirstNamed(QName("", "data"))->BodyText(), "a<b&c>\"'");
  EXPECT_EQ(copy.FirstNamed(QName("google:push", "data")), nullptr);
}

TEST(XmlStreamParserTest, SameEventsForEveryChunking) {
  // The size given exceeds the string's length, so the whole stream goes in one slice.
  std::vector<std::string> whole = ParseInChunks(kStream, sizeof(kStream));
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0], "start http://etherx.jabber.org/streams|stream to=example.com");
  EXPECT_EQ(whole[1],
            "<message xmlns=\"jabber:client\" from=\"a@b\" type=\"headline\"><push xmlns=\"google:push\" "
            "channel=\"c&amp;1\"><data>QUJD</data></push></message>");
  // The reprinted q carries its namespace as the default plus a generated ns0 prefix for the
  // attribute. The unprefixed b inherits jabber:client from the stream.
  EXPECT_EQ(whole[2],
            "<iq xmlns=\"jabber:client\" type=\"result\" id=\"7\"><q xmlns=\"urn:other\" "
            "xmlns:ns0=\"urn:other\" ns0:attr=\"v\">t&lt;u<b xmlns=\"jabber:client\"/>w</q></iq>");
  EXPECT_EQ(whole[3], "end");
  // Every slice size, down to single bytes, must give the same events as one slice.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
    EXPECT_EQ(ParseInChunks(kStream, chunk), whole) << "chunk " << chunk;
  }
}

TEST(XmlStreamParserTest, ResetInsideAHandlerStartsANewStreamWithTheRestOfTheChunk) {
  const std::string input =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' to='one'>"
      "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' to='two'><iq id='1'/>";
  // events[1] is the proceed stanza. The bytes after it in the same Feed call, including the XML
  // declaration, must start the second stream.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, input.size()}) {
    std::vector<std::string> events = ParseInChunks(input, chunk, "proceed");
    ASSERT_EQ(events.size(), 4u) << "chunk " << chunk;
    EXPECT_EQ(events[0], "start http://etherx.jabber.org/streams|stream to=one");
    EXPECT_EQ(events[2], "start http://etherx.jabber.org/streams|stream to=two");
    EXPECT_EQ(events[3], "<iq xmlns=\"jabber:client\" id=\"1\"/>");
  }
}

TEST(XmlStreamParserTest, BadInputIsOneErrorAndStopsParsing) {
  const std::string open = "<s:stream xmlns:s='http://etherx.jabber.org/streams' xmlns='jabber:client'>";
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"mismatched tag", open + "<a></b>"},
      {"undeclared prefix", open + "<x:a/>"},
      {"doctype", "<!DOCTYPE s [<!ENTITY e 'boom'>]>" + open},
      {"undefined entity", open + "<a>&e;</a>"},
      {"oversized stanza", open + "<a>" + std::string(XmlStreamParser::kMaxStanzaBytes + 1, 'x') + "</a>"},
      {"one level too deep", Nested(open, XmlStreamParser::kMaxDepth + 1)},
      {"a million levels", Nested(open, 1000000)},
  };
  for (const Case& c : cases) {
    Recorder rec;
    XmlStreamParser parser(&rec);
    rec.parser = &parser;
    bool ok = parser.Feed(c.input.data(), c.input.size());
    EXPECT_FALSE(ok) << c.name;
    // Once failed, the parser refuses further input without reporting a second error.
    EXPECT_FALSE(parser.Feed("<a/>", 4)) << c.name;
    ASSERT_FALSE(rec.events.empty()) << c.name;
    EXPECT_EQ(rec.events.back(), "error") << c.name;
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "error"), 1) << c.name;
  }
}

TEST(XmlStreamParserTest, NestingUpToTheBoundIsParsed) {
  const std::string open = "<s:stream xmlns:s='http://etherx.jabber.org/streams' xmlns='jabber:client'>";
  // Nested gives kMaxDepth - 1 levels and b is one more, so b sits exactly at kMaxDepth. The loop
  // closes the kMaxDepth - 2 <a> elements.
  std::string input = Nested(open, XmlStreamParser::kMaxDepth - 1) + "<b/>";
  for (int i = 2; i < XmlStreamParser::kMaxDepth; ++i) input += "</a>";
  Recorder rec;
  XmlStreamParser parser(&rec);
  rec.parser = &parser;
  ASSERT_TRUE(parser.Feed(input.data(), input.size()));
  // The stream stays open, so only its start and the outermost a stanza, which holds b, are
  // reported.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_NE(rec.events[1].find("<b/>"), std::string::npos);
}

// An endless token is never reported by expat; it is bounded by what it has cost so far, read by read.
TEST(XmlStreamParserTest, AnUnfinishedTokenCountsAgainstTheStanzaBound) {
  const std::string open = "<s:stream xmlns:s='http://etherx.jabber.org/streams' xmlns='jabber:client'>";
  struct Case {
    const char* name;
    std::string head;
    char filler;
  } cases[] = {
      {"comment before the stream", "<?xml version='1.0'?><!--", 'x'},
      {"comment between stanzas", open + "<!--", 'x'},
      {"attribute value", open + "<iq id='", 'x'},
      {"element name", open + "<", 'n'},
  };
  const std::size_t chunk = 16384;
  for (const Case& c : cases) {
    Recorder rec;
    XmlStreamParser parser(&rec);
    rec.parser = &parser;
    ASSERT_TRUE(parser.Feed(c.head.data(), c.head.size())) << c.name;
    const std::string filler(chunk, c.filler);
    std::size_t fed = 0;
    while (fed <= 2 * XmlStreamParser::kMaxStanzaBytes && parser.Feed(filler.data(), filler.size())) fed += chunk;
    EXPECT_LE(fed, XmlStreamParser::kMaxStanzaBytes) << c.name;
    ASSERT_FALSE(rec.events.empty()) << c.name;
    EXPECT_EQ(rec.events.back(), "error") << c.name;
  }
}

TEST(XmlElementTest, ADeepTreeIsFreedWithoutRecursion) {
  // One million levels; freeing the root must not recurse once per level.
  auto root = std::make_unique<XmlElement>(QName("", "a"));
  XmlElement* leaf = root.get();
  for (int i = 0; i < 1000000; ++i) leaf = leaf->AddElement(QName("", "a"));
  leaf->AddText("end");
  root.reset();  // overflows the stack when each level frees the next
  SUCCEED();
}

// The node and domain are lowercased while the resource keeps its case. An invalid text leaves all
// three parts empty.
TEST(JidTest, ParsesAndNormalises) {
  struct Case {
    const char* text;
    bool valid;
    const char* node;
    const char* domain;
    const char* resource;
  } cases[] = {
      {"User@Example.COM", true, "user", "example.com", ""},
      {"user@example.com/Res/x", true, "user", "example.com", "Res/x"},
      {"example.com", true, "", "example.com", ""},
      {"@example.com", false, "", "", ""},
      {"user@", false, "", "", ""},
      {"user@example.com/", false, "", "", ""},
      {"us er@example.com", false, "", "", ""},
      {"a@b@c", false, "", "", ""},
      {"user@exa mple.com", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    Jid jid(c.text);
    EXPECT_EQ(jid.IsValid(), c.valid) << c.text;
    EXPECT_EQ(jid.node(), c.node) << c.text;
    EXPECT_EQ(jid.domain(), c.domain) << c.text;
    EXPECT_EQ(jid.resource(), c.resource) << c.text;
  }
  // BareStr drops the resource, while Str keeps it.
  EXPECT_EQ(Jid("User@Example.com/r").BareStr(), "user@example.com");
  EXPECT_EQ(Jid("User@Example.com/r").Str(), "user@example.com/r");
}

/*
 * Drives one XMPP sign-in over an XmppSocket, then routes stanzas to tasks. Socket signals enter
 * through OnSocketConnected, OnTlsConnected, OnSocketRead and OnSocketClosed. Bytes that are read
 * go to the XmlStreamParser, whose callbacks feed HandleNegotiation. HandleNegotiation is a switch
 * over m_phase that walks the stream features, STARTTLS, SASL, resource binding and the optional
 * session, and it sends a fresh stream header after TLS and after SASL success. Once the phase is
 * kOpen, stanzas go to Dispatch, which offers each one to the live tasks by level and answers
 * unhandled iq requests with an error. Every failure funnels into CloseWithError, and a login
 * timer bounds the whole sign-in.
 */
#include "talk/xmpp/XmppClient.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/Logger.h"
#include "base/Redact.h"
#include "talk/xmpp/Signal.h"
#include "talk/xmpp/XmppSocket.h"

namespace talk_service {

// XmppClientSettings.h declares these extern, and XmppClient.h includes that header, so these
// const definitions get external linkage instead of the internal linkage a namespace-scope const
// would otherwise have.
const char kNsClient[] = "jabber:client";
const char kNsStream[] = "http://etherx.jabber.org/streams";
const char kNsTls[] = "urn:ietf:params:xml:ns:xmpp-tls";
const char kNsSasl[] = "urn:ietf:params:xml:ns:xmpp-sasl";
const char kNsBind[] = "urn:ietf:params:xml:ns:xmpp-bind";
const char kNsSession[] = "urn:ietf:params:xml:ns:xmpp-session";

// The attribute names use an empty namespace because unprefixed XML attributes belong to no
// namespace, while the iq element itself is in the client namespace.
const QName kQnIq(kNsClient, "iq");
const QName kQnType("", "type");
const QName kQnId("", "id");
const QName kQnFrom("", "from");
const QName kQnTo("", "to");

namespace {
// Used only for the service-unavailable condition in the reply Dispatch sends to unhandled iq
// requests.
const char kNsStanzas[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
}  // namespace

// ---- XmppTask ----

XmppTask::XmppTask(XmppClient* client, Level level)
    : m_client(client), m_level(level), m_task_id(client->NextId()) {}

// By default a task takes no stanza, so a task that only sends never hides stanzas from later
// handlers.
bool XmppTask::HandleStanza(const XmlElement&) { return false; }

// This only marks the task; SweepTasks deletes it later, once no dispatch or task start is on the
// stack.
void XmppTask::Done() { m_done = true; }

// Accepts an iq whose id is this task's id and whose type is result or error. A missing or empty
// from counts as coming from the server. Otherwise the sender must be a valid jid that equals the
// one the request went to, shares the account's bare jid, or is exactly the account's domain.
// Example: with own jid a@d/r, a reply from a@d/x matches by bare jid, while one from b@d matches
// only when `to` was b@d.
bool XmppTask::MatchResponseIq(const XmlElement& stanza, const std::string& to) const {
  if (stanza.Name() != kQnIq) return false;
  if (stanza.AttrOr(kQnId) != m_task_id) return false;
  std::string type = stanza.AttrOr(kQnType);
  if (type != "result" && type != "error") return false;
  const std::string* from = stanza.Attr(kQnFrom);
  if (!from || from->empty()) return true;
  Jid sender(*from);
  Jid expected(to);
  const Jid& own = m_client->jid();
  return sender.IsValid() &&
         (sender.Str() == expected.Str() || sender.BareStr() == own.BareStr() || sender.Str() == own.domain());
}

// ---- XmppClient ----

XmppClient::XmppClient(boost::asio::io_context& io, const XmppClientSettings& settings)
    : m_io(io), m_settings(settings), m_parser(this), m_login_timer(io) {}

// Disconnect clears the signals first, so destruction reports nothing; the tasks are destroyed
// after the socket is closed.
XmppClient::~XmppClient() {
  Disconnect();
  m_tasks.clear();
}

// The socket's signals capture a weak pointer, so a signal that arrives after the client is gone
// does nothing. shared_from_this requires the client to be owned by a shared_ptr before Connect is
// called.
void XmppClient::Connect(std::shared_ptr<XmppSocket> socket, std::unique_ptr<GaiaTokenPreXmppAuth> auth,
                         const std::string& lang) {
  m_socket = std::move(socket);
  m_auth = std::move(auth);
  m_lang = lang;
  std::weak_ptr<XmppClient> weak = shared_from_this();
  m_socket->SignalConnected = [weak] {
    if (auto self = weak.lock()) self->OnSocketConnected();
  };
  m_socket->SignalTlsConnected = [weak] {
    if (auto self = weak.lock()) self->OnTlsConnected();
  };
  m_socket->SignalRead = [weak](const char* data, std::size_t length) {
    if (auto self = weak.lock()) self->OnSocketRead(data, length);
  };
  m_socket->SignalCloseEvent = [weak](int code) {
    if (auto self = weak.lock()) self->OnSocketClosed(code);
  };
  // SetState may run SignalStateChange, and its receiver can call Disconnect, which moves the
  // state on; the check then stops the sign-in from going further.
  SetState(STATE_START);
  if (m_state != STATE_START) return;
  // The timer's handler ignores cancellation (ec set), which both CloseSocket and the kOpen
  // transition trigger. It also does nothing once the state is open or closed.
  m_login_timer.expires_after(std::chrono::milliseconds(m_settings.login_timeout_ms));
  m_login_timer.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->m_state == STATE_OPEN || self->m_state == STATE_CLOSED) return;
    SKY_LOG(warning) << "XMPP sign-in timed out";
    self->CloseWithError(ERROR_NETWORK_TIMEOUT, 0);
  });
  // A false return from the socket closes the connection at once, with ERROR_SOCKET and subcode 0.
  if (!m_socket->Connect(m_settings.server_host, m_settings.server_port)) {
    CloseWithError(ERROR_SOCKET, 0);
  }
}

// Because the signals are cleared and CloseWithError is not used, m_error keeps its earlier value
// and no STATE_CLOSED is reported. A client that never connected stays in STATE_NONE.
void XmppClient::Disconnect() {
  SignalStateChange = nullptr;
  SignalLogInput = nullptr;
  SignalLogOutput = nullptr;
  CloseSocket();
  m_phase = kEnded;
  if (m_state != STATE_NONE) m_state = STATE_CLOSED;
}

// The socket's signals are detached before Close, so a read or close event already queued on the
// socket cannot reach the client.
void XmppClient::CloseSocket() {
  m_login_timer.cancel();
  if (!m_socket) return;
  m_socket->SignalConnected = nullptr;
  m_socket->SignalTlsConnected = nullptr;
  m_socket->SignalRead = nullptr;
  m_socket->SignalCloseEvent = nullptr;
  m_socket->Close();
}

// subcode may be null. It carries the socket's close code for an ERROR_SOCKET raised by
// OnSocketClosed, and 0 for every other error.
XmppClient::Error XmppClient::GetError(int* subcode) const {
  if (subcode) *subcode = m_subcode;
  return m_error;
}

// Ids are decimal counters starting at 1, shared by the tasks and the negotiation's iqs, so they
// stay distinct within one client.
std::string XmppClient::NextId() { return std::to_string(++m_next_id); }

// Repeated states are dropped, which is what makes STATE_CLOSED come only once. The keep reference
// holds the client alive while the receiver runs, even if the receiver releases its own pointer.
void XmppClient::SetState(State state) {
  if (m_state == state) return;
  m_state = state;
  if (!SignalStateChange) return;
  auto keep = shared_from_this();  // the receiver may drop the client
  RaiseSignal(SignalStateChange, state);
}

// Only the first error is kept: once the client is closed or ended, later calls return without
// touching m_error. If the server's stream never started, its first bytes are logged now, while
// m_without_stanza still holds the count.
void XmppClient::CloseWithError(Error error, int subcode) {
  if (m_state == STATE_CLOSED || m_phase == kEnded) return;
  if (!m_stream_started) LogBeforeStream(false);
  m_error = error;
  m_subcode = subcode;
  m_phase = kEnded;
  CloseSocket();
  SetState(STATE_CLOSED);
}

// Nothing is written before a socket is set or after the end. The log receives log_text, which may
// have secrets replaced, before the real text is queued.
void XmppClient::Write(const std::string& text, const std::string& log_text) {
  if (!m_socket || m_phase == kEnded) return;
  if (SignalLogOutput) {
    auto keep = shared_from_this();
    RaiseSignal(SignalLogOutput, log_text);
  }
  m_socket->Write(text.data(), text.size());
}

void XmppClient::WriteElement(const XmlElement& element) {
  std::string text = element.Str();
  Write(text, text);
}

// Each call replaces m_pending_iq_id, so the negotiation accepts only the answer to the latest iq
// it sent.
XmlElement XmppClient::NewSetIq() {
  XmlElement iq(kQnIq);
  m_pending_iq_id = NextId();
  iq.SetAttr(kQnType, "set");
  iq.SetAttr(kQnId, m_pending_iq_id);
  return iq;
}

void XmppClient::SendStreamHeader() {
  std::string header = "<stream:stream to=\"" + XmlEscape(m_settings.host, true) + "\" xml:lang=\"" +
                       XmlEscape(m_lang, true) + "\" version=\"1.0\" xmlns:stream=\"" + kNsStream +
                       "\" xmlns=\"" + kNsClient + "\">";
  // Only the first header, sent while the phase is still kConnecting, carries the XML declaration;
  // the headers sent after TLS and after SASL success leave it out.
  if (m_phase == kConnecting) header = "<?xml version=\"1.0\"?>" + header;
  // The server answers with a stream of its own.
  m_stream_started = false;
  // Zeroing the count and the log buffer restarts both the byte limit and the once-only pre-stream
  // log for the server's new stream.
  m_without_stanza = 0;
  m_before_stream_log.clear();
  Write(header, header);
}

// The second phase check covers a state receiver that disconnected during SetState. The phase
// moves to kFeatures, so the next stanza is read as the features list.
void XmppClient::OnSocketConnected() {
  if (m_phase != kConnecting) return;
  SetState(STATE_OPENING);
  if (m_phase != kConnecting) return;
  SendStreamHeader();
  m_phase = kFeatures;
}

// After the handshake the stream restarts over TLS, and the features the server sends next are
// read as the SASL offer.
void XmppClient::OnTlsConnected() {
  if (m_phase != kTlsHandshake) return;
  m_phase = kSaslFeatures;
  SendStreamHeader();
}

// The keep reference holds the client through log signals and parser callbacks that may drop its
// last owner. During the sign-in every byte counts toward m_without_stanza, which OnStreamStart
// and OnStanza reset.
void XmppClient::OnSocketRead(const char* data, std::size_t length) {
  if (m_phase == kEnded) return;
  auto keep = shared_from_this();
  if (m_phase != kOpen) m_without_stanza += length;
  if (m_stream_started) {
    // Blanks are what a server repeats to keep a connection; during the sign-in they say nothing.
    const bool blank = m_phase != kOpen && std::all_of(data, data + length, [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    // Blank chunks during the sign-in are still counted and fed to the parser, but not logged;
    // after kOpen every chunk is logged.
    if (SignalLogInput && !blank) RaiseSignal(SignalLogInput, std::string(data, length));
    // The log receiver may have disconnected the client; feeding the parser then would drive a
    // closed client.
    if (m_phase == kEnded) return;
    m_parser.Feed(data, length);
  } else {
    // Before the stream starts a chunk is not logged on its own: a server that repeats itself
    // would fill the log chunk by chunk.
    m_chunk = std::string_view(data, length);
    m_parser.Feed(data, length);
    m_chunk = std::string_view();
    if (m_phase == kEnded) return;
    // Only the first kLoggedBeforeStream bytes are kept. Example: with 1000 bytes already kept, a
    // 300-byte chunk appends min(300, 24) = 24 bytes, reaching 1024. A chunk that started the
    // stream adds nothing here, because LogBeforeStream has already taken it.
    if (!m_stream_started && m_before_stream_log.size() < kLoggedBeforeStream) {
      m_before_stream_log.append(data, std::min(length, kLoggedBeforeStream - m_before_stream_log.size()));
    }
  }
  // Example: a server that sends blanks in 4096-byte chunks without finishing a stanza is cut on
  // the fifth chunk, when the count reaches 20480, which exceeds 16384.
  if (m_phase != kEnded && m_phase != kOpen && m_without_stanza > kMaxBytesWithoutStanza) {
    SKY_LOG(warning) << "XMPP: the server sent " << m_without_stanza << " bytes during the sign-in without "
                     << (m_stream_started ? "a stanza" : "starting its stream");
    CloseWithError(ERROR_XML, 0);
  }
}

// The swap empties the buffer, so a second call cannot log the same bytes again. Example: called
// from CloseWithError with 1024 bytes kept and m_without_stanza at 20000, the log gets those bytes
// followed by "...(18976 more bytes)".
void XmppClient::LogBeforeStream(bool whole_chunk) {
  std::string text;
  text.swap(m_before_stream_log);
  // room is zero once the buffer holds kLoggedBeforeStream bytes, which keeps the subtraction from
  // wrapping.
  const std::size_t room = text.size() < kLoggedBeforeStream ? kLoggedBeforeStream - text.size() : 0;
  // The chunk that starts the stream goes whole (as later chunks do), up to what a log line shows.
  text.append(m_chunk.substr(0, whole_chunk ? 4 * kLoggedBeforeStream : room));
  const std::size_t seen = m_without_stanza;
  m_chunk = std::string_view();
  // The buffer and the chunk are cleared even when nothing is raised.
  if (text.empty() || !SignalLogInput) return;
  if (seen > text.size()) text += "...(" + std::to_string(seen - text.size()) + " more bytes)";
  RaiseSignal(SignalLogInput, text);
}

// The socket's close code is kept as the subcode that GetError returns.
void XmppClient::OnSocketClosed(int code) {
  CloseWithError(ERROR_SOCKET, code);
}

// Logs the pre-stream bytes first, then resets the byte count so that the limit applies to stanzas
// within the new stream. A header that is not stream in the streams namespace, or whose version
// does not begin with "1.", closes the connection.
void XmppClient::OnStreamStart(const XmlElement& header) {
  m_stream_started = true;
  LogBeforeStream(true);
  m_without_stanza = 0;
  // The log receiver may have ended the client.
  if (m_phase == kEnded) return;
  if (header.Name() != QName(kNsStream, "stream")) {
    CloseWithError(ERROR_XML, 0);
    return;
  }
  std::string version = header.AttrOr(QName("", "version"));
  if (version.compare(0, 2, "1.") != 0) CloseWithError(ERROR_VERSION, 0);
}

// The server closing its stream ends the connection in any phase, including after the session is
// open.
void XmppClient::OnStreamEnd() { CloseWithError(ERROR_DOCUMENT_CLOSED, 0); }

void XmppClient::OnXmlError(const std::string& message) {
  SKY_LOG(warning) << "XMPP: malformed XML from the server: " << message;
  CloseWithError(ERROR_XML, 0);
}

// Any complete stanza resets the sign-in byte count. A stream error is kept for GetStreamError and
// ends the connection in any phase.
void XmppClient::OnStanza(std::unique_ptr<XmlElement> stanza) {
  if (m_phase == kEnded) return;
  m_without_stanza = 0;
  if (stanza->Name() == QName(kNsStream, "error")) {
    m_stream_error = std::move(stanza);
    CloseWithError(ERROR_STREAM, 0);
    return;
  }
  if (m_phase == kOpen) Dispatch(*stanza);
  else HandleNegotiation(*stanza);
}

// Each case checks for the stanza expected in the current phase. It then either moves the phase on
// before writing the next request, or closes with the error for that step.
void XmppClient::HandleNegotiation(const XmlElement& stanza) {
  const QName features(kNsStream, "features");
  switch (m_phase) {
    case kFeatures: {
      if (stanza.Name() != features) return CloseWithError(ERROR_VERSION, 0);
      bool offered = stanza.FirstNamed(QName(kNsTls, "starttls")) != nullptr;
      if (m_settings.use_tls) {
        if (!offered) {
          SKY_LOG(warning) << "XMPP: the server does not offer STARTTLS";
          return CloseWithError(ERROR_TLS, 0);
        }
        m_phase = kTlsProceed;
        return WriteElement(XmlElement(QName(kNsTls, "starttls")));
      }
      // Without TLS, the same features stanza is handled again, through recursion into the
      // kSaslFeatures case, as the SASL offer.
      m_phase = kSaslFeatures;
      return HandleNegotiation(stanza);
    }
    case kTlsProceed:
      if (stanza.Name() != QName(kNsTls, "proceed")) return CloseWithError(ERROR_TLS, 0);
      m_phase = kTlsHandshake;
      // The parser restarts because the stream after TLS begins a new XML document. StartTls
      // returns false when the socket does not allow TLS, is not open, or cannot load its CA
      // bundle.
      m_parser.Reset();
      if (!m_socket->StartTls(m_settings.host)) CloseWithError(ERROR_TLS, 0);
      return;
    case kSaslFeatures: {
      if (stanza.Name() != features) return CloseWithError(ERROR_VERSION, 0);
      // The mechanism names come from the body text of the mechanism children. With no auth
      // object, or no acceptable choice, the sign-in fails with ERROR_AUTH.
      std::vector<std::string> offered;
      if (const XmlElement* list = stanza.FirstNamed(QName(kNsSasl, "mechanisms"))) {
        for (const XmlElement* m : list->Elements()) {
          if (m->Name() == QName(kNsSasl, "mechanism")) offered.push_back(m->BodyText());
        }
      }
      std::string choice = m_auth ? m_auth->ChooseBestSaslMechanism(offered, true) : std::string();
      std::unique_ptr<SaslMechanism> mechanism = choice.empty() ? nullptr : m_auth->CreateSaslMechanism(choice);
      if (!mechanism) {
        SKY_LOG(warning) << "XMPP: the server offers no usable sign-in mechanism";
        return CloseWithError(ERROR_AUTH, 0);
      }
      std::string auth = mechanism->StartSaslAuth()->Str();
      // The phase moves before the write so that the server's answer is read as the SASL result.
      // Only the copy sent to the log passes through the redaction.
      m_phase = kSaslResult;
      Write(auth, base::RedactXmlElements(auth, {"auth"}));
      return;
    }
    case kSaslResult:
      if (stanza.Name() == QName(kNsSasl, "success")) {
        m_phase = kBindFeatures;
        // SASL success restarts the stream, so the parser starts a new document and a new header
        // is sent.
        m_parser.Reset();
        SendStreamHeader();
        return;
      }
      if (stanza.Name() == QName(kNsSasl, "challenge")) {
        // A challenge is answered with an empty response element.
        return WriteElement(XmlElement(QName(kNsSasl, "response")));
      }
      // Any other SASL element means the token was refused; a stanza outside the SASL namespace
      // closes with ERROR_AUTH instead.
      if (stanza.Name().ns == kNsSasl) {
        SKY_LOG(warning) << "XMPP: the server refused the token";
        return CloseWithError(ERROR_UNAUTHORIZED, 0);
      }
      return CloseWithError(ERROR_AUTH, 0);
    case kBindFeatures: {
      if (stanza.Name() != features) return CloseWithError(ERROR_VERSION, 0);
      // Binding is required; the session element is optional and is only noted for later.
      if (!stanza.FirstNamed(QName(kNsBind, "bind"))) return CloseWithError(ERROR_BIND, 0);
      m_session_offered = stanza.FirstNamed(QName(kNsSession, "session")) != nullptr;
      XmlElement iq = NewSetIq();
      XmlElement* bind = iq.AddElement(QName(kNsBind, "bind"));
      bind->AddElement(QName(kNsBind, "resource"))->AddText(m_settings.resource);
      m_phase = kBindResult;
      return WriteElement(iq);
    }
    case kBindResult:
    case kSessionResult: {
      // Stanzas that are not the answer to the pending iq are ignored rather than treated as
      // errors. An error answer to either the bind or the session iq closes with ERROR_BIND.
      if (stanza.Name() != kQnIq || stanza.AttrOr(kQnId) != m_pending_iq_id) return;
      if (stanza.AttrOr(kQnType) != "result") return CloseWithError(ERROR_BIND, 0);
      if (m_phase == kBindResult) {
        const XmlElement* bind = stanza.FirstNamed(QName(kNsBind, "bind"));
        const XmlElement* jid = bind ? bind->FirstNamed(QName(kNsBind, "jid")) : nullptr;
        Jid bound(jid ? jid->BodyText() : std::string());
        // The bound jid must be valid and have a node part, because it becomes the account's full
        // jid that MatchResponseIq compares against.
        if (!bound.IsValid() || bound.node().empty()) return CloseWithError(ERROR_BIND, 0);
        m_jid = bound;
        if (m_session_offered) {
          XmlElement iq = NewSetIq();
          iq.AddElement(QName(kNsSession, "session"));
          m_phase = kSessionResult;
          return WriteElement(iq);
        }
      }
      // Reached after a bind when no session was offered, or after the session result.
      m_phase = kOpen;
      m_login_timer.cancel();
      SetState(STATE_OPEN);
      return;
    }
    default:
      return;
  }
}

// Handlers are collected before any is called, so tasks added during the calls do not see this
// stanza. stable_sort keeps insertion order within a level, and HL_NONE tasks never appear.
// m_dispatch_depth stops SweepTasks from deleting tasks while the loop holds raw pointers to them.
void XmppClient::Dispatch(const XmlElement& stanza) {
  auto keep = shared_from_this();
  std::vector<XmppTask*> handlers;
  for (const auto& t : m_tasks) {
    if (t->level() != XmppTask::HL_NONE && !t->done()) handlers.push_back(t.get());
  }
  std::stable_sort(handlers.begin(), handlers.end(),
                   [](const XmppTask* a, const XmppTask* b) { return a->level() < b->level(); });
  ++m_dispatch_depth;
  bool taken = false;
  for (XmppTask* t : handlers) {
    if (m_phase == kEnded) break;
    // A task that became done during the loop is skipped; the first task to take the stanza ends
    // the loop.
    if (!t->done() && t->HandleStanza(stanza)) {
      taken = true;
      break;
    }
  }
  --m_dispatch_depth;
  SweepTasks();
  if (taken || m_phase == kEnded) return;
  // An iq request nobody handles still gets its answer.
  std::string type = stanza.AttrOr(kQnType);
  if (stanza.Name() == kQnIq && (type == "get" || type == "set")) {
    XmlElement error(kQnIq);
    error.SetAttr(kQnType, "error");
    error.SetAttr(kQnId, stanza.AttrOr(kQnId));
    if (stanza.HasAttr(kQnFrom)) error.SetAttr(kQnTo, stanza.AttrOr(kQnFrom));
    XmlElement* e = error.AddElement(QName(kNsClient, "error"));
    e->SetAttr(kQnType, "cancel");
    e->AddElement(QName(kNsStanzas, "service-unavailable"));
    SendStanza(error);
  }
}

// Only an open session may send here; the negotiation writes through WriteElement directly.
XmppClient::SendStatus XmppClient::SendStanza(const XmlElement& stanza) {
  if (m_phase != kOpen) return XMPP_RETURN_BADSTATE;
  WriteElement(stanza);
  return XMPP_RETURN_OK;
}

// The depth guard means a nested AddTask or Dispatch cannot delete this task while its
// ProcessStart is still running, even if the task calls Done inside it.
void XmppClient::AddTask(std::unique_ptr<XmppTask> task) {
  XmppTask* raw = task.get();
  m_tasks.push_back(std::move(task));
  ++m_dispatch_depth;
  raw->ProcessStart();
  --m_dispatch_depth;
  SweepTasks();
}

// Done tasks are deleted only at depth zero; a call made deeper leaves them for the outermost
// sweep.
void XmppClient::SweepTasks() {
  if (m_dispatch_depth > 0) return;
  m_tasks.erase(std::remove_if(m_tasks.begin(), m_tasks.end(),
                               [](const std::unique_ptr<XmppTask>& t) { return t->done(); }),
                m_tasks.end());
}

}  // namespace talk_service

#ifndef SKYRELAY_TALK_XMPP_XMPPCLIENT_H
#define SKYRELAY_TALK_XMPP_XMPPCLIENT_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "talk/xmpp/GaiaTokenPreXmppAuth.h"
#include "talk/xmpp/Jid.h"
#include "talk/xmpp/XmlElement.h"
#include "talk/xmpp/XmlStreamParser.h"
#include "talk/xmpp/XmppClientSettings.h"

class XmppSocket;

namespace talk_service {

class XmppClient;

// The iq stanza and the stanza attributes (in no namespace) the client and its tasks read and set.
extern const QName kQnIq;
extern const QName kQnType;
extern const QName kQnId;
extern const QName kQnFrom;
extern const QName kQnTo;

// A unit of work on a signed-in client: sends stanzas and may take incoming ones. Tasks belong to
// their client and are deleted when done or when the client goes.
class XmppTask {
 public:
  // Handler levels: lower levels see a stanza first; 0 receives nothing.
  enum Level { HL_NONE = 0, HL_PEEK = 1, HL_SINGLE = 2, HL_SENDER = 3, HL_TYPE = 4, HL_ALL = 5 };

  XmppTask(XmppClient* client, Level level);
  virtual ~XmppTask() = default;
  XmppTask(const XmppTask&) = delete;
  XmppTask& operator=(const XmppTask&) = delete;

  virtual void ProcessStart() = 0;
  // True when the task takes the stanza (no later handler sees it).
  virtual bool HandleStanza(const XmlElement& stanza);

  Level level() const { return m_level; }
  bool done() const { return m_done; }
  const std::string& task_id() const { return m_task_id; }

 protected:
  XmppClient* client() const { return m_client; }
  void Done();
  // True for a result or error iq answering this task's request sent to `to`.
  bool MatchResponseIq(const XmlElement& stanza, const std::string& to) const;

 private:
  XmppClient* m_client;
  Level m_level;
  std::string m_task_id;
  bool m_done = false;
};

// The XMPP engine of one sign-in: stream, STARTTLS, SASL with the token, resource binding and the
// session, then stanza routing to its tasks. Runs on the io_context's thread; held by shared_ptr.
class XmppClient : public std::enable_shared_from_this<XmppClient>, private XmlStreamParser::Handler {
 public:
  enum State { STATE_NONE = 0, STATE_START = 1, STATE_OPENING = 2, STATE_OPEN = 3, STATE_CLOSED = 4 };
  enum Error {
    ERROR_NONE = 0,
    ERROR_XML = 1,
    ERROR_STREAM = 2,
    ERROR_VERSION = 3,
    ERROR_UNAUTHORIZED = 4,
    ERROR_TLS = 5,
    ERROR_AUTH = 6,
    ERROR_BIND = 7,
    ERROR_CONNECTION_CLOSED = 8,
    ERROR_DOCUMENT_CLOSED = 9,
    ERROR_SOCKET = 10,
    ERROR_NETWORK_TIMEOUT = 11,
    ERROR_MISSING_USERNAME = 12,
  };
  enum SendStatus {
    XMPP_RETURN_OK = 0,
    XMPP_RETURN_BADARGUMENT = 1,
    XMPP_RETURN_BADSTATE = 2,
    XMPP_RETURN_PENDING = 3,
    XMPP_RETURN_UNEXPECTED = 4,
  };

  XmppClient(boost::asio::io_context& io, const XmppClientSettings& settings);
  ~XmppClient() override;
  XmppClient(const XmppClient&) = delete;
  XmppClient& operator=(const XmppClient&) = delete;

  // Reported on every state change; the closed state comes exactly once.
  std::function<void(State)> SignalStateChange;
  // Every chunk of text read, and every text written (secrets replaced). What a server sends before
  // its stream starts comes once, when the stream starts or the connection ends, and only its first
  // kLoggedBeforeStream bytes (with the chunk that starts the stream); chunks of blanks alone during
  // the sign-in do not come.
  std::function<void(const std::string&)> SignalLogInput;
  std::function<void(const std::string&)> SignalLogOutput;

  // Starts the sign-in over the socket (which the client takes over) with the language of the stream.
  void Connect(std::shared_ptr<XmppSocket> socket, std::unique_ptr<GaiaTokenPreXmppAuth> auth,
               const std::string& lang);
  // Ends the connection quietly: no signal follows.
  void Disconnect();

  State GetState() const { return m_state; }
  Error GetError(int* subcode) const;
  // The stream error element the server sent, or null.
  const XmlElement* GetStreamError() const { return m_stream_error.get(); }
  // The full jabber id the server bound (valid once open).
  const Jid& jid() const { return m_jid; }
  std::string NextId();
  boost::asio::io_context& io() { return m_io; }

  SendStatus SendStanza(const XmlElement& stanza);
  // Takes the task over and starts it.
  void AddTask(std::unique_ptr<XmppTask> task);

  // During the sign-in a server's stream header and stanzas are a few hundred bytes each; one that
  // sends this many without starting its stream or ending a stanza (blanks without end, say) is not
  // signing us in, and the connection is cut.
  static constexpr std::size_t kMaxBytesWithoutStanza = 16 * 1024;
  static constexpr std::size_t kLoggedBeforeStream = 1024;

 private:
  enum Phase { kConnecting, kFeatures, kTlsProceed, kTlsHandshake, kSaslFeatures, kSaslResult, kBindFeatures,
               kBindResult, kSessionResult, kOpen, kEnded };

  void OnStreamStart(const XmlElement& header) override;
  void OnStanza(std::unique_ptr<XmlElement> stanza) override;
  void OnStreamEnd() override;
  void OnXmlError(const std::string& message) override;

  void OnSocketConnected();
  void OnTlsConnected();
  void OnSocketRead(const char* data, std::size_t length);
  void OnSocketClosed(int code);
  void SendStreamHeader();
  void Write(const std::string& text, const std::string& log_text);
  void WriteElement(const XmlElement& element);
  // An iq of type "set" whose id becomes the one the negotiation waits for.
  XmlElement NewSetIq();
  void HandleNegotiation(const XmlElement& stanza);
  void Dispatch(const XmlElement& stanza);
  void SetState(State state);
  void CloseWithError(Error error, int subcode);
  // Stops the sign-in timer and closes the socket without any further socket signal.
  void CloseSocket();
  void SweepTasks();
  // Hands what the server sent before its stream started to SignalLogInput, once.
  void LogBeforeStream(bool whole_chunk);

  boost::asio::io_context& m_io;
  XmppClientSettings m_settings;
  std::shared_ptr<XmppSocket> m_socket;
  std::unique_ptr<GaiaTokenPreXmppAuth> m_auth;
  std::string m_lang;
  XmlStreamParser m_parser;
  boost::asio::steady_timer m_login_timer;
  State m_state = STATE_NONE;
  Phase m_phase = kConnecting;
  Error m_error = ERROR_NONE;
  int m_subcode = 0;
  std::unique_ptr<XmlElement> m_stream_error;
  Jid m_jid;
  bool m_session_offered = false;
  std::string m_pending_iq_id;
  unsigned m_next_id = 0;
  std::vector<std::unique_ptr<XmppTask>> m_tasks;
  bool m_sweep_posted = false;
  int m_dispatch_depth = 0;
  bool m_stream_started = false;      // the server's current stream has started
  std::size_t m_without_stanza = 0;   // bytes read during the sign-in since the stream's start or a stanza
  std::string m_before_stream_log;    // the first of them, for the log
  std::string_view m_chunk;           // the chunk being parsed while the stream has not started
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_XMPP_XMPPCLIENT_H

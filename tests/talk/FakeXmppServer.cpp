/*
 * Runs small scripted network peers for tests on one background io_context thread: an XMPP server
 * that leads a client through stream headers, STARTTLS, token sign-in, bind, session and push
 * subscription, and an HTTP CONNECT or SOCKS5 proxy that relays to its target. Test threads reach
 * io-thread state only through TestIoThread::Call, which posts work and blocks until it has run.
 * Counters and logs sit under a mutex, and each change calls a Waiter so tests can wait for it
 * instead of sleeping. Connections and tunnels keep themselves alive through shared_ptrs captured
 * in their pending handlers, while their owners hold only weak_ptrs so they can close them on
 * shutdown.
 */
#include "FakeXmppServer.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/Base64.h"
#include "talk/xmpp/Jid.h"
#include "talk/xmpp/XmlStreamParser.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;
using talk_service::QName;
using talk_service::XmlElement;

namespace {
// One budget for a whole WaitUntil call, taken once at its start, not renewed per change.
const auto kWaitLimit = std::chrono::seconds(20);
const char kStreamNs[] = "http://etherx.jabber.org/streams";
const char kTlsNs[] = "urn:ietf:params:xml:ns:xmpp-tls";
const char kSaslNs[] = "urn:ietf:params:xml:ns:xmpp-sasl";
const char kBindNs[] = "urn:ietf:params:xml:ns:xmpp-bind";
const char kSessionNs[] = "urn:ietf:params:xml:ns:xmpp-session";

// Closes every connection still alive (on the io thread).
template <typename T>
void CloseAll(const std::vector<std::weak_ptr<T>>& items) {
  // Entries whose object has already been freed (no pending handler held it) are skipped.
  for (const auto& weak : items) {
    if (auto item = weak.lock()) item->Close();
  }
}

// Stops accepting, then closes every connection still alive (on the io thread).
template <typename T>
void Shut(tcp::acceptor& acceptor, const std::vector<std::weak_ptr<T>>& items) {
  error_code ignored;
  // Closing the acceptor makes the pending async_accept finish with an error, so Accept does not
  // re-arm.
  acceptor.close(ignored);
  CloseAll(items);
}
}  // namespace

// ---- Waiter ----

void Waiter::Notify() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The counter lets a waiter see that a change happened even if it was not waiting at that
    // moment.
    ++m_version;
  }
  m_cv.notify_all();
}

bool Waiter::WaitUntil(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // The version is read before pred runs, so a Notify landing between pred() and the wait
    // changes it, and the wait returns at once instead of missing that change.
    unsigned long seen = m_version;
    // pred runs without the waiter's lock, so notifiers are not held up while it takes the
    // server's own mutex.
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    // Answers false when the deadline passes with no further Notify; pred is not checked again at
    // that point.
    if (!m_cv.wait_until(lock, deadline, [&] { return m_version != seen; })) return false;
  }
}

// ---- TestIoThread ----

TestIoThread::TestIoThread()
    : m_work(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_io.get_executor())),
      m_thread([this] { m_io.run(); }) {}

// Dropping the work guard lets run() return once idle, stop() makes it return even with handlers
// still queued, and join waits for the thread to end.
TestIoThread::~TestIoThread() {
  m_work.reset();
  m_io.stop();
  m_thread.join();
}

// Must not be called from the io thread: the posted lambda would queue behind the caller, which
// blocks on the future for ever. Capturing f and done by reference is fine because this frame
// waits until the lambda has finished.
void TestIoThread::Call(const std::function<void()>& f) {
  std::promise<void> done;
  asio::post(m_io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// ---- FakeXmppServer::Connection ----

class FakeXmppServer::Connection : public std::enable_shared_from_this<Connection>,
                                   private talk_service::XmlStreamParser::Handler {
 public:
  Connection(FakeXmppServer* server, tcp::socket socket)
      : m_server(server), m_socket(std::move(socket)), m_parser(this) {}

  void Start() {
    // kOnAccept closes before any read, so the client sees the connection end without receiving a
    // byte.
    if (m_server->m_options.drop == kOnAccept) return Close();
    Read();
  }

  void Write(const std::string& text) {
    // Writes after Close are dropped. The queue keeps writes in order because at most one
    // async_write is in flight at a time.
    if (m_closed) return;
    m_out.push_back(text);
    Flush();
  }

  void Close() {
    if (m_closed) return;
    // m_closed makes Close run once, so m_open goes down at most once per connection however many
    // handlers fail.
    m_closed = true;
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    {
      std::lock_guard<std::mutex> lock(m_server->m_mutex);
      --m_server->m_open;
    }
    m_server->Changed();
  }

  // False once closed, so Send skips connections that signed in but have since dropped.
  bool signed_in() const { return m_signed_in && !m_closed; }

 private:
  const Options& options() const { return m_server->m_options; }

  void Read() {
    // While STARTTLS is pending no read is issued on the plain socket; the handshake's completion
    // restarts reading through the TLS stream.
    if (m_closed || m_tls_pending) return;
    // The handler holds self, so the connection lives while a read is outstanding even though the
    // server keeps only a weak_ptr.
    auto self = shared_from_this();
    auto handler = [self](const error_code& ec, std::size_t n) { self->OnRead(ec, n); };
    if (m_ssl) m_ssl->async_read_some(asio::buffer(m_buf), handler);
    else m_socket.async_read_some(asio::buffer(m_buf), handler);
  }

  void OnRead(const error_code& ec, std::size_t n) {
    if (m_closed) return;
    if (ec) return Close();
    // In silent mode bytes are still read, so a close is noticed, but they are never parsed, so no
    // answer is ever sent.
    if (!options().silent) m_parser.Feed(m_buf.data(), n);
    Read();
  }

  void Flush() {
    if (m_closed || m_writing) return;
    // With an endless filler the queue never stays empty. Each completed write pops the filler and
    // this line queues it again, so sending goes on until the connection closes.
    if (m_out.empty() && m_endless) m_out.push_back(options().endless_filler);
    if (m_out.empty()) {
      // The handshake starts only once the queue has drained, after the plaintext <proceed/> has
      // been fully written; m_handshaking keeps it from starting twice.
      if (m_tls_pending && !m_handshaking) Handshake();
      return;
    }
    m_writing = true;
    auto self = shared_from_this();
    auto done = [self](const error_code& ec, std::size_t) {
      self->m_writing = false;
      if (ec) return self->Close();
      // The front string is popped only after its write completes, because the buffer handed to
      // async_write points into it.
      self->m_out.pop_front();
      self->Flush();
    };
    if (m_ssl) asio::async_write(*m_ssl, asio::buffer(m_out.front()), done);
    else asio::async_write(m_socket, asio::buffer(m_out.front()), done);
  }

  void Handshake() {
    m_handshaking = true;
    // kDuringTls closes after <proceed/> has gone out but before any TLS bytes.
    if (options().drop == kDuringTls) return Close();
    // The TLS stream wraps a reference to the existing socket, so Close's shutdown and close of
    // m_socket end the TLS stream too.
    m_ssl = std::make_unique<asio::ssl::stream<tcp::socket&>>(m_socket, m_server->m_ssl);
    auto self = shared_from_this();
    m_ssl->async_handshake(asio::ssl::stream_base::server, [self](const error_code& ec) {
      if (ec) return self->Close();
      self->m_tls_pending = false;
      self->m_phase = 1;
      self->Read();
    });
  }

  void OnStreamStart(const XmlElement&) override {
    // The phase checks keep these faults to the first stream header, the one before TLS, or before
    // auth when STARTTLS is not offered.
    if (m_phase == 0 && options().drop == kAfterHeader) return Close();
    // kBeforeHeader never sends a header: Flush finds the queue empty and starts the endless
    // filler instead.
    if (m_phase == 0 && options().filler_at == Options::kBeforeHeader) {
      m_endless = true;
      return Flush();
    }
    // Each header carries a fresh id: s1, s2, s3 over the three streams of a normal sign-in.
    std::string out = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='" +
                      std::string(kStreamNs) + "' from='" + options().domain + "' id='s" +
                      std::to_string(++m_stream_id) + "' version='1.0'>";
    if (m_phase == 0 && options().filler_at == Options::kAfterHeader) {
      m_endless = true;
      return Write(out);
    }
    out += "<stream:features>";
    // The hostile bytes follow the opened <stream:features> in plain text, and the endless filler
    // follows them only when a filler is given.
    if (m_phase == 0 && !options().hostile_features.empty()) {
      m_endless = !options().endless_filler.empty();
      Write(out + options().hostile_features);
      return;
    }
    std::string mechanisms = "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
    for (const std::string& m : options().mechanisms) mechanisms += "<mechanism>" + m + "</mechanism>";
    mechanisms += "</mechanisms>";
    // Phase 0 offers STARTTLS, or SASL straight away when STARTTLS is off. Phase 1 offers SASL,
    // and phase 2, after auth success, offers bind and, if enabled, session.
    if (m_phase == 0) {
      if (options().offer_starttls) out += "<starttls xmlns='" + std::string(kTlsNs) + "'><required/></starttls>";
      else out += mechanisms;
    } else if (m_phase == 1) {
      out += mechanisms;
    } else {
      out += "<bind xmlns='" + std::string(kBindNs) + "'/>";
      if (options().offer_session) out += "<session xmlns='" + std::string(kSessionNs) + "'/>";
    }
    out += "</stream:features>";
    Write(out);
  }

  void OnStanza(std::unique_ptr<XmlElement> stanza) override {
    {
      std::lock_guard<std::mutex> lock(m_server->m_mutex);
      // Every stanza is logged before it is handled, including those the server ignores.
      m_server->m_received.push_back(stanza->Str());
    }
    m_server->Changed();
    const QName& name = stanza->Name();
    if (name == QName(kTlsNs, "starttls")) {
      if (options().drop == kAfterStartTls) return Close();
      // Reading stops until the handshake, and the parser is reset so the client's new stream
      // header after TLS starts a fresh document.
      m_tls_pending = true;
      m_parser.Reset();
      Write("<proceed xmlns='" + std::string(kTlsNs) + "'/>");
      return;
    }
    if (name == QName(kSaslNs, "auth")) {
      // The decoded body is split at NUL bytes from index 1. For "\0a@b\0tok" the second NUL is at
      // index 4, so the user is "a@b" and the token "tok"; without a second NUL both are empty.
      std::string decoded = base::Base64::base64_decode(stanza->BodyText());
      std::size_t second = decoded.find('\0', 1);
      std::string token = second == std::string::npos ? "" : decoded.substr(second + 1);
      m_user = second == std::string::npos ? "" : decoded.substr(1, second - 1);
      // A wrong mechanism or token answers <failure/> and leaves the connection open in its phase,
      // so the client may try again.
      if (stanza->AttrOr(QName("", "mechanism")) != "X-GOOGLE-TOKEN" || token != options().token) {
        Write("<failure xmlns='" + std::string(kSaslNs) + "'><not-authorized/></failure>");
        return;
      }
      if (options().drop == kAfterAuth) return Close();
      // Reset before <success/> so the restarted stream parses as a new document; phase 2 makes
      // its header offer bind.
      m_parser.Reset();
      m_phase = 2;
      Write("<success xmlns='" + std::string(kSaslNs) + "'/>");
      return;
    }
    if (name == QName("jabber:client", "iq")) {
      std::string id = stanza->AttrOr(QName("", "id"));
      talk_service::Jid user(m_user);
      if (const XmlElement* bind = stanza->FirstNamed(QName(kBindNs, "bind"))) {
        if (options().drop == kAfterBind) return Close();
        const XmlElement* res = bind->FirstNamed(QName(kBindNs, "resource"));
        // For user a@b and resource x the bound JID is a@b/x5A1B; without a resource element it is
        // a@b/r5A1B.
        m_full_jid = user.BareStr() + "/" + (res ? res->BodyText() : std::string("r")) + "5A1B";
        Write("<iq type='result' id='" + id + "'><bind xmlns='" + std::string(kBindNs) + "'><jid>" + m_full_jid +
              "</jid></bind></iq>");
        // Without a session offer, sign-in completes at bind; otherwise only the session result
        // below completes it.
        if (!options().offer_session) SignedIn();
        return;
      }
      if (stanza->FirstNamed(QName(kSessionNs, "session"))) {
        if (options().drop == kAfterSession) return Close();
        Write("<iq type='result' id='" + id + "'/>");
        SignedIn();
        return;
      }
      if (stanza->FirstNamed(QName("google:push", "subscribe"))) {
        if (options().drop == kAfterSubscribe) return Close();
        // With answer_subscription off the subscribe stays unanswered. subscription_answer sets
        // the iq type, "result" by default.
        if (options().answer_subscription) {
          Write("<iq type='" + options().subscription_answer + "' id='" + id + "' from='" + user.BareStr() +
                "' to='" + m_full_jid + "'/>");
        }
        return;
      }
    }
  }

  void SignedIn() {
    m_signed_in = true;
    // Changed wakes tests waiting for a connection to sign in.
    m_server->Changed();
  }

  // A closing stream tag or malformed XML ends the connection.
  void OnStreamEnd() override { Close(); }
  void OnXmlError(const std::string&) override { Close(); }

  FakeXmppServer* m_server;
  tcp::socket m_socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> m_ssl;
  talk_service::XmlStreamParser m_parser;
  std::array<char, 8192> m_buf{};
  std::deque<std::string> m_out;
  bool m_writing = false;
  // Once set, Flush queues the filler again each time the queue empties.
  bool m_endless = false;
  bool m_closed = false;
  bool m_tls_pending = false;
  bool m_handshaking = false;
  bool m_signed_in = false;
  // 0 before TLS, 1 after the handshake, 2 after SASL success; it picks the stream features
  // offered.
  int m_phase = 0;
  int m_stream_id = 0;
  std::string m_user;
  std::string m_full_jid;
};

// ---- FakeXmppServer ----

FakeXmppServer::FakeXmppServer(TestIoThread& io) : FakeXmppServer(io, Options()) {}

// Relies on member order in the header: m_options is built before m_certs, which reads cert_name,
// and m_certs before m_ca_file and the key setup.
FakeXmppServer::FakeXmppServer(TestIoThread& io, Options options)
    : m_io(io),
      m_options(std::move(options)),
      m_certs(TestCerts::Make(m_options.cert_name)),
      m_ca_file(m_certs.WriteCaFile()),
      m_ssl(asio::ssl::context::tls_server),
      m_acceptor(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  m_ssl.use_certificate_chain(asio::buffer(m_certs.server_cert_pem));
  m_ssl.use_private_key(asio::buffer(m_certs.server_key_pem), asio::ssl::context::pem);
  m_port = m_acceptor.local_endpoint().port();
  // Accept runs on the io thread because m_connections is touched only there.
  m_io.Call([this] { Accept(); });
}

FakeXmppServer::~FakeXmppServer() {
  // Shut runs on the io thread first; the CA file is removed after Call returns.
  m_io.Call([this] { Shut(m_acceptor, m_connections); });
  std::remove(m_ca_file.c_str());
}

void FakeXmppServer::Accept() {
  m_acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    // An error, such as the destructor closing the acceptor, ends the accept loop without
    // re-arming.
    if (ec) return;
    auto connection = std::make_shared<Connection>(this, std::move(socket));
    // Only a weak_ptr is kept, so a connection with no pending handler is freed and later skipped.
    m_connections.push_back(connection);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_accepted;
      // accepted only grows, while open goes back down in Connection::Close.
      ++m_open;
    }
    Changed();
    connection->Start();
    // Re-armed so later connections, such as client reconnects, are accepted too.
    Accept();
  });
}

void FakeXmppServer::Changed() { m_waiter.Notify(); }

void FakeXmppServer::Send(const std::string& xml) {
  // Capturing by reference is fine because Call waits for the lambda to finish.
  m_io.Call([&] {
    for (auto& weak : m_connections) {
      auto c = weak.lock();
      if (c && c->signed_in()) c->Write(xml);
    }
  });
}

void FakeXmppServer::Push(const std::string& from, const std::string& channel, const std::string& data_text) {
  // The arguments are inserted into the XML verbatim.
  Send("<message from='" + from + "' type='headline'><push xmlns='google:push' channel='" + channel +
       "'><data>" + data_text + "</data></push></message>");
}

void FakeXmppServer::DropAll() {
  m_io.Call([this] { CloseAll(m_connections); });
}

std::vector<std::string> FakeXmppServer::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Answers a copy taken under the lock, so the caller can inspect it while the io thread keeps
  // appending.
  return m_received;
}

int FakeXmppServer::accepted() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_accepted;
}

int FakeXmppServer::open_connections() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_open;
}

bool FakeXmppServer::WaitUntil(const std::function<bool()>& pred) { return m_waiter.WaitUntil(pred); }

// ---- TestProxy ----

class TestProxy::Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(TestProxy* proxy, tcp::socket client)
      : m_proxy(proxy), m_client(std::move(client)), m_upstream(client_executor()), m_resolver(client_executor()) {}

  void Start() {
    if (m_proxy->m_options.kind == kHttpConnect) ReadHttp();
    else SocksGreeting();
  }

  void Close() {
    // Closing both sockets fails each pending operation, which stops the relay in both directions.
    error_code ignored;
    m_client.close(ignored);
    m_upstream.close(ignored);
  }

 private:
  asio::any_io_executor client_executor() { return m_proxy->m_io.io().get_executor(); }
  bool WantsAuth() const { return !m_proxy->m_options.user.empty(); }
  bool GoodAuth(const std::string& user, const std::string& password) const {
    return user == m_proxy->m_options.user && password == m_proxy->m_options.password;
  }

  void ReadHttp() {
    auto self = shared_from_this();
    asio::async_read_until(m_client, m_in, "\r\n\r\n", [self](const error_code& ec, std::size_t n) {
      if (ec) return self->Close();
      // async_read_until may read past the blank line, so only the first n bytes, through the
      // blank line, form the head and are consumed.
      std::string head(asio::buffers_begin(self->m_in.data()), asio::buffers_begin(self->m_in.data()) + n);
      self->m_in.consume(n);
      std::string line = head.substr(0, head.find("\r\n"));
      // For "CONNECT host:443 HTTP/1.1", skipping the eight characters of "CONNECT " and stopping
      // at the last space gives "host:443".
      std::string target = line.substr(8, line.rfind(' ') - 8);  // "CONNECT host:port HTTP/1.1"
      // Without a Proxy-Authorization header the log shows auth=none, and since that has no colon,
      // a proxy that wants credentials answers 407.
      std::string credentials = "none";
      const std::string key = "Proxy-Authorization: Basic ";
      std::size_t at = head.find(key);
      if (at != std::string::npos) {
        at += key.size();
        credentials = base::Base64::base64_decode(head.substr(at, head.find("\r\n", at) - at));
      }
      bool agent = head.find("User-Agent: TavexProxy\r\n") != std::string::npos;
      self->m_proxy->Record(line + " auth=" + credentials + (agent ? " agent" : ""));
      std::size_t colon = credentials.find(':');
      if (self->WantsAuth() && (colon == std::string::npos ||
                                !self->GoodAuth(credentials.substr(0, colon), credentials.substr(colon + 1)))) {
        // m_reply lives in the tunnel so its buffer outlives the async_write; the tunnel closes
        // once the 407 is sent.
        self->m_reply = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                        "Content-Length: 0\r\n\r\n";
        asio::async_write(self->m_client, asio::buffer(self->m_reply),
                          [self](const error_code&, std::size_t) { self->Close(); });
        return;
      }
      // Split at the last colon: "host:443" gives host "host" and port "443".
      std::size_t port_at = target.rfind(':');
      self->ConnectUpstream(target.substr(0, port_at), target.substr(port_at + 1),
                            "HTTP/1.1 200 Connection established\r\n\r\n");
    });
  }

  void SocksGreeting() {
    auto self = shared_from_this();
    asio::async_read(m_client, asio::buffer(m_b, 2), [self](const error_code& ec, std::size_t) {
      // The greeting is a version byte, which must be 5, and a method count; anything else closes
      // at once.
      if (ec || self->m_b[0] != 5) return self->Close();
      std::size_t n = self->m_b[1];
      asio::async_read(self->m_client, asio::buffer(self->m_b, n), [self, n](const error_code& e, std::size_t) {
        if (e) return self->Close();
        bool offers_none = false, offers_auth = false;
        for (std::size_t i = 0; i < n; ++i) {
          offers_none |= self->m_b[i] == 0;
          offers_auth |= self->m_b[i] == 2;
        }
        // Method 2 is chosen only when credentials are wanted and offered, and 0 only when they
        // are not wanted and 0 is offered. Otherwise 0xff is sent and the tunnel closes after it.
        unsigned char method = self->WantsAuth() ? (offers_auth ? 2 : 0xff) : (offers_none ? 0 : 0xff);
        self->m_reply = std::string("\x05", 1) + static_cast<char>(method);
        if (method == 0xff) self->m_proxy->Record("SOCKS5 no acceptable method");
        asio::async_write(self->m_client, asio::buffer(self->m_reply), [self, method](const error_code& w, std::size_t) {
          if (w || method == 0xff) return self->Close();
          if (method == 2) return self->SocksAuth();
          self->m_credentials = "none";
          self->SocksRequest();
        });
      });
    });
  }

  void SocksAuth() {
    auto self = shared_from_this();
    asio::async_read(m_client, asio::buffer(m_b, 2), [self](const error_code& ec, std::size_t) {
      if (ec) return self->Close();
      // Byte 1 is the user name length. The next read takes the name plus one more byte, the
      // password length.
      std::size_t ulen = self->m_b[1];
      asio::async_read(self->m_client, asio::buffer(self->m_b, ulen + 1), [self, ulen](const error_code& e, std::size_t) {
        if (e) return self->Close();
        std::string user(reinterpret_cast<char*>(self->m_b), ulen);
        std::size_t plen = self->m_b[ulen];
        asio::async_read(self->m_client, asio::buffer(self->m_b, plen), [self, user, plen](const error_code& e2, std::size_t) {
          if (e2) return self->Close();
          std::string password(reinterpret_cast<char*>(self->m_b), plen);
          bool ok = self->GoodAuth(user, password);
          self->m_credentials = user + ":" + password;
          // Status byte 0 on success, 1 on failure. A failure is logged with the credentials
          // tried, and the tunnel closes after the reply.
          self->m_reply = std::string("\x01", 1) + (ok ? '\0' : '\x01');
          if (!ok) self->m_proxy->Record("SOCKS5 bad credentials " + self->m_credentials);
          asio::async_write(self->m_client, asio::buffer(self->m_reply), [self, ok](const error_code& w, std::size_t) {
            if (w || !ok) return self->Close();
            self->SocksRequest();
          });
        });
      });
    });
  }

  void SocksRequest() {
    auto self = shared_from_this();
    asio::async_read(m_client, asio::buffer(m_b, 4), [self](const error_code& ec, std::size_t) {
      // Only command 1 in byte 1 goes on; byte 3 gives the address type.
      if (ec || self->m_b[1] != 1) return self->Close();
      unsigned char atyp = self->m_b[3];
      // read_rest takes the address plus two big-endian port bytes: 0x01 0xBB give port 443.
      auto read_rest = [self, atyp](std::size_t len) {
        asio::async_read(self->m_client, asio::buffer(self->m_b, len + 2), [self, atyp, len](const error_code& e, std::size_t) {
          if (e) return self->Close();
          std::string host;
          // Type 1 is four bytes printed as a dotted quad; for the other types the address bytes
          // are taken as the host text as they are.
          if (atyp == 1) {
            host = std::to_string(self->m_b[0]) + "." + std::to_string(self->m_b[1]) + "." +
                   std::to_string(self->m_b[2]) + "." + std::to_string(self->m_b[3]);
          } else {
            host.assign(reinterpret_cast<char*>(self->m_b), len);
          }
          unsigned port = (self->m_b[len] << 8) | self->m_b[len + 1];
          self->m_proxy->Record("SOCKS5 " + host + ":" + std::to_string(port) + " auth=" + self->m_credentials);
          self->ConnectUpstream(host, std::to_string(port), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
        });
      };
      if (atyp == 1) return read_rest(4);
      if (atyp == 4) return read_rest(16);
      // Type 3 first reads one length byte, then that many name bytes.
      if (atyp != 3) return self->Close();
      asio::async_read(self->m_client, asio::buffer(self->m_b, 1), [self, read_rest](const error_code& e, std::size_t) {
        if (e) return self->Close();
        read_rest(self->m_b[0]);
      });
    });
  }

  void ConnectUpstream(const std::string& host, const std::string& port, const std::string& reply) {
    auto self = shared_from_this();
    // The reply is stored now but sent only after the upstream connect succeeds, so the client
    // never gets a success for a target that cannot be reached.
    m_reply = reply;
    m_resolver.async_resolve(host, port, [self](const error_code& ec, tcp::resolver::results_type results) {
      if (ec) return self->Close();
      asio::async_connect(self->m_upstream, results, [self](const error_code& e, const tcp::endpoint&) {
        if (e) return self->Close();
        asio::async_write(self->m_client, asio::buffer(self->m_reply), [self](const error_code& w, std::size_t) {
          if (w) return self->Close();
          // Two relays run at once, each with its own buffer (m_a carries client to upstream, m_c
          // the way back), so neither direction overwrites the other's data.
          self->Relay(self->m_client, self->m_upstream, self->m_a);
          self->Relay(self->m_upstream, self->m_client, self->m_c);
        });
      });
    });
  }

  // Writes exactly the bytes read and reads again only after the write completes, so buf is never
  // refilled while a write is in flight; any error closes both sockets.
  void Relay(tcp::socket& from, tcp::socket& to, std::array<char, 8192>& buf) {
    auto self = shared_from_this();
    from.async_read_some(asio::buffer(buf), [self, &from, &to, &buf](const error_code& ec, std::size_t n) {
      if (ec) return self->Close();
      asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf](const error_code& e, std::size_t) {
        if (e) return self->Close();
        self->Relay(from, to, buf);
      });
    });
  }

  TestProxy* m_proxy;
  tcp::socket m_client;
  tcp::socket m_upstream;
  tcp::resolver m_resolver;
  asio::streambuf m_in;
  // Scratch space reused by every SOCKS step; the largest single read is 257 bytes, a 255-byte
  // name and two port bytes.
  unsigned char m_b[600] = {};
  std::string m_reply;
  std::string m_credentials;
  std::array<char, 8192> m_a{};
  std::array<char, 8192> m_c{};
};

TestProxy::TestProxy(TestIoThread& io, Options options)
    : m_io(io), m_options(std::move(options)), m_acceptor(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  m_port = m_acceptor.local_endpoint().port();
  m_io.Call([this] { Accept(); });
}

TestProxy::~TestProxy() {
  m_io.Call([this] { Shut(m_acceptor, m_tunnels); });
}

void TestProxy::Accept() {
  m_acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec) return;
    auto tunnel = std::make_shared<Tunnel>(this, std::move(socket));
    // Only a weak_ptr is kept; the tunnel lives through the shared_ptrs in its pending handlers.
    m_tunnels.push_back(tunnel);
    tunnel->Start();
    Accept();
  });
}

void TestProxy::Record(const std::string& entry) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries come from the io thread under the mutex; the Notify after it wakes tests waiting on
    // Log().
    m_log.push_back(entry);
  }
  m_waiter.Notify();
}

std::vector<std::string> TestProxy::Log() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

bool TestProxy::WaitUntil(const std::function<bool()>& pred) { return m_waiter.WaitUntil(pred); }

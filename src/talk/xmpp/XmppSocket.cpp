/*
 * Opens the TCP connection for the XMPP client, either directly or through an HTTPS CONNECT or
 * SOCKS5 proxy, then carries bytes both ways and can switch to TLS in mid-stream. Connect starts a
 * name resolution whose callback posts the addresses onto the io_context. OnResolved drops
 * endpoints of the process's own web interface and connects. OnTcpConnected runs the proxy
 * exchange, chained through ProxyWrite and ProxyRead, and ends in Opened. From there, one
 * outstanding read (ReadLoop and OnRead) and a queue of writes (Write and Flush) run on the plain
 * socket, or on the TLS stream after StartTls. Errors go through Fail, and m_ended makes later
 * handlers return.
 */
#include "talk/xmpp/XmppSocket.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "base/Base64.h"
#include "base/OwnWebAddress.h"
#include "base/Logger.h"
#include "talk/xmpp/Signal.h"

namespace asio = boost::asio;
using boost::system::error_code;

// Sent as the User-Agent header of the HTTPS CONNECT request.
const char XmppSocket::kProxyUserAgent[] = "TavexProxy";

namespace {

// The maximum size of m_proxy_in. A proxy answer head that does not end within this many bytes
// makes async_read_until fail, which is reported as the proxy closing the connection.
const std::size_t kMaxProxyAnswer = 16384;

// Used to skip the TLS server name indication, which carries only host names and not address
// literals.
bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

XmppSocket::XmppSocket(asio::io_context& io, bool tls, const talk_service::XmppClientSettings& settings)
    : m_io(io),
      m_tls(tls),
      m_settings(settings),
      m_socket(io),
      m_timer(io),
      m_proxy_in(kMaxProxyAnswer) {}

// Abandoning the resolution and closing directly, rather than through Fail, means destruction
// raises no signal.
XmppSocket::~XmppSocket() {
  if (m_resolution) m_resolution->Abandon();
  error_code ignored;
  m_socket.close(ignored);
}

// A socket connects only once: after Close, m_ended stays true and Connect returns false. The
// target host and port are kept for the proxy request, while the TCP connection itself goes to the
// proxy when one is set.
bool XmppSocket::Connect(const std::string& host, std::uint16_t port) {
  if (m_state != STATE_CLOSED || m_ended) return false;
  m_target_host = host;
  m_target_port = port;
  m_state = STATE_CONNECTING;
  std::string connect_host = host;
  std::uint16_t connect_port = port;
  if (m_settings.proxy == talk_service::ProxyKind::kHttps ||
      m_settings.proxy == talk_service::ProxyKind::kSocks5) {
    connect_host = m_settings.proxy_host;
    connect_port = m_settings.proxy_port;
  }
  // This timer spans resolution, the TCP connect and the proxy exchange; Opened cancels it.
  ArmTimer(m_settings.connect_timeout_ms, "connect");
  // The answer comes back to this socket's loop while the socket is open; the connect timer bounds
  // the wait.
  std::weak_ptr<XmppSocket> weak = shared_from_this();
  asio::io_context& io = m_io;
  m_resolution = base::DetachedResolution::Start(
      connect_host, std::to_string(connect_port),
      [weak, &io](int error, const std::vector<base::DetachedResolution::Address>& addresses) {
        std::vector<tcp::endpoint> results;
        for (const auto& address : addresses) {
          tcp::endpoint endpoint;
          // Each address is copied byte for byte along with its own length, so IPv4 and IPv6
          // endpoints keep their own sizes.
          std::memcpy(endpoint.data(), &address.address, address.length);
          endpoint.resize(address.length);
          results.push_back(endpoint);
        }
        // Posting moves the work onto the io_context, where OnResolved runs only if the socket
        // still exists.
        asio::post(io, [weak, error, results] {
          if (auto self = weak.lock()) self->OnResolved(error, results);
        });
      });
  // A resolution that cannot start is reported through the same path. It is posted rather than
  // called directly, so Connect returns true before any failure is signalled.
  if (!m_resolution) {
    auto self = shared_from_this();
    asio::post(m_io, [self] { self->OnResolved(EAI_SYSTEM, {}); });
  }
  return true;
}

// expires_after cancels an earlier wait, whose handler then sees an error and returns. The phase
// name goes into the failure message, for example "TLS handshake timed out" with ETIMEDOUT.
void XmppSocket::ArmTimer(int ms, const char* what) {
  m_timer.expires_after(std::chrono::milliseconds(ms));
  std::weak_ptr<XmppSocket> weak = shared_from_this();
  std::string phase(what);
  m_timer.async_wait([weak, phase](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->Fail(ETIMEDOUT, phase + " timed out");
  });
}

// Example: a name that resolves only to the own web interface fails with ECONNREFUSED. If only one
// of two addresses leads there, async_connect tries just the other.
void XmppSocket::OnResolved(int error, const std::vector<tcp::endpoint>& results) {
  if (m_ended) return;
  if (error != 0) return Fail(EHOSTUNREACH, std::string("cannot resolve: ") + ::gai_strerror(error));
  if (results.empty()) return Fail(EHOSTUNREACH, "cannot resolve: no address");
  // Connected as this process's user, the own web user interface would answer as to an
  // administrator: no address that leads there is tried, whoever named it (setting or proxy).
  std::vector<tcp::endpoint> endpoints;
  for (const tcp::endpoint& endpoint : results) {
    if (!base::IsOwnWebEndpoint(endpoint.data(), endpoint.size())) endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) {
    return Fail(ECONNREFUSED, "refused to connect to this connector's own web user interface (port " +
                                  std::to_string(base::OwnWebPort()) + ")");
  }
  auto self = shared_from_this();
  asio::async_connect(m_socket, endpoints,
                      [self](const error_code& e, const tcp::endpoint&) { self->OnTcpConnected(e); });
}

// Nagle's algorithm is turned off, and an error from that option is ignored. kNone and kUnknown
// open directly, without a proxy exchange.
void XmppSocket::OnTcpConnected(const error_code& ec) {
  if (m_ended) return;
  if (ec) return Fail(ECONNREFUSED, "connect failed: " + ec.message());
  error_code ignored;
  m_socket.set_option(tcp::no_delay(true), ignored);
  switch (m_settings.proxy) {
    case talk_service::ProxyKind::kHttps: return StartHttpsProxy();
    case talk_service::ProxyKind::kSocks5: return StartSocks5();
    default: return Opened();
  }
}

// Writes all of m_proxy_out, then calls next. The wipe runs before the ended and error checks, so
// it happens on every outcome.
void XmppSocket::ProxyWrite(std::function<void()> next) {
  auto self = shared_from_this();
  asio::async_write(m_socket, asio::buffer(m_proxy_out), [self, next](const error_code& ec, std::size_t) {
    // The buffer may hold the proxy credentials: wipe it as soon as it is sent.
    std::fill(self->m_proxy_out.begin(), self->m_proxy_out.end(), '\0');
    if (self->m_ended) return;
    if (ec) return self->Fail(ECONNRESET, "proxy write failed");
    next();
  });
}

// Reads exactly length bytes into the start of m_socks_buf, overwriting earlier answers. A short
// answer waits until the proxy closes or the connect timer fires.
void XmppSocket::ProxyRead(std::size_t length, std::function<void()> next) {
  auto self = shared_from_this();
  asio::async_read(m_socket, asio::buffer(m_socks_buf.data(), length),
                   [self, next](const error_code& ec, std::size_t) {
                     if (self->m_ended) return;
                     if (ec) return self->Fail(ECONNRESET, "proxy closed the connection");
                     next();
                   });
}

void XmppSocket::StartHttpsProxy() {
  std::string target = m_target_host + ":" + std::to_string(m_target_port);
  // A target containing ':' is an IPv6 literal and gets brackets, e.g. [::1]:5222. With proxy
  // authentication, the credentials go Base64-encoded in a Basic header.
  if (m_target_host.find(':') != std::string::npos) {
    target = "[" + m_target_host + "]:" + std::to_string(m_target_port);
  }
  m_proxy_out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: " +
                kProxyUserAgent + "\r\n";
  if (m_settings.use_proxy_auth) {
    std::string credentials = m_settings.proxy_user + ":" + m_settings.proxy_password;
    m_proxy_out += "Proxy-Authorization: Basic " +
                   base::Base64::base64_encode(credentials.data(),
                                               static_cast<unsigned int>(credentials.size())) +
                   "\r\n";
  }
  // The blank line ends the request head.
  m_proxy_out += "\r\n";
  ProxyWrite([this] {
    auto self = shared_from_this();
    asio::async_read_until(m_socket, m_proxy_in, "\r\n\r\n", [self](const error_code& ec, std::size_t n) {
      if (self->m_ended) return;
      if (ec) return self->Fail(ECONNRESET, "proxy closed the connection");
      self->OnHttpsProxyAnswer(n);
    });
  });
}

void XmppSocket::OnHttpsProxyAnswer(std::size_t head_length) {
  // async_read_until may read past the blank line. head_length covers the head up to and including
  // it, and whatever follows already belongs to the tunnel, so it is kept in m_leftover for Opened
  // to deliver first.
  std::string head(asio::buffers_begin(m_proxy_in.data()), asio::buffers_begin(m_proxy_in.data()) + head_length);
  m_proxy_in.consume(head_length);
  m_leftover.assign(asio::buffers_begin(m_proxy_in.data()), asio::buffers_end(m_proxy_in.data()));
  m_proxy_in.consume(m_proxy_in.size());
  // "HTTP/1.x 2xx ..."
  std::size_t sp = head.find(' ');
  // Any 2xx status opens the tunnel. Example: "HTTP/1.1 200 Connection established" passes, while
  // a 407 answer fails with its status line in the message.
  if (head.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || sp + 1 >= head.size() ||
      head[sp + 1] != '2') {
    std::string status = head.substr(0, head.find('\r'));
    return Fail(ECONNREFUSED, "proxy refused the tunnel: " + status);
  }
  Opened();
}

void XmppSocket::StartSocks5() {
  // Greeting: version 5, the methods we offer (no authentication; user/password when configured).
  m_proxy_out.assign("\x05", 1);
  if (m_settings.use_proxy_auth) m_proxy_out += std::string("\x02\x00\x02", 3);
  else m_proxy_out += std::string("\x01\x00", 2);
  // Each step is chained: write the greeting, read the two-byte method choice, then continue in
  // OnSocks5Method.
  ProxyWrite([this] { ProxyRead(2, [this] { OnSocks5Method(); }); });
}

// The reply holds the version and the chosen method. Method 2 is accepted only when it was
// offered, that is, when proxy authentication is configured.
void XmppSocket::OnSocks5Method() {
  if (m_socks_buf[0] != 5) return Fail(ECONNREFUSED, "not a SOCKS5 proxy");
  unsigned char method = m_socks_buf[1];
  if (method == 0) return Socks5Request();
  if (method == 2 && m_settings.use_proxy_auth) return Socks5Auth();
  Fail(ECONNREFUSED, "SOCKS5 proxy accepts none of our authentication methods");
}

// Each length is sent as a single byte, hence the 255 limit. A non-zero second byte in the reply
// means the credentials were refused.
void XmppSocket::Socks5Auth() {
  const std::string& user = m_settings.proxy_user;
  const std::string& password = m_settings.proxy_password;
  if (user.size() > 255 || password.size() > 255) return Fail(EINVAL, "SOCKS5 credentials too long");
  m_proxy_out.assign(1, '\x01');
  m_proxy_out += static_cast<char>(user.size());
  m_proxy_out += user;
  m_proxy_out += static_cast<char>(password.size());
  m_proxy_out += password;
  ProxyWrite([this] {
    ProxyRead(2, [this] {
      if (m_socks_buf[1] != 0) return Fail(EACCES, "SOCKS5 proxy refused the credentials");
      Socks5Request();
    });
  });
}

// The target goes as an IPv4 address, an IPv6 address, or a length-prefixed name, followed by the
// port in network byte order: 5222 gives the bytes 0x14 and 0x66.
void XmppSocket::Socks5Request() {
  m_proxy_out.assign("\x05\x01\x00", 3);
  error_code ec;
  asio::ip::address address = asio::ip::make_address(m_target_host, ec);
  if (!ec && address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    m_proxy_out += '\x01';
    m_proxy_out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (!ec && address.is_v6()) {
    auto bytes = address.to_v6().to_bytes();
    m_proxy_out += '\x04';
    m_proxy_out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    if (m_target_host.size() > 255) return Fail(EINVAL, "host name too long for SOCKS5");
    m_proxy_out += '\x03';
    m_proxy_out += static_cast<char>(m_target_host.size());
    m_proxy_out += m_target_host;
  }
  m_proxy_out += static_cast<char>(m_target_port >> 8);
  m_proxy_out += static_cast<char>(m_target_port & 0xff);
  ProxyWrite([this] { ProxyRead(5, [this] { OnSocks5ReplyHead(); }); });
}

// Five bytes were read: the version, the reply code, a reserved byte, the address type and the
// first byte of the bound address. Example: for an IPv4 bound address, 4 - 1 + 2 = 5 bytes remain
// (three address bytes plus the port). For a name, b[4] is its length byte, so length + 2 bytes
// remain. The bound address is read and then discarded.
void XmppSocket::OnSocks5ReplyHead() {
  const auto& b = m_socks_buf;
  if (b[0] != 5 || b[1] != 0) {
    return Fail(ECONNREFUSED, "SOCKS5 proxy refused the connection (reply " + std::to_string(b[1]) + ")");
  }
  // The bound address: we have read its first byte already.
  std::size_t rest;
  switch (b[3]) {
    case 1: rest = 4 - 1 + 2; break;
    case 4: rest = 16 - 1 + 2; break;
    case 3: rest = static_cast<std::size_t>(b[4]) + 2; break;
    default: return Fail(EPROTO, "bad SOCKS5 reply");
  }
  ProxyRead(rest, [this] { Opened(); });
}

// SignalConnected may close the socket, hence the check after it. Leftover bytes from the proxy
// answer are delivered before reading starts, which keeps the stream in order. Writes queued
// before the socket opened are sent by the Flush here.
void XmppSocket::Opened() {
  m_timer.cancel();
  m_state = STATE_OPEN;
  talk_service::RaiseSignal(SignalConnected);
  if (m_ended) return;
  if (!m_leftover.empty()) {
    std::string first;
    first.swap(m_leftover);
    talk_service::RaiseSignal(SignalRead, first.data(), first.size());
    if (m_ended) return;
  }
  ReadLoop();
  Flush();
}

// m_reading allows at most one read at a time. In STATE_TLS_CONNECTING no read starts; a plain
// read that is already pending finishes first, and OnRead then starts the handshake.
void XmppSocket::ReadLoop() {
  if (m_ended || m_reading) return;
  auto self = shared_from_this();
  auto handler = [self](const error_code& ec, std::size_t n) { self->OnRead(ec, n); };
  if (m_state == STATE_OPEN) {
    m_reading = true;
    m_socket.async_read_some(asio::buffer(m_read_buf), handler);
  } else if (m_state == STATE_TLS_OPEN) {
    m_reading = true;
    m_ssl->async_read_some(asio::buffer(m_read_buf), handler);
  }
}

// End of file and a truncated TLS stream are treated as the peer closing, reported with code 0. An
// error whose value is 0 is reported as ECONNRESET, so only a peer close carries code 0.
void XmppSocket::OnRead(const error_code& ec, std::size_t n) {
  m_reading = false;
  if (m_ended) return;
  if (ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return Fail(0, "connection closed by the peer");
    }
    return Fail(ec.value() ? ec.value() : ECONNRESET, "read failed: " + ec.message());
  }
  if (n > 0) talk_service::RaiseSignal(SignalRead, m_read_buf.data(), n);
  if (m_ended) return;
  // When StartTls was called while this read was pending, the handshake starts only now, so it
  // never runs alongside a plain read on the same socket.
  if (m_state == STATE_TLS_CONNECTING) return StartHandshake();
  ReadLoop();
}

// Returns false without closing when TLS is off, the socket is not open, or the CA bundle cannot
// be loaded. The peer must present a certificate matching the domain, over TLS 1.2 or newer. An
// empty ca_file uses the system default paths.
bool XmppSocket::StartTls(const std::string& domain) {
  if (!m_tls || m_state != STATE_OPEN || m_ended) return false;
  m_ssl_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  m_ssl_ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(m_ssl_ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (m_settings.ca_file.empty()) m_ssl_ctx->set_default_verify_paths(ec);
  else m_ssl_ctx->load_verify_file(m_settings.ca_file, ec);
  if (ec) {
    SKY_LOG(error) << "XMPP: cannot load the CA bundle " << m_settings.ca_file << ": " << ec.message();
    return false;
  }
  m_ssl_ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  m_ssl_ctx->set_verify_callback(asio::ssl::host_name_verification(domain));
  m_ssl = std::make_unique<asio::ssl::stream<tcp::socket&>>(m_socket, *m_ssl_ctx);
  if (!IsIpLiteral(domain)) SSL_set_tlsext_host_name(m_ssl->native_handle(), domain.c_str());
  m_tls_domain = domain;
  m_state = STATE_TLS_CONNECTING;
  // With a read pending, the handshake waits for OnRead; otherwise it is posted, so the caller
  // returns before the handshake begins.
  if (!m_reading) {
    auto self = shared_from_this();
    asio::post(m_io, [self] { self->StartHandshake(); });
  }
  return true;
}

// m_handshake_started allows a single handshake, whichever of OnRead or the posted call arrives
// first. Writes queued meanwhile wait, because Flush sends only in the open states.
void XmppSocket::StartHandshake() {
  if (m_ended || m_handshake_started) return;
  m_handshake_started = true;
  ArmTimer(m_settings.connect_timeout_ms, "TLS handshake");
  auto self = shared_from_this();
  m_ssl->async_handshake(asio::ssl::stream_base::client, [self](const error_code& ec) {
    if (self->m_ended) return;
    if (ec) return self->Fail(EPROTO, "TLS handshake with " + self->m_tls_domain + " failed: " + ec.message());
    self->m_timer.cancel();
    self->m_state = STATE_TLS_OPEN;
    talk_service::RaiseSignal(self->SignalTlsConnected);
    if (self->m_ended) return;
    self->ReadLoop();
    self->Flush();
  });
}

// The data is copied into the queue, so the caller's buffer may go away at once. Writes after the
// end are dropped, and nothing is sent until the socket is open.
bool XmppSocket::Write(const char* data, std::size_t length) {
  if (m_ended) return true;
  m_out.emplace_back(data, length);
  Flush();
  return true;
}

// Only one async_write runs at a time, which keeps the queued texts in order; each completion pops
// the front and starts the next. The front string stays in the deque until it is written, which
// keeps its buffer valid.
void XmppSocket::Flush() {
  if (m_ended || m_writing || m_out.empty()) return;
  if (m_state != STATE_OPEN && m_state != STATE_TLS_OPEN) return;
  m_writing = true;
  auto self = shared_from_this();
  auto done = [self](const error_code& ec, std::size_t) {
    self->m_writing = false;
    if (self->m_ended) return;
    if (ec) return self->Fail(ec.value() ? ec.value() : ECONNRESET, "write failed: " + ec.message());
    self->m_out.pop_front();
    self->Flush();
  };
  if (m_state == STATE_OPEN) asio::async_write(m_socket, asio::buffer(m_out.front()), done);
  else asio::async_write(*m_ssl, asio::buffer(m_out.front()), done);
}

// Returns false after the first call. Close raises no signal itself; pending handlers still run
// with their errors and stop at m_ended.
bool XmppSocket::Close() {
  if (m_ended) return false;
  m_ended = true;
  m_state = STATE_CLOSED;
  error_code ignored;
  m_timer.cancel();
  if (m_resolution) m_resolution->Abandon();
  m_socket.shutdown(tcp::socket::shutdown_both, ignored);
  m_socket.close(ignored);
  return true;
}

// The socket is closed before the signal, so the receiver sees an ended socket. The ended check
// means only the first failure is logged and signalled.
void XmppSocket::Fail(int code, const std::string& why) {
  if (m_ended) return;
  SKY_LOG(warning) << "XMPP connection to " << m_target_host << ":" << m_target_port << " ended: " << why;
  Close();
  talk_service::RaiseSignal(SignalCloseEvent, code);
}

#ifndef SKYRELAY_TALK_XMPP_XMPPSOCKET_H
#define SKYRELAY_TALK_XMPP_XMPPSOCKET_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "base/DetachedResolution.h"
#include "talk/xmpp/XmppClientSettings.h"

// The byte stream under the XMPP client: TCP to the server, optionally tunnelled through an HTTPS
// (CONNECT) or SOCKS5 proxy, and TLS once the client asks for it. The server certificate is always
// verified against the CA bundle and the expected name.
//
// Lives on one io_context thread and is held by shared_ptr: pending operations keep it alive, and
// after Close (or the first close event) no callback is raised any more.
class XmppSocket : public std::enable_shared_from_this<XmppSocket> {
 public:
  enum State { STATE_CLOSED, STATE_CONNECTING, STATE_OPEN, STATE_TLS_CONNECTING, STATE_TLS_OPEN };

  static const char kProxyUserAgent[];  // "TavexProxy"

  // Proxy, CA bundle and connect time-out are taken from the settings.
  XmppSocket(boost::asio::io_context& io, bool tls, const talk_service::XmppClientSettings& settings);
  ~XmppSocket();
  XmppSocket(const XmppSocket&) = delete;
  XmppSocket& operator=(const XmppSocket&) = delete;

  // Raised when the TCP connection (and the proxy tunnel) is up.
  std::function<void()> SignalConnected;
  // Raised when the TLS handshake has finished.
  std::function<void()> SignalTlsConnected;
  // Raised for every chunk of bytes read.
  std::function<void(const char* data, std::size_t length)> SignalRead;
  // Raised once when the connection ends without Close: peer closed, failed connect, proxy refusal,
  // TLS failure or time-out. The code is an errno-like value (0 for an orderly end).
  std::function<void(int code)> SignalCloseEvent;

  State state() const { return m_state; }

  // Starts connecting; false (and nothing started) unless the socket is closed and fresh.
  bool Connect(const std::string& host, std::uint16_t port);
  // Queues bytes; they are written once the connection (or TLS, while it is being set up) is open.
  bool Write(const char* data, std::size_t length);
  // Ends the connection without raising SignalCloseEvent. False when already closed.
  bool Close();
  // Switches to TLS, expecting a certificate for the domain. False when TLS is not allowed or the
  // socket is not open. Call it from inside SignalRead or with no read in progress.
  bool StartTls(const std::string& domain);

 private:
  using tcp = boost::asio::ip::tcp;

  void OnResolved(int error, const std::vector<tcp::endpoint>& results);
  void OnTcpConnected(const boost::system::error_code& ec);
  // Sends m_proxy_out to the proxy, then calls `next` (from a handler that keeps the socket alive).
  void ProxyWrite(std::function<void()> next);
  // Reads exactly `length` bytes of the proxy's answer into m_socks_buf, then calls `next`.
  void ProxyRead(std::size_t length, std::function<void()> next);
  void StartHttpsProxy();
  void OnHttpsProxyAnswer(std::size_t head_length);
  void StartSocks5();
  void OnSocks5Method();
  void Socks5Auth();
  void Socks5Request();
  void OnSocks5ReplyHead();
  void Opened();
  void ReadLoop();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void StartHandshake();
  void Flush();
  void Fail(int code, const std::string& why);
  void ArmTimer(int ms, const char* what);

  boost::asio::io_context& m_io;
  bool m_tls;
  talk_service::XmppClientSettings m_settings;  // proxy, CA bundle, time-out
  State m_state = STATE_CLOSED;
  bool m_ended = false;  // Close or a close event happened
  std::string m_target_host;
  std::uint16_t m_target_port = 0;
  std::string m_tls_domain;

  // The name being resolved, on a thread nobody waits for (a DNS server that never answers holds no
  // stop); abandoned on close.
  std::shared_ptr<base::DetachedResolution> m_resolution;
  tcp::socket m_socket;
  boost::asio::steady_timer m_timer;
  std::unique_ptr<boost::asio::ssl::context> m_ssl_ctx;
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket&>> m_ssl;
  bool m_handshake_started = false;

  boost::asio::streambuf m_proxy_in;
  std::string m_proxy_out;
  std::array<unsigned char, 262> m_socks_buf{};

  std::array<char, 16384> m_read_buf{};
  bool m_reading = false;
  std::string m_leftover;  // bytes read past a proxy's answer

  std::deque<std::string> m_out;
  bool m_writing = false;
};

#endif  // SKYRELAY_TALK_XMPP_XMPPSOCKET_H

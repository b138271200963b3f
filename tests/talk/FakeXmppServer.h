#ifndef SKYRELAY_TESTS_TALK_FAKEXMPPSERVER_H
#define SKYRELAY_TESTS_TALK_FAKEXMPPSERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "TestCerts.h"

// Lets a test thread wait for changes made on other threads, without sleeping: every change calls
// Notify, and WaitUntil re-checks its condition after each one (bounded by a generous deadline).
class Waiter {
 public:
  void Notify();
  bool WaitUntil(const std::function<bool()>& pred);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  unsigned long m_version = 0;
};

// One io_context on its own thread for the small servers of a test.
class TestIoThread {
 public:
  TestIoThread();
  ~TestIoThread();
  boost::asio::io_context& io() { return m_io; }
  // Runs f on the io thread and waits for it.
  void Call(const std::function<void()>& f);

 private:
  boost::asio::io_context m_io;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::thread m_thread;
};

// A scriptable XMPP server for the push client's tests: stream, STARTTLS, the token sign-in,
// bind, session and the push subscription, with faults on request.
class FakeXmppServer {
 public:
  // Where a connection is dropped (closed by the server).
  enum Drop { kNever, kOnAccept, kAfterHeader, kAfterStartTls, kDuringTls, kAfterAuth, kAfterBind,
              kAfterSession, kAfterSubscribe };

  struct Options {
    std::string domain = "xmpp.test";
    std::string cert_name = "xmpp.test";  // name the server certificate carries
    bool offer_starttls = true;
    std::vector<std::string> mechanisms{"X-GOOGLE-TOKEN"};
    std::string token = "good-token";     // the one token accepted
    bool offer_session = true;
    bool answer_subscription = true;
    std::string subscription_answer = "result";
    bool silent = false;                  // accept and read, never answer
    Drop drop = kNever;
    // A hostile server: in place of the first stream features it sends these bytes in plain text,
    // then the filler again and again until the connection closes (when a filler is given).
    std::string hostile_features;
    std::string endless_filler;
    // Where an endless filler goes without hostile features: in place of the first stream header,
    // or right after it (between stanzas, where a server's blanks are allowed).
    enum FillerAt { kNoFiller, kBeforeHeader, kAfterHeader };
    FillerAt filler_at = kNoFiller;

    // The default options as tweak changes them: one row of a table of server faults.
    static Options With(const std::function<void(Options&)>& tweak) {
      Options options;
      tweak(options);
      return options;
    }
  };

  explicit FakeXmppServer(TestIoThread& io);
  FakeXmppServer(TestIoThread& io, Options options);
  ~FakeXmppServer();

  std::uint16_t port() const { return m_port; }
  const std::string& ca_file() const { return m_ca_file; }
  const Options& options() const { return m_options; }

  // Sends raw XML to every signed-in connection.
  void Send(const std::string& xml);
  // A push message as the push service sends it; data is put in as given (already encoded).
  void Push(const std::string& from, const std::string& channel, const std::string& data_text);
  // Closes every connection.
  void DropAll();

  // Text of every stanza the server received, in order, over all connections.
  std::vector<std::string> Received();
  int accepted();
  int open_connections();
  // Waits (bounded by a generous deadline) until pred() holds over the server's state.
  bool WaitUntil(const std::function<bool()>& pred);

  class Connection;

 private:
  friend class Connection;
  void Accept();
  void Changed();

  TestIoThread& m_io;
  Options m_options;
  TestCerts m_certs;
  std::string m_ca_file;
  boost::asio::ssl::context m_ssl;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::uint16_t m_port = 0;

  std::mutex m_mutex;
  Waiter m_waiter;
  std::vector<std::string> m_received;
  int m_accepted = 0;
  std::vector<std::weak_ptr<Connection>> m_connections;  // io thread only
  int m_open = 0;
};

// A small HTTP CONNECT or SOCKS5 proxy that relays to its target, for the proxy connect tests.
class TestProxy {
 public:
  enum Kind { kHttpConnect, kSocks5 };
  struct Options {
    Kind kind = kHttpConnect;
    std::string user;      // credentials required when not empty
    std::string password;
  };

  TestProxy(TestIoThread& io, Options options);
  ~TestProxy();
  std::uint16_t port() const { return m_port; }
  // What the proxy saw: the first line or target of each tunnel, and the credentials presented.
  std::vector<std::string> Log();
  bool WaitUntil(const std::function<bool()>& pred);

  class Tunnel;

 private:
  friend class Tunnel;
  void Accept();
  void Record(const std::string& entry);

  TestIoThread& m_io;
  Options m_options;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  Waiter m_waiter;
  std::vector<std::string> m_log;
  std::vector<std::weak_ptr<Tunnel>> m_tunnels;
};

#endif  // SKYRELAY_TESTS_TALK_FAKEXMPPSERVER_H

#ifndef SKYRELAY_TESTS_BASE_TESTHTTPSERVER_H
#define SKYRELAY_TESTS_BASE_TESTHTTPSERVER_H

// Loopback servers for tests: a listening socket on 127.0.0.1 with a port of the system's choosing
// (LoopbackListener), and on it a small HTTP/1.1 server (TestHttpServer) for tests of the fetcher
// and the proxy code: each connection carries one request, answered and closed. The request heads
// it saw are kept for the test to look at.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Reads until the blank line that ends a request head (or until the peer stops sending); answers
// what was read, which may already hold the first bytes after the head.
inline std::string ReadHead(int fd) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("loopback listener: socket");
    sockaddr_in addr = LoopbackAddress(0);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("loopback listener: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // The next connection, or -1 once Stop() was called.
  int Accept() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client >= 0) return client;
    }
    return -1;
  }
  // Wakes a blocked Accept() for good.
  void Stop() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// A loopback port that nothing listens on at the moment of return.
inline int FreeLoopbackPort() { return LoopbackListener().port(); }

class TestHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::string headers;  // extra header lines, each ending in "\r\n"
  };
  // Gets the request line (for instance "GET /x HTTP/1.1") and the whole head.
  using Handler = std::function<Response(const std::string& request_line, const std::string& head)>;

  explicit TestHttpServer(Handler handler)
      : answer_([handler = std::move(handler)](size_t, const std::string& head) {
          Response r = handler(head.substr(0, head.find("\r\n")), head);
          return "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                 std::to_string(r.body.size()) + "\r\nConnection: close\r\n" + r.headers + "\r\n" + r.body;
        }) {
    Start();
  }

  // Answers the n-th connection with the n-th raw answer (the last one for every later connection),
  // sent as it stands: for answers no well-behaved server gives.
  explicit TestHttpServer(std::vector<std::string> raw_answers)
      : answer_([answers = std::move(raw_answers)](size_t n, const std::string&) {
          return answers[std::min(n, answers.size() - 1)];
        }) {
    Start();
  }

  ~TestHttpServer() {
    listener_.Stop();
    thread_.join();
  }

  int port() const { return listener_.port(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<std::string> Heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

 private:
  void Start() {
    thread_ = std::thread([this] {
      for (size_t n = 0;; ++n) {
        const int client = listener_.Accept();
        if (client < 0) return;
        const std::string head = ReadHead(client);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          heads_.push_back(head);
        }
        SendAll(client, answer_(n, head));
        ::close(client);
      }
    });
  }

  std::function<std::string(size_t n, const std::string& head)> answer_;
  LoopbackListener listener_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace test_support

#endif  // SKYRELAY_TESTS_BASE_TESTHTTPSERVER_H

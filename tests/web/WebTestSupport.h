#ifndef SKYRELAY_TESTS_WEB_WEBTESTSUPPORT_H
#define SKYRELAY_TESTS_WEB_WEBTESTSUPPORT_H

#include <string>

namespace webtest {

// A reply as read off the socket until the server closed the connection.
struct Reply {
  std::string raw;
  int status = 0;  // 0 when nothing came back
  std::string content_type;
  std::string body;
};

// Connects to 127.0.0.1:port, writes the request, reads until the server closes.
Reply Exchange(unsigned short port, const std::string& request);

}  // namespace webtest

#endif  // SKYRELAY_TESTS_WEB_WEBTESTSUPPORT_H

#ifndef SKYRELAY_WEB_HEADER_H
#define SKYRELAY_WEB_HEADER_H

#include <string>

namespace http {
namespace server {

struct header {
  std::string name;
  std::string value;
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_HEADER_H

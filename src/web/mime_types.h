#ifndef SKYRELAY_WEB_MIME_TYPES_H
#define SKYRELAY_WEB_MIME_TYPES_H

#include <string>

namespace http {
namespace server {
namespace mime_types {

struct mapping {
  const char* extension;
  const char* mime_type;
};

// File extensions and their types, ended by an empty row.
extern const mapping mappings[];

// The type of an extension (compared exactly, case-sensitive); "text/plain" when it is not listed.
std::string extension_to_type(const std::string& extension);

}  // namespace mime_types
}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_MIME_TYPES_H

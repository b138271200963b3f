/*
 * Maps an extension to a content type by a linear scan of a fixed table, stopping at the row with
 * a null extension; unknown extensions give text/plain.
 */
#include "web/mime_types.h"

namespace http {
namespace server {
namespace mime_types {

const mapping mappings[] = {
    {"gif", "image/gif"},         {"htm", "text/html"},         {"html", "text/html"},
    {"jpg", "image/jpeg"},        {"png", "image/png"},         {"css", "text/css"},
    {"js", "text/javascript"},    {"ls", "text/javascript"},    {"mocha", "text/javascript"},
    {"json", "application/json"}, {nullptr, nullptr},
};

std::string extension_to_type(const std::string& extension) {
  for (const mapping* m = mappings; m->extension; ++m) {
    if (extension == m->extension) return m->mime_type;
  }
  return "text/plain";
}

}  // namespace mime_types
}  // namespace server
}  // namespace http

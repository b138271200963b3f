// URLs from the cloud (job files, tickets) and from settings: the parser and the escaping of values.

#include <cctype>
#include <cstdlib>

#include "base/Url.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::string text = fuzz::Text(data, size);
  base::Url url;
  if (url.Parse(text)) {
    url.GetProtocol();
    url.GetHost();
    url.GetPort();
    url.GetSubPath();
  }
  const std::string escaped = base::Url::Escape(text);
  for (unsigned char c : escaped) {
    if (!std::isalnum(c) && c != '%' && c != '-' && c != '.' && c != '_' && c != '~') std::abort();
  }
  return 0;
}

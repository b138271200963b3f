// Base64 (the cloud's and the push messages' encoded data): decoding anything must not fail, and
// whatever is encoded decodes back to itself.

#include <cstdlib>

#include "base/Base64.h"
#include "fuzz/FuzzSupport.h"
#include "talk/PushTasks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::string text = fuzz::Text(data, size);
  base::Base64::base64_decode(text);
  talk_service::IsStrictBase64(text);
  const std::string encoded = base::Base64::base64_encode(text.data(), static_cast<unsigned int>(text.size()));
  if (!talk_service::IsStrictBase64(encoded) && !text.empty()) std::abort();
  if (base::Base64::base64_decode(encoded) != text) std::abort();
  return 0;
}

// A proxy auto-configuration script's answer, and the bypass list it is checked against: the input
// is "answer\nurl\nbypass list".

#include "fuzz/FuzzSupport.h"
#include "settings/WebProxyUtility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::vector<std::string> parts = fuzz::Split(fuzz::Text(data, size), '\n', 3);
  WebProxy proxy;
  WebProxyUtility::ParsePacAnswer(parts[0], proxy);
  WebProxyUtility::ShouldUrlBypass(parts[1], parts[2]);
  return 0;
}

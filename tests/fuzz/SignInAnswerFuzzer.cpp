// The account service's sign-in answer ("Auth=", "Error=", "CaptchaToken=", "CaptchaUrl=" lines).

#include "fuzz/FuzzSupport.h"
#include "web/LoginGCP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::string text = fuzz::Text(data, size);
  LoginGCP* login = LoginGCP::GetInstance();
  std::string value;
  login->ParseToken(text, value);
  for (const char* key : {"Error=", "CaptchaToken=", "CaptchaUrl=", "Url="}) {
    login->ParseResponseByKey(text, key, value);
  }
  return 0;
}

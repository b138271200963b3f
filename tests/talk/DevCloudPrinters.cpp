/*
 * Registers a printer named talk-test for the given proxy with devcloud's cloud print register
 * endpoint, sending the print token as GoogleLogin auth, and answers the id of the first printer
 * in the JSON reply. It answers an empty string when the request or the JSON parse fails.
 */
#include "DevCloudPrinters.h"

#include <memory>

#include <curl/curl.h>
#include <json/json.h>

#include "base/CurlSetup.h"
#include "base/SimpleUrlFetcher.h"

std::string RegisterPrinter(const testsupport::DevCloud& cloud, const std::string& print_token,
                            const std::string& proxy) {
  base::CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  base::CurlSettings settings;
  settings.ca_file = cloud.ca_file();
  base::ConfigureCurlHandle(curl.get(), settings);
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: GoogleLogin auth=" + print_token).c_str());
  headers = curl_slist_append(headers, "X-CloudPrint-Proxy: Chrome");
  std::string form = "proxy=" + proxy + "&printer=talk-test&capabilities=%7B%7D";
  std::string url = cloud.cloudprint_url() + "/register";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // A "*" no-proxy list makes curl go straight to devcloud even when the environment names a
  // proxy.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, base::writeResponseString);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  // curl needs the header list only while perform runs, so it is freed right after.
  curl_slist_free_all(headers);
  Json::Value answer;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (rc != CURLE_OK || !reader->parse(body.data(), body.data() + body.size(), &answer, &errors)) return "";
  return answer["printers"][0]["id"].asString();
}

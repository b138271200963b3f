/*
 * Tests DevCloud against the running service. CloudRequest acts as the connector: it sends one
 * cloud print request over TLS, verified with devcloud's CA file, as a GET or, when form parts are
 * given, as a multipart POST, and it returns the status and body. The first test registers a
 * printer, queues a job through the admin API and fetches it with its document and ticket. It then
 * reports the job done and checks the request log and token revocation. The second test checks
 * that destroying DevCloud ends the process and removes its folder.
 */
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/CurlSetup.h"
#include "base/SimpleUrlFetcher.h"
#include "support/DevCloud.h"

namespace {

using testsupport::DevCloud;
using testsupport::ParseJson;

// status stays 0 when the request never got an answer.
struct Answer {
  long status = 0;
  std::string body;
};

// One cloud print request over verified TLS, with the headers the connector sends; form parts are
// sent as a multipart POST.
Answer CloudRequest(const DevCloud& cloud, const std::string& url, const std::string& token,
                    const std::vector<std::pair<std::string, std::string>>& parts = {}) {
  base::CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  base::CurlSettings settings;
  settings.ca_file = cloud.ca_file();
  // EXPECT is used rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value; a failure is recorded and the request still runs.
  EXPECT_EQ(CURLE_OK, base::ConfigureCurlHandle(curl.get(), settings));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  // Each append takes the list out of the unique_ptr and puts back the list it returns, so the
  // whole list is freed at scope end.
  headers.reset(curl_slist_append(headers.release(), ("Authorization: GoogleLogin auth=" + token).c_str()));
  headers.reset(curl_slist_append(headers.release(), "X-CloudPrint-Proxy: Chrome"));
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
  // Without parts no mime body is set, so the request stays a plain GET.
  if (!parts.empty()) {
    mime.reset(curl_mime_init(curl.get()));
    for (const auto& [name, value] : parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
  }
  Answer answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, base::writeResponseString);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  // The url is printed with a failure to show which call failed.
  EXPECT_EQ(CURLE_OK, curl_easy_perform(curl.get())) << url;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

TEST(DevCloudFixture, RegistersPrinterAndCarriesAJobToItsReportedStatus) {
  DevCloud cloud;
  // rfind from position 0 tests a prefix: it answers 0 only when the URL starts with that text.
  ASSERT_EQ(0u, cloud.cloudprint_url().rfind("https://127.0.0.1:", 0));
  ASSERT_GT(cloud.xmpp_port(), 0);
  ASSERT_TRUE(std::filesystem::exists(cloud.ca_file()));
  const std::string token = cloud.IssueTokens()["print_token"].asString();

  Answer reg = CloudRequest(cloud, cloud.cloudprint_url() + "/register", token,
                            {{"proxy", "proxy-1"}, {"printer", "Desk"}, {"status", "online"},
                             {"capabilities", "*PPD-Adobe: \"4.3\""}, {"capsHash", "h1"}});
  ASSERT_EQ(200, reg.status) << reg.body;
  // The register answer holds a "printers" array whose first entry is the new printer.
  const std::string printer_id = ParseJson(reg.body)["printers"][0]["id"].asString();
  ASSERT_FALSE(printer_id.empty());
  ASSERT_EQ(1u, cloud.ListPrinters().size());
  EXPECT_EQ("h1", cloud.ListPrinters()[0]["capsHash"].asString());

  Json::Value ticket(Json::objectValue);
  ticket["PageSize"] = "A4";
  const std::string job_id = cloud.QueueJob("Desk", "%PDF-1.4 test", ticket, {"t1"})["id"].asString();
  // A job that has just been queued reads as "queued" before any fetch.
  EXPECT_EQ("queued", cloud.GetJob(job_id)["status"].asString());

  Json::Value fetched =
      ParseJson(CloudRequest(cloud, cloud.cloudprint_url() + "/fetch?printerid=" + printer_id + "&deb=poll",
                         token).body);
  ASSERT_TRUE(fetched["success"].asBool());
  ASSERT_EQ(1u, fetched["jobs"].size());
  Answer doc = CloudRequest(cloud, fetched["jobs"][0]["fileUrl"].asString(), token);
  EXPECT_EQ("%PDF-1.4 test", doc.body);
  EXPECT_EQ("A4", ParseJson(CloudRequest(cloud, fetched["jobs"][0]["ticketUrl"].asString(), token).body)
                      ["PageSize"].asString());

  Answer control = CloudRequest(
      cloud, cloud.cloudprint_url() + "/control?jobid=" + job_id + "&status=done", token);
  EXPECT_TRUE(ParseJson(control.body)["success"].asBool());
  // The control answer alone does not show that devcloud stored the status; the admin wait
  // confirms it.
  EXPECT_TRUE(cloud.WaitForJobStatus(job_id, "done", std::chrono::seconds(5)));

  // The request log masks the token; a revoked token is refused.
  Json::Value fetches;
  ASSERT_TRUE(cloud.WaitForRequests("cloudprint", "/cloudprint/fetch", 1, std::chrono::seconds(5),
                                    &fetches));
  // The token must not appear in the log; only the masked form is stored.
  EXPECT_EQ("GoogleLogin auth=***", fetches[0]["headers"]["Authorization"].asString());
  cloud.Revoke();
  // After Revoke the same token is refused with 403.
  EXPECT_EQ(403, CloudRequest(cloud, cloud.cloudprint_url() + "/list?proxy=proxy-1", token).status);
}

TEST(DevCloudFixture, StopsTheServiceAndRemovesItsFolder) {
  std::string dir;
  int pid = 0;
  {
    DevCloud cloud;
    dir = cloud.state_dir();
    // The pid comes from endpoints.json, so the test can probe the process after the object is
    // gone.
    pid = cloud.endpoints()["pid"].asInt();
    ASSERT_TRUE(std::filesystem::exists(dir));
    ASSERT_EQ(0, kill(pid, 0));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // kill with signal 0 only probes; it fails once Stop has reaped the process.
  EXPECT_NE(0, kill(pid, 0));
}

}  // namespace

// The cloud print and e-mail print requests against devcloud, over real sockets and verified TLS.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/Ascii85.h"
#include "base/Base64.h"
#include "base/LogCapture.h"
#include "base/ProcessMemory.h"
#include "base/TempFolder.h"
#include "base/TestHttpServer.h"
#include "base/Utility.h"
#include "service/ServiceProxy.h"
#include "service/ServiceResult.h"
#include "settings/WebProxy.h"
#include "support/DevCloud.h"
#include "ForwardProxy.h"

#if defined(__SANITIZE_ADDRESS__)
// The large download's peak memory is measured in this program: keep AddressSanitizer from holding
// freed TLS record buffers in its quarantine, which would look like growth.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
#endif

namespace {

using test_support::ReadFile;
using test_support::TestHttpServer;
using testsupport::DevCloud;

// A peer that sends a head (and maybe a whole body) and then one line after another without end,
// until the client goes away; counts what it sent.
class EndlessLinesServer {
 public:
  EndlessLinesServer(std::string start, std::string line)
      : start_(std::move(start)), line_(std::move(line)), thread_([this] { Serve(); }) {}
  ~EndlessLinesServer() {
    listener_.Stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  size_t sent() const { return sent_; }

 private:
  void Serve() {
    for (;;) {
      const int client = listener_.Accept();
      if (client < 0) return;
      test_support::ReadHead(client);
      if (test_support::SendAll(client, start_)) {
        sent_ += start_.size();
        while (test_support::SendAll(client, line_)) sent_ += line_.size();
      }
      ::close(client);
    }
  }

  const std::string start_, line_;
  std::atomic<size_t> sent_{0};
  test_support::LoopbackListener listener_;
  std::thread thread_;
};

class ServiceProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new DevCloud();
    token_ = new std::string(cloud_->IssueTokens()["print_token"].asString());
  }
  static void TearDownTestSuite() {
    delete token_;
    delete cloud_;
  }
  void SetUp() override {
    cloud_->Admin("DELETE", "/faults");
    cloud_->ClearRequests();
  }

  // A file name in this test's own folder, removed with it.
  boost::filesystem::path Scratch(const std::string& name) const { return (folder_ / name).string(); }

  static const DevCloud& cloud() { return *cloud_; }
  static const std::string& token() { return *token_; }
  static const std::string& base() { return cloud_->cloudprint_url(); }

  static ServiceProxy::Options Options() {
    ServiceProxy::Options options;
    options.curl.ca_file = cloud_->ca_file();
    return options;
  }

  // A printer as the connector builds it from a local queue; proxy ids keep the tests apart.
  static CloudPrinterInfo LocalPrinter(const std::string& proxy_id, const std::string& name) {
    CloudPrinterInfo printer;
    printer.proxy_id = proxy_id;
    printer.name = name;
    printer.description = "Second floor";
    printer.status = "online";
    printer.SetCapabilities("*PPD-Adobe: \"4.3\"\n*ModelName: \"Tavex 100\"\n", "application/vnd.cups-ppd");
    printer.SetDefaults("{\"copies\": 1}", "application/json");
    printer.AddTag("location", "Hall 2");
    printer.AddTag("drivername", "Tavex");
    return printer;
  }

  static void Fault(const std::string& path, const Json::Value& fault) {
    Json::Value body = fault;
    body["path"] = path;
    cloud_->InjectFault(body);
  }

  // The logged requests whose path ends with suffix.
  static std::vector<Json::Value> Logged(const std::string& suffix) {
    std::vector<Json::Value> found;
    for (const Json::Value& request : cloud_->Requests()) {
      const std::string path = request["path"].asString();
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(request);
      }
    }
    return found;
  }

  static std::vector<std::string> FormNames(const Json::Value& request) {
    std::vector<std::string> names;
    for (const Json::Value& part : request["form"]) names.push_back(part["name"].asString());
    return names;
  }

  static DevCloud* cloud_;
  static std::string* token_;
  test_support::TempFolder folder_{"skyservice"};
};

DevCloud* ServiceProxyTest::cloud_ = nullptr;
std::string* ServiceProxyTest::token_ = nullptr;

TEST_F(ServiceProxyTest, RegisterListAndDeleteAgreeWithTheCloud) {
  ServiceProxy service(Options());
  CloudPrinterInfo printer = LocalPrinter("proxy-register", "A+B Printer");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), printer));
  EXPECT_FALSE(printer.id.empty());
  EXPECT_EQ("A+B Printer", printer.name);  // as the service stored it

  const std::vector<Json::Value> sent = Logged("/register");
  ASSERT_EQ(1u, sent.size());
  const Json::Value& request = sent[0];
  EXPECT_EQ("POST", request["method"].asString());
  EXPECT_EQ("GoogleLogin auth=***", request["headers"]["Authorization"].asString());
  EXPECT_EQ("Chrome", request["headers"]["X-CloudPrint-Proxy"].asString());
  EXPECT_EQ((std::vector<std::string>{"proxy", "printer", "description", "status", "tag", "tag", "tag",
                                      "capabilities", "capsHash", "defaults"}),
            FormNames(request));
  const Json::Value& form = request["form"];
  EXPECT_EQ("A%2bB Printer", form[1]["value"].asString());
  EXPECT_EQ("__cp__drivername=Tavex", form[4]["value"].asString());
  EXPECT_EQ("__cp__location=Hall 2", form[5]["value"].asString());
  EXPECT_EQ("__cp__tagshash=" + printer.tags_hash, form[6]["value"].asString());
  EXPECT_EQ("application/vnd.cups-ppd", form[7]["content_type"].asString());
  EXPECT_EQ("application/json", form[9]["content_type"].asString());
  for (int plain : {0, 1, 2, 3, 4, 8}) EXPECT_TRUE(form[plain]["content_type"].asString().empty()) << plain;

  // devcloud recomputes both digests from what it received with its own implementation.
  const Json::Value stored = cloud().Admin("GET", "/printers/" + printer.id);
  EXPECT_EQ(printer.caps_hash, stored["computed_caps_hash"].asString());
  EXPECT_EQ(printer.tags_hash, stored["computed_tags_hash"].asString());

  boost::shared_ptr<CloudPrinterList> listed;
  ASSERT_EQ(SERVICE_OK, service.ListPrinters(base(), token(), "proxy-register", listed));
  ASSERT_EQ(1u, listed->size());
  EXPECT_TRUE(*listed->front() == printer);  // nothing to update after a restart

  cloud().ClearRequests();
  EXPECT_EQ(SERVICE_OK, service.UpdatePrinter(base(), token(), *listed->front(), printer));
  EXPECT_TRUE(cloud().Requests().empty());

  ASSERT_EQ(SERVICE_OK, service.DeletePrinter(base(), token(), printer));
  ASSERT_EQ(SERVICE_OK, service.ListPrinters(base(), token(), "proxy-register", listed));
  EXPECT_TRUE(listed->empty());

  // A job fetch for the deleted printer is the service's word that it has no such printer; a fetch
  // that merely fails is not.
  boost::shared_ptr<CloudPrintJobList> jobs;
  bool gone = false;
  EXPECT_EQ(SERVICE_ERROR_FAILED, service.GetAvailableJobs(base(), token(), printer.id, "poll", jobs, &gone));
  EXPECT_TRUE(gone);
  Json::Value fault;
  fault["path"] = "/cloudprint/fetch";
  fault["status"] = 500;
  cloud().InjectFault(fault);
  EXPECT_EQ(SERVICE_ERROR_FAILED, service.GetAvailableJobs(base(), token(), printer.id, "poll", jobs, &gone));
  EXPECT_FALSE(gone);
}

TEST_F(ServiceProxyTest, UpdateSendsOnlyWhatChanged) {
  ServiceProxy service(Options());
  CloudPrinterInfo current = LocalPrinter("proxy-update", "Desk");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), current));

  struct Case {
    const char* what;
    std::function<void(CloudPrinterInfo&)> change;
    const char* method;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"status", [](CloudPrinterInfo& p) { p.status = "offline"; }, "POST", {"status"}},
      {"name and description",
       [](CloudPrinterInfo& p) {
         p.name = "Desk+1";
         p.description = "Moved";
       },
       "POST", {"printer", "description"}},
      {"tags", [](CloudPrinterInfo& p) { p.AddTag("location", "Hall 3"); }, "POST",
       {"remove_tag", "tag", "tag", "tag"}},
      {"capabilities", [](CloudPrinterInfo& p) { p.SetCapabilities("*PPD-Adobe: \"4.3\"\n", "application/vnd.cups-ppd"); },
       "POST", {"capabilities", "capsHash", "defaults"}},
      {"tags hash emptied", [](CloudPrinterInfo& p) { p.tags_hash.clear(); }, "GET", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloudPrinterInfo updated = current;
    c.change(updated);
    cloud().ClearRequests();
    ASSERT_EQ(SERVICE_OK, service.UpdatePrinter(base(), token(), current, updated));
    const std::vector<Json::Value> sent = Logged("/update");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.method, sent[0]["method"].asString());
    EXPECT_EQ("printerid=" + current.id, sent[0]["query"].asString());
    EXPECT_EQ(c.parts, FormNames(sent[0]));
    if (updated.tags_hash.empty()) continue;
    current = updated;
  }

  // The tags were replaced, not added to; the cloud's record matches the last one sent.
  const Json::Value stored = cloud().Admin("GET", "/printers/" + current.id);
  std::set<std::string> tags;
  for (const Json::Value& tag : stored["tags"]) tags.insert(tag.asString());
  EXPECT_EQ((std::set<std::string>{"__cp__drivername=Tavex", "__cp__location=Hall 3",
                                   "__cp__tagshash=" + current.tags_hash}),
            tags);
  EXPECT_EQ(current.tags_hash, stored["computed_tags_hash"].asString());
  EXPECT_EQ(current.caps_hash, stored["computed_caps_hash"].asString());
  EXPECT_EQ("Desk+1", stored["name"].asString());
  boost::shared_ptr<CloudPrinterList> listed;
  ASSERT_EQ(SERVICE_OK, service.ListPrinters(base(), token(), "proxy-update", listed));
  ASSERT_EQ(1u, listed->size());
  EXPECT_TRUE(*listed->front() == current);
}

TEST_F(ServiceProxyTest, FetchesJobsDownloadsThemAndReportsStatus) {
  ServiceProxy service(Options());
  CloudPrinterInfo printer = LocalPrinter("proxy-jobs", "Photo");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), printer));

  boost::shared_ptr<CloudPrintJobList> jobs(new CloudPrintJobList(1));
  ASSERT_EQ(SERVICE_OK, service.GetAvailableJobs(base(), token(), printer.id, "poll", jobs));
  EXPECT_TRUE(jobs->empty());  // the service's answer for a printer without jobs

  const std::string image("\xFF\xD8\xFF\xE0\0JFIF\0jpeg bytes", 20);
  Json::Value ticket(Json::objectValue);
  ticket["copies"] = 2;
  const std::string job_id =
      cloud().QueueJob(printer.id, image, ticket, {"From Tavex ePrint"}, "image/jpeg", "Holiday")["id"].asString();
  ASSERT_EQ(SERVICE_OK, service.GetAvailableJobs(base(), token(), printer.id, "poll", jobs));
  ASSERT_EQ(1u, jobs->size());
  const CloudPrintJob& job = *jobs->front();
  EXPECT_EQ(job_id, job.id);
  EXPECT_EQ("Holiday", job.title);
  EXPECT_EQ("image/jpeg", job.content_type);
  EXPECT_EQ(std::vector<std::string>{"From Tavex ePrint"}, job.tags);
  EXPECT_EQ("printerid=" + printer.id + "&deb=poll", Logged("/fetch").back()["query"].asString());

  std::string ticket_type, ticket_text;
  ASSERT_EQ(SERVICE_OK, service.UrlFetch(base(), job.ticket_url, token(), ticket_type, ticket_text));
  EXPECT_EQ(0u, ticket_type.find("application/json"));
  EXPECT_EQ(2, testsupport::ParseJson(ticket_text)["copies"].asInt());

  const boost::filesystem::path file = Scratch("doc");
  std::string type = "image/jpeg";
  ASSERT_EQ(SERVICE_OK, service.UrlFetch(base(), job.file_url, token(), type, file));
  EXPECT_EQ("image/jpeg", type);
  EXPECT_EQ(image, ReadFile(file.string()));
  EXPECT_EQ("image/jpeg", Logged("/download").back()["headers"]["Accept"].asString());
  EXPECT_EQ("GoogleLogin auth=***", Logged("/download").back()["headers"]["Authorization"].asString());

  type.clear();  // no type asked for: no Accept line of ours
  ASSERT_EQ(SERVICE_OK, service.UrlFetch(base(), job.file_url, token(), type, file));
  EXPECT_EQ("image/jpeg", type);
  EXPECT_EQ("*/*", Logged("/download").back()["headers"]["Accept"].asString());

  ASSERT_EQ(SERVICE_OK, service.UpdateJobStatus(base(), token(), job_id, JOB_STATUS_IN_PROGRESS));
  EXPECT_EQ("in_progress", cloud().GetJob(job_id)["status"].asString());
  ASSERT_EQ(SERVICE_OK, service.UpdateJobStatus(base(), token(), job_id, JOB_STATUS_DONE));
  EXPECT_EQ("done", cloud().GetJob(job_id)["status"].asString());
}

TEST_F(ServiceProxyTest, ResultCodes) {
  ServiceProxy service(Options());
  CloudPrinterInfo printer = LocalPrinter("proxy-codes", "Codes");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), printer));

  struct Case {
    const char* what;
    Json::Value fault;  // null: no fault
    std::string token;
    int success_answer;  // DeletePrinter of an unknown printer id, or with the fault
    int list_answer;     // ListPrinters
  };
  auto fault = [](const char* key, const Json::Value& value, int count = 1) {
    Json::Value f;
    f[key] = value;
    f["count"] = count;
    return f;
  };
  const Case cases[] = {
      {"missing token", Json::Value(), "", SERVICE_ERROR_UNAUTHORIZED, SERVICE_ERROR_UNAUTHORIZED},
      {"refused token", Json::Value(), "not-a-token", SERVICE_ERROR_FORBIDDEN, SERVICE_ERROR_FORBIDDEN},
      {"401", fault("status", 401), token(), SERVICE_ERROR_UNAUTHORIZED, SERVICE_ERROR_UNAUTHORIZED},
      {"403", fault("status", 403), token(), SERVICE_ERROR_FORBIDDEN, SERVICE_ERROR_FORBIDDEN},
      {"500", fault("status", 500), token(), SERVICE_ERROR_FAILED, SERVICE_ERROR_FAILED},
      {"html with 200", fault("body", "<html><body>Maintenance</body></html>"), token(),
       SERVICE_ERROR_BAD_RESPONSE, SERVICE_ERROR_FAILED},
      {"top-level array", fault("body", "[{\"success\": true}]"), token(), SERVICE_ERROR_BAD_RESPONSE,
       SERVICE_ERROR_FAILED},
      {"wrong type", fault("body", "{\"success\": \"yes\", \"printers\": 3}"), token(),
       SERVICE_ERROR_BAD_RESPONSE, SERVICE_ERROR_FAILED},
      {"success false", fault("body", "{\"success\": false}"), token(), SERVICE_ERROR_FAILED,
       SERVICE_ERROR_FAILED},
      // The first drop, on the kept connection, costs no try.
      {"connection dropped three times", fault("drop", true, 3), token(), SERVICE_ERROR_REQUEST_FAILED,
       SERVICE_ERROR_REQUEST_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.fault.isNull()) Fault("/cloudprint/delete", c.fault);
    EXPECT_EQ(c.success_answer, service.DeletePrinter(base(), c.token, printer));
    if (!c.fault.isNull()) Fault("/cloudprint/list", c.fault);
    boost::shared_ptr<CloudPrinterList> listed;
    EXPECT_EQ(c.list_answer, service.ListPrinters(base(), c.token, "proxy-codes", listed));
    EXPECT_FALSE(listed);  // left as given
  }

  // Nothing listens on the port any more.
  std::string closed;
  {
    TestHttpServer gone([](const std::string&, const std::string&) {
      return TestHttpServer::Response();
    });
    closed = gone.Url("/cloudprint");
  }
  boost::shared_ptr<CloudPrintJobList> jobs;
  EXPECT_EQ(SERVICE_ERROR_REQUEST_FAILED, service.GetAvailableJobs(closed, token(), printer.id, "poll", jobs));

  // A service that takes the request and does not answer is given up on.
  ServiceProxy::Options impatient = Options();
  impatient.curl.transfer_timeout = std::chrono::milliseconds(300);
  Json::Value slow;
  slow["delay_ms"] = 3000;
  slow["count"] = 2;
  Fault("/cloudprint/list", slow);
  boost::shared_ptr<CloudPrinterList> never;
  EXPECT_EQ(SERVICE_ERROR_REQUEST_FAILED, ServiceProxy(impatient).ListPrinters(base(), token(), "proxy-codes", never));

  // An invalid printer is refused before anything is sent.
  CloudPrinterInfo no_caps = printer;
  no_caps.caps_hash.clear();
  cloud().ClearRequests();
  EXPECT_EQ(SERVICE_ERROR_INVALID_PRINTER, service.RegisterPrinter(base(), token(), no_caps));
  EXPECT_TRUE(cloud().Requests().empty());

  // A registration answered without a printer leaves the record alone.
  Fault("/cloudprint/register", fault("body", "{\"success\": true, \"printers\": []}"));
  CloudPrinterInfo again = LocalPrinter("proxy-codes", "Again");
  EXPECT_EQ(SERVICE_ERROR_FAILED, service.RegisterPrinter(base(), token(), again));
  EXPECT_TRUE(again.id.empty());
}

TEST_F(ServiceProxyTest, RetriesOnlyWhatIsSafeToRepeat) {
  ServiceProxy service(Options());
  Json::Value drop;
  drop["drop"] = true;

  // A lost answer to a listing is asked again.
  Fault("/cloudprint/list", drop);
  boost::shared_ptr<CloudPrinterList> listed;
  EXPECT_EQ(SERVICE_OK, service.ListPrinters(base(), token(), "proxy-retry", listed));
  EXPECT_EQ(2u, Logged("/list").size());

  // A registration the service may have received is not sent a second time.
  Fault("/cloudprint/register", drop);
  CloudPrinterInfo printer = LocalPrinter("proxy-retry", "Once");
  EXPECT_EQ(SERVICE_ERROR_REQUEST_FAILED, service.RegisterPrinter(base(), token(), printer));
  EXPECT_EQ(1u, Logged("/register").size());
  ASSERT_EQ(SERVICE_OK, service.ListPrinters(base(), token(), "proxy-retry", listed));
  EXPECT_TRUE(listed->empty());

  // The job status report makes one attempt: dropped on its kept connection, it goes once more on
  // a new one (nothing of an answer came, so the server may have closed the connection as it
  // idled); dropped there too, it has failed.
  drop["count"] = 2;
  Fault("/cloudprint/control", drop);
  EXPECT_EQ(SERVICE_ERROR_REQUEST_FAILED, service.UpdateJobStatus(base(), token(), "job", JOB_STATUS_DONE));
  EXPECT_EQ(2u, Logged("/control").size());
}

TEST_F(ServiceProxyTest, DownloadsAreGuarded) {
  ServiceProxy service(Options());
  std::string type, body;

  // The print token goes to the cloud print service's own host only.
  TestHttpServer other([](const std::string&, const std::string&) {
    return TestHttpServer::Response{200, "document", "Content-Type: application/pdf\r\n"};
  });
  ASSERT_EQ(SERVICE_OK, service.UrlFetch(base(), other.Url("/doc"), token(), type, body));
  EXPECT_EQ("document", body);
  EXPECT_EQ("application/pdf", type);
  ASSERT_EQ(1u, other.Heads().size());
  EXPECT_EQ(std::string::npos, other.Heads()[0].find("Authorization"));
  EXPECT_EQ(std::string::npos, other.Heads()[0].find(token()));

  // Only http and https, and only a URL whose host and port can be read: none of the others can
  // ever come to work.
  const boost::filesystem::path file = Scratch("doc");
  type = "keep";
  const std::string port = std::to_string(other.port());
  for (const std::string& url :
       {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/doc"), std::string("not a url"),
        "http://127.0.0.1:+" + port + "/doc", "http://127.0.0.1%3a" + port + "/doc",
        "http://127.0.0.1%25lo:" + port + "/doc", "http://localhost:-" + port + "/doc",
        "http://[::1%25lo]:+" + port + "/doc"}) {
    EXPECT_EQ(SERVICE_ERROR_BAD_URL, service.UrlFetch(base(), url, token(), type, body)) << url;
    EXPECT_EQ(SERVICE_ERROR_BAD_URL, service.UrlFetch(base(), url, token(), type, file)) << url;
    EXPECT_EQ("keep", type);
  }
  EXPECT_FALSE(boost::filesystem::exists(file));
  EXPECT_EQ(1u, other.Heads().size());

  // What the answer's status says of the next try: 5xx and 408 pass, 429 is a rate limit, 404 and
  // 410 may not change. The status is handed back.
  for (const auto& c : {std::make_pair(500, SERVICE_ERROR_UNAVAILABLE), std::make_pair(503, SERVICE_ERROR_UNAVAILABLE),
                        std::make_pair(408, SERVICE_ERROR_UNAVAILABLE), std::make_pair(429, SERVICE_ERROR_RATE_LIMITED),
                        std::make_pair(404, SERVICE_ERROR_FAILED), std::make_pair(410, SERVICE_ERROR_FAILED)}) {
    TestHttpServer answering([&c](const std::string&, const std::string&) {
      return TestHttpServer::Response{c.first, "no", ""};
    });
    long status = 0;
    EXPECT_EQ(c.second, service.UrlFetch(base(), answering.Url("/t"), token(), type, body, &status)) << c.first;
    EXPECT_EQ(c.first, status);
    EXPECT_EQ(c.second, service.UrlFetch(base(), answering.Url("/d"), token(), type, file, &status)) << c.first;
    EXPECT_EQ(c.first, status);
  }
  EXPECT_TRUE(IsPassingServiceFailure(SERVICE_ERROR_REQUEST_FAILED));
  EXPECT_FALSE(IsPassingServiceFailure(SERVICE_ERROR_FAILED));

  // A transfer cut short by the stop is no failure of the service, and is not logged as one.
  {
    ServiceProxy::Options stopping = Options();
    std::atomic<bool> stop{true};
    stopping.curl.cancel = &stop;
    ServiceProxy stopped(stopping);
    test_support::LogCapture log(base::debug);
    EXPECT_EQ(SERVICE_ERROR_STOPPED, stopped.UrlFetch(base(), other.Url("/doc"), token(), type, body));
    EXPECT_EQ(SERVICE_ERROR_STOPPED, stopped.UrlFetch(base(), other.Url("/doc"), token(), type, file));
    EXPECT_EQ(std::string::npos, log.Text().find("Error occurred in performing CURL request")) << log.Text();
  }

  // A file that cannot be written fails the download, as a fault of this machine.
  EXPECT_EQ(SERVICE_ERROR_NOT_STORED,
            service.UrlFetch(base(), other.Url("/doc"), token(), type, file / "missing-folder" / "doc"));

  // A host that was not given the token cannot refuse it: its 401 or 403 is a plain failure.
  for (int status : {401, 403}) {
    TestHttpServer refusing([status](const std::string&, const std::string&) {
      return TestHttpServer::Response{status, "refused", ""};
    });
    EXPECT_EQ(SERVICE_ERROR_FAILED, service.UrlFetch(base(), refusing.Url("/t"), token(), type, body)) << status;
    EXPECT_EQ(SERVICE_ERROR_FAILED, service.UrlFetch(base(), refusing.Url("/d"), token(), type, file)) << status;
  }

  // A transfer cut short is tried again from the start: no bytes of the first attempt remain.
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nABCDE";
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123456789";
  {
    TestHttpServer flaky({cut, whole});
    ASSERT_EQ(SERVICE_OK, service.UrlFetch(base(), flaky.Url("/t"), token(), type, body));
    EXPECT_EQ("0123456789", body);
  }
  {
    TestHttpServer flaky({cut, whole});
    ASSERT_EQ(SERVICE_OK, service.UrlFetch(base(), flaky.Url("/d"), token(), type, file));
    EXPECT_EQ("0123456789", ReadFile(file.string()));
  }
  {
    TestHttpServer broken({cut});
    EXPECT_EQ(SERVICE_ERROR_REQUEST_FAILED, service.UrlFetch(base(), broken.Url("/d"), token(), type, file));
    EXPECT_EQ(2u, broken.Heads().size());
  }
}

TEST_F(ServiceProxyTest, LargeDocumentIsStreamedToTheFile) {
  ServiceProxy service(Options());
  CloudPrinterInfo printer = LocalPrinter("proxy-large", "Large");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), printer));

  const size_t size = 100u * 1024 * 1024;
  const boost::filesystem::path source = Scratch("source");
  {
    std::ofstream out(source.string(), std::ios::binary);
    std::string block(1024 * 1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
    for (size_t written = 0; written < size; written += block.size()) out.write(block.data(), block.size());
  }
  Json::Value job;
  job["printer"] = printer.id;
  job["document_path"] = source.string();
  job["content_type"] = "application/pdf";
  cloud().QueueJob(job);
  boost::shared_ptr<CloudPrintJobList> jobs;
  ASSERT_EQ(SERVICE_OK, service.GetAvailableJobs(base(), token(), printer.id, "poll", jobs));
  ASSERT_EQ(1u, jobs->size());

  const boost::filesystem::path file = Scratch("doc");
  std::string type;
  // The peak starts again from the current resident size, so that earlier tests do not hide growth.
  test_support::ResetPeakRss();
  const long before = test_support::ProcessStatusKb("VmRSS:");
  ASSERT_EQ(SERVICE_OK, service.UrlFetch(base(), jobs->front()->file_url, token(), type, file));
  const long grown_kb = test_support::ProcessStatusKb("VmHWM:") - before;
  EXPECT_EQ(size, boost::filesystem::file_size(file));
  EXPECT_EQ(base::Utility::Md5Generate(ReadFile(source.string()).substr(size - 4096)),
            base::Utility::Md5Generate(ReadFile(file.string()).substr(size - 4096)));
  EXPECT_LT(grown_kb, 20 * 1024) << "peak memory grew by " << grown_kb << " KiB";
}

// A cloud that answers without end, too much or too slowly: every download ends, each within its
// bound, as a failure of its own kind; memory stays small and the disk keeps its reserve.
TEST_F(ServiceProxyTest, HostileAnswersEndWithinTheirBounds) {
  ServiceProxy::Options options = Options();
  options.downloads.max_document_bytes = 8u << 20;
  options.downloads.min_rate = 1024;
  options.downloads.min_rate_window = std::chrono::seconds(1);
  options.downloads.time_limit = std::chrono::seconds(2);
  ServiceProxy service(options);
  CloudPrinterInfo printer = LocalPrinter("proxy-hostile", "Hostile");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), printer));
  Json::Value ticket;
  ticket["note"] = std::string(2000, 't');
  cloud().QueueJob(printer.id, std::string(20000, 'd'), ticket);
  boost::shared_ptr<CloudPrintJobList> jobs;
  ASSERT_EQ(SERVICE_OK, service.GetAvailableJobs(base(), token(), printer.id, "poll", jobs));
  ASSERT_EQ(1u, jobs->size());
  const CloudPrintJob job = *jobs->front();

  const boost::filesystem::path file = Scratch("doc");
  auto text = [&](const std::string& url) {
    std::string type, body;
    return service.UrlFetch(base(), url, token(), type, body);
  };
  auto document = [&](const std::string& url) {
    std::string type;
    return service.UrlFetch(base(), url, token(), type, file);
  };
  auto list = [&](const std::string&) {
    boost::shared_ptr<CloudPrintJobList> listed;
    return service.GetAvailableJobs(base(), token(), printer.id, "poll", listed);
  };
  struct Case {
    const char* name;
    const char* fault_path;
    Json::Value fault;
    std::function<int(const std::string&)> fetch;
    std::string url;
    int result;
  };
  Json::Value endless;
  endless["endless"] = true;
  endless["body"] = "{\"a\":\"";
  Json::Value trickle;
  trickle["trickle_bps"] = 2;
  Json::Value steady;  // above the lowest rate, below the time limit's need
  steady["trickle_bps"] = 4000;
  const Case cases[] = {
      {"endless ticket", "/cloudprint/ticket", endless, text, job.ticket_url, SERVICE_ERROR_REQUEST_FAILED},
      {"endless job list", "/cloudprint/fetch", endless, list, "", SERVICE_ERROR_REQUEST_FAILED},
      {"endless document", "/cloudprint/download", endless, document, job.file_url, SERVICE_ERROR_TOO_LARGE},
      {"trickling ticket", "/cloudprint/ticket", trickle, text, job.ticket_url, SERVICE_ERROR_REQUEST_FAILED},
      {"trickling document", "/cloudprint/download", trickle, document, job.file_url, SERVICE_ERROR_REQUEST_FAILED},
      {"document slower than the time limit", "/cloudprint/download", steady, document, job.file_url,
       SERVICE_ERROR_REQUEST_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Admin("DELETE", "/faults");
    cloud_->ClearRequests();
    Fault(c.fault_path, c.fault);
    test_support::ResetPeakRss();
    const long before = test_support::ProcessStatusKb("VmRSS:");
    EXPECT_EQ(c.result, c.fetch(c.url));
    EXPECT_LT(test_support::ProcessStatusKb("VmHWM:") - before, 64 * 1024) << "KiB more at the peak";
    EXPECT_EQ(1u, Logged(c.fault_path).size()) << "a bound that was hit is not tried again";
  }
  EXPECT_LE(boost::filesystem::file_size(file), options.downloads.max_document_bytes);

  // An answer that announces more than the largest document is refused before its first byte.
  cloud_->Admin("DELETE", "/faults");
  TestHttpServer big({"HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\nxyz"});
  std::string type;
  EXPECT_EQ(SERVICE_ERROR_TOO_LARGE, service.UrlFetch(base(), big.Url("/d"), token(), type, file));
  EXPECT_EQ(0u, boost::filesystem::file_size(file));

  // A file system that cannot keep the reserve stores nothing: a fault of this machine, not of the job.
  options.downloads.free_space_reserve = std::uint64_t{1} << 60;
  ServiceProxy crowded(options);
  EXPECT_EQ(SERVICE_ERROR_NOT_STORED, crowded.UrlFetch(base(), job.file_url, token(), type, file));

  // The file is never written through a symbolic link.
  const boost::filesystem::path target = Scratch("target");
  std::ofstream(target.string()) << "kept";
  const boost::filesystem::path link = Scratch("link");
  boost::filesystem::create_symlink(target, link);
  EXPECT_EQ(SERVICE_ERROR_NOT_STORED, service.UrlFetch(base(), job.file_url, token(), type, link));
  EXPECT_EQ("kept", ReadFile(target.string()));
  EXPECT_EQ(SERVICE_OK, service.UrlFetch(base(), job.file_url, token(), type, file));
  EXPECT_EQ(std::string(20000, 'd'), ReadFile(file.string()));
}

// Header and trailer lines count against a bound like the body: a peer that sends them without end
// (trailers after a whole chunked body included) ends the transfer after a few hundred KiB, with an
// error, instead of filling memory until the time limit.
TEST_F(ServiceProxyTest, EndlessHeadersOrTrailersEndTheTransfer) {
  ServiceProxy::Options options = Options();
  options.downloads.time_limit = std::chrono::seconds(20);
  ServiceProxy service(options);
  const std::string line = "X-More: " + std::string(1000, 'a') + "\r\n";
  const struct {
    const char* name;
    std::string start;
  } cases[] = {
      {"trailers after a whole body",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n"},
      {"header lines", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessLinesServer peer(c.start, line);
    test_support::ResetPeakRss();
    const long before = test_support::ProcessStatusKb("VmRSS:");
    std::string type, body;
    EXPECT_EQ(SERVICE_ERROR_REQUEST_FAILED, service.UrlFetch(base(), peer.Url("/ticket"), token(), type, body));
    EXPECT_LT(test_support::ProcessStatusKb("VmHWM:") - before, 64 * 1024) << "KiB more at the peak";
    // What the peer got into the socket before the client left: the bound and the socket buffers.
    EXPECT_LT(peer.sent(), size_t{32} << 20);
  }
}

// A cloud answer is logged (at trace or debug) as one line, whatever line breaks it holds.
TEST_F(ServiceProxyTest, AnAnswerCannotForgeALogLine) {
  ServiceProxy service(Options());
  CloudPrinterInfo printer = LocalPrinter("proxy-forge", "Forge");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), printer));
  Json::Value forged;
  forged["body"] = "{\"success\": true, \"jobs\": []}\r\nerror [2026-Dec-13 00:00:00.000000] : INJECTED";
  Fault("/cloudprint/fetch", forged);
  test_support::LogCapture capture(base::trace);
  boost::shared_ptr<CloudPrintJobList> jobs;
  service.GetAvailableJobs(base(), token(), printer.id, "poll", jobs);
  const std::string text = capture.Text();
  EXPECT_NE(std::string::npos, text.find("INJECTED"));
  EXPECT_EQ(std::string::npos, text.find("\nerror [2026")) << text;
}

TEST_F(ServiceProxyTest, EmailPrintRegistrationLifecycle) {
  ServiceProxy service(Options());
  const std::string eprint = cloud().eprint_url();
  const std::string register_key = base::Utility::Md5Generate("Tavex 100-SN123-00-11-22-33-44-55");
  const std::string retrieve_key = base::Base64::base64_encode(register_key.data(), register_key.size());
  const std::string delete_key = base::Ascii85::Encode(register_key.data(), register_key.size());
  const std::string printer_id = "eprint-printer-1";

  ASSERT_EQ(SERVICE_OK, service.RegisterPrinterToEmailPrint(eprint, "SN123", register_key, printer_id,
                                                            "0x1234", "Tavex 100"));
  const std::vector<Json::Value> sent = Logged("/register");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ((std::vector<std::string>{"printerTsn", "registerKey", "printerId", "PID", "printerModel"}),
            FormNames(sent[0]));
  EXPECT_TRUE(sent[0]["headers"]["Authorization"].isNull());

  bool success = false, enabled = true;
  std::string address = "kept", time = "kept";
  ASSERT_EQ(SERVICE_OK, service.RetrieveEmailPrintSettingsForPrinter(eprint, printer_id, retrieve_key, success,
                                                                     enabled, address, time));
  EXPECT_TRUE(success);
  EXPECT_FALSE(enabled);
  EXPECT_EQ("kept", address);

  Json::Value enable;
  enable["email_address"] = "desk@print.devcloud.test";
  cloud().Admin("POST", "/eprint/" + printer_id, &enable);
  ASSERT_EQ(SERVICE_OK, service.RetrieveEmailPrintSettingsForPrinter(eprint, printer_id, retrieve_key, success,
                                                                     enabled, address, time));
  EXPECT_TRUE(enabled);
  EXPECT_EQ("desk@print.devcloud.test", address);
  EXPECT_FALSE(time.empty());
  EXPECT_NE("kept", time);

  EXPECT_EQ(SERVICE_OK, service.UpdatePrinterToEmailPrint(eprint, register_key, printer_id, "SN123", "0x1234",
                                                          "Tavex 100 Plus"));
  EXPECT_EQ((std::vector<std::string>{"registerKey", "printerId", "printerTsn", "PID", "printerModel"}),
            FormNames(Logged("/update").back()));

  // Keys that do not belong to the printer are refused by the service.
  EXPECT_EQ(SERVICE_OK, service.RetrieveEmailPrintSettingsForPrinter(eprint, printer_id, "wrong", success,
                                                                     enabled, address, time));
  EXPECT_FALSE(success);
  bool refused = false;
  EXPECT_EQ(SERVICE_ERROR_FAILED, service.DeletePrinterFromEmailPrint(eprint, printer_id, "<~wrong~>", &refused));
  EXPECT_TRUE(refused);
  // A service that does not answer has refused nothing: the delete is to be tried again.
  Json::Value unavailable;
  unavailable["path"] = "/eprint/delete";
  unavailable["status"] = 503;
  cloud().InjectFault(unavailable);
  EXPECT_EQ(SERVICE_ERROR_FAILED, service.DeletePrinterFromEmailPrint(eprint, printer_id, delete_key, &refused));
  EXPECT_FALSE(refused);

  ASSERT_EQ(SERVICE_OK, service.DeletePrinterFromEmailPrint(eprint, printer_id, delete_key));
  ASSERT_EQ(SERVICE_OK, service.RetrieveEmailPrintSettingsForPrinter(eprint, printer_id, retrieve_key, success,
                                                                     enabled, address, time));
  EXPECT_FALSE(success);

  // Answers the caller cannot use.
  Json::Value fault;
  fault["body"] = "{\"success\": true, \"enabled\": \"true\"}";
  Fault("/eprint/retrieve", fault);
  EXPECT_EQ(SERVICE_ERROR_BAD_RESPONSE, service.RetrieveEmailPrintSettingsForPrinter(
                                            eprint, printer_id, retrieve_key, success, enabled, address, time));
  fault["body"] = "{\"success\": false, \"message\": \"Printer registered.\"}";
  Fault("/eprint/register", fault);
  EXPECT_EQ(SERVICE_ERROR_FAILED, service.RegisterPrinterToEmailPrint(eprint, "SN123", register_key, printer_id,
                                                                      "0x1234", "Tavex 100"));
}

TEST_F(ServiceProxyTest, ProxyInForceAndBypassList) {
  test_support::ForwardProxy forward;
  WebProxy record;
  record.use_proxy = true;
  record.type = WebProxy::WEB_PROXY_HTTP;
  record.host = "127.0.0.1";
  record.port = forward.port();
  ServiceProxy::Options options = Options();
  options.web_proxy = [&record](WebProxy& proxy) {
    proxy = record;
    return true;
  };
  ServiceProxy service(options);
  const std::string eprint = cloud().eprint_url();
  bool success = true, enabled = false;
  std::string address, time;
  boost::shared_ptr<CloudPrinterList> listed;

  ASSERT_EQ(SERVICE_OK, service.ListPrinters(base(), token(), "proxy-via", listed));
  ASSERT_EQ(SERVICE_OK, service.RetrieveEmailPrintSettingsForPrinter(eprint, "unknown", "key", success, enabled,
                                                                     address, time));
  std::vector<std::string> lines = forward.RequestLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0u, lines[0].find("CONNECT 127.0.0.1:"));  // the TLS tunnel to the cloud print service
  EXPECT_EQ("POST " + eprint + "/retrieve HTTP/1.1", lines[1]);

  // The e-mail print service's host on the bypass list: it goes direct, the cloud still through the proxy.
  record.bypass_list = "localhost;127.0.0.1;";
  ASSERT_EQ(SERVICE_OK, service.RetrieveEmailPrintSettingsForPrinter(eprint, "unknown", "key", success, enabled,
                                                                     address, time));
  ASSERT_EQ(SERVICE_OK, service.ListPrinters(base(), token(), "proxy-via", listed));
  lines = forward.RequestLines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(0u, lines[2].find("CONNECT 127.0.0.1:"));
}

// Requests of one thread share its kept-alive connections. Each step runs on a thread of its own
// only where it needs a handle with no connections yet.
TEST_F(ServiceProxyTest, ConnectionsAreKeptUntilTheProxyChangesOrATransferFails) {
  auto connections = [] { return cloud_->Admin("GET", "/connections")["connections"]["cloudprint"].asInt(); };
  auto on_new_thread = [](const std::function<void()>& steps) { std::thread(steps).join(); };
  test_support::ForwardProxy forward;
  WebProxy record;
  bool through_proxy = false;
  ServiceProxy::Options options = Options();
  options.web_proxy = [&](WebProxy& proxy) {
    proxy = record;
    return through_proxy;
  };
  record.use_proxy = true;
  record.type = WebProxy::WEB_PROXY_HTTP;
  record.host = "127.0.0.1";
  record.port = forward.port();
  ServiceProxy service(options);
  boost::shared_ptr<CloudPrinterList> listed;
  auto list = [&] { return service.ListPrinters(base(), token(), "proxy-kept", listed); };

  on_new_thread([&] {
    const int before = connections();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(SERVICE_OK, list());
    EXPECT_EQ(before + 1, connections()) << "five requests, one connection";

    // Through the proxy: a new connection (one tunnel), kept for the requests that follow.
    through_proxy = true;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SERVICE_OK, list());
    EXPECT_EQ(1u, forward.RequestLines().size());
    EXPECT_EQ(before + 2, connections());
    // Direct again: not through the tunnel, and not through the connection made before the change.
    through_proxy = false;
    ASSERT_EQ(SERVICE_OK, list());
    EXPECT_EQ(before + 3, connections());
    EXPECT_EQ(1u, forward.RequestLines().size());

    // A transfer that fails is retried on a new connection, which the next requests keep. (The
    // first drop, met on the kept connection, sends the request once more without a try.)
    Json::Value drop;
    drop["drop"] = true;
    drop["count"] = 2;
    Fault("/cloudprint/list", drop);
    ASSERT_EQ(SERVICE_OK, list());
    const int after_failure = connections();
    EXPECT_LT(before + 3, after_failure);
    ASSERT_EQ(SERVICE_OK, list());
    EXPECT_EQ(after_failure, connections());

    // A kept connection never stands in for verification: without devcloud's CA the peer is refused,
    // and the log names the CA file and the cause at error level, not a network failure.
    ServiceProxy::Options unverified = Options();
    unverified.curl.ca_file = Scratch("no-such-ca.pem").string();
    test_support::LogCapture capture(base::warning), errors(base::error);
    EXPECT_EQ(SERVICE_ERROR_REQUEST_FAILED,
              ServiceProxy(unverified).ListPrinters(base(), token(), "proxy-kept", listed));
    const std::string log = capture.Text();
    EXPECT_NE(errors.Text().find("could not be verified against the CA file \"" + unverified.curl.ca_file + "\""),
              std::string::npos) << log;
    EXPECT_EQ(log.find("Error occurred in performing CURL request"), std::string::npos) << log;
  });
}

// A server that closes kept connections idle past its time-out (nginx: keepalive_timeout, here 3 s)
// costs no try: a request that meets that close (nothing of its answer came) goes once more on a
// new connection, so even the one-attempt status report gets through, and nothing is logged as a
// failure. A registration, which must never reach the service twice, goes only on a connection idle
// for a moment at most, so it never meets the close.
TEST_F(ServiceProxyTest, AServerClosingIdleConnectionsCostsNoTry) {
  auto count = [](const char* what) {
    return cloud_->Admin("GET", "/connections")[what]["cloudprint"].asInt();
  };
  struct ServerTimeout {
    ~ServerTimeout() {
      Json::Value never;
      never["timeout_ms"] = Json::Value();
      cloud_->Admin("POST", "/keepalive", &never);
    }
  } reset_server_timeout;
  Json::Value keepalive;
  keepalive["timeout_ms"] = 3000;
  cloud_->Admin("POST", "/keepalive", &keepalive);
  // The time that passes is what is tested here: an idle gap past the server's time-out.
  auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3500)); };

  ServiceProxy service(Options());  // the connector's own keep-alive limit
  CloudPrinterInfo printer = LocalPrinter("proxy-idle", "Idle");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), printer));
  const std::string job_id = cloud().QueueJob(printer.id, "%PDF-1.4")["id"].asString();
  boost::shared_ptr<CloudPrinterList> listed;
  auto list = [&] { return service.ListPrinters(base(), token(), "proxy-idle", listed); };
  test_support::LogCapture capture(base::warning);
  std::thread([&] {  // a thread of its own: a handle with no kept connection yet
    const int before = count("connections");
    const int closed_before = count("idle_closed");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SERVICE_OK, list());
    EXPECT_EQ(before + 1, count("connections")) << "a burst shares one connection";

    idle();
    EXPECT_EQ(SERVICE_OK, service.UpdateJobStatus(base(), token(), job_id, JOB_STATUS_IN_PROGRESS));
    EXPECT_EQ(closed_before + 1, count("idle_closed")) << "the report met the server's close";
    EXPECT_EQ(before + 2, count("connections"));
    idle();
    EXPECT_EQ(SERVICE_OK, list());
    EXPECT_EQ(closed_before + 2, count("idle_closed"));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SERVICE_OK, list());
    EXPECT_EQ(before + 3, count("connections")) << "the new connection is kept again";

    idle();
    CloudPrinterInfo second = LocalPrinter("proxy-idle", "Idle 2");
    EXPECT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), second));
    EXPECT_EQ(closed_before + 2, count("idle_closed")) << "the registration did not meet the close";
  }).join();
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(2u, Logged("/register").size()) << "each registration sent once";
  EXPECT_EQ("in_progress", cloud().Admin("GET", "/jobs/" + job_id)["status"].asString());
}

TEST_F(ServiceProxyTest, LogLinesCarryNoTokensKeysOrAddresses) {
  ServiceProxy service(Options());
  CloudPrinterInfo printer = LocalPrinter("proxy-logs", "Logs");
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinter(base(), token(), printer));
  cloud().QueueJob(printer.id, "%PDF-1.4 log test");
  const std::string register_key = base::Utility::Md5Generate("logs");
  const std::string retrieve_key = base::Base64::base64_encode(register_key.data(), register_key.size());
  const std::string address = "logs-printer@print.devcloud.test";

  test_support::LogCapture capture;
  boost::shared_ptr<CloudPrintJobList> jobs;
  ASSERT_EQ(SERVICE_OK, service.GetAvailableJobs(base(), token(), printer.id, "poll", jobs));
  ASSERT_EQ(SERVICE_OK, service.RegisterPrinterToEmailPrint(cloud().eprint_url(), "SN", register_key, printer.id,
                                                            "PID", "Model"));
  Json::Value enable;
  enable["email_address"] = address;
  cloud().Admin("POST", "/eprint/" + printer.id, &enable);
  bool success = false, enabled = false;
  std::string got_address, time;
  ASSERT_EQ(SERVICE_OK, service.RetrieveEmailPrintSettingsForPrinter(cloud().eprint_url(), printer.id, retrieve_key,
                                                                     success, enabled, got_address, time));
  ASSERT_EQ(address, got_address);
  Json::Value drop;
  drop["drop"] = true;
  drop["count"] = 3;
  Fault("/cloudprint/delete", drop);
  EXPECT_EQ(SERVICE_ERROR_REQUEST_FAILED, service.DeletePrinter(base(), token(), printer));

  const std::string text = capture.Text();
  EXPECT_NE(std::string::npos, text.find("Quen retrieve Response: "));
  EXPECT_NE(std::string::npos, text.find("Error occurred in performing CURL request: "));
  for (const std::string& secret : {token(), register_key, retrieve_key, address, cloud().user()}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  }
}

}  // namespace

#ifndef SKYRELAY_TESTS_PROXY_PROXYTESTSUPPORT_H
#define SKYRELAY_TESTS_PROXY_PROXYTESTSUPPORT_H

// What the print proxy tests share: a proxy service object with counted hooks, the options that
// point the core at devcloud and at a private cupsd with millisecond periods, and waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/json.h>

#include "base/Callback.h"
#include "base/MessageLoop.h"
#include "base/TempFolder.h"
#include "printing/PrintSystemCUPS.h"
#include "proxy/CloudPrintProxy.h"
#include "proxy/ProxyOptions.h"
#include "service/ServiceProxy.h"
#include "printing/support/PdfFixtures.h"
#include "printing/support/PrivateCups.h"
#include "support/DevCloud.h"

namespace proxytest {

using namespace std::chrono_literals;

// A proxy service object that records what the backend reports and lets a test wait for it. The
// predicates of WaitFor read only these records, never the proxy's own lock.
class TestProxy : public aio::CloudPrintProxy {
 public:
  explicit TestProxy(const aio::ProxyOptions& options) : aio::CloudPrintProxy(options) {}
  ~TestProxy() override { TerminateRunnloop(); }

  void OnMessageLoopAvailable() override { Record([this] { ++loops_made; }); }
  void OnGotInvalidTokenNotification() override { Record([this] { ++got_invalid_token; }); }
  void OnPostHandleInvalidTokenNotification() override { Record([this] { ++post_invalid_token; }); }
  void OnRegistrationStatusChanged(int status) override {
    aio::CloudPrintProxy::OnRegistrationStatusChanged(status);
    Record([this, status] { registration_status = status; });
  }
  void OnUpdateEPrintSettings(const aio::EPrintSettings& settings) override {
    aio::CloudPrintProxy::OnUpdateEPrintSettings(settings);
    Record([this, settings] { shown = settings; });
  }
  void OnUpdatPrinterList(const Json::Value& list) override {
    aio::CloudPrintProxy::OnUpdatPrinterList(list);
    Record([this, list] { printer_list = list; });
  }

  // Waits until predicate (reading the records below) holds; false after timeout.
  bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, predicate);
  }

  // Runs f on the worker loop and waits until it has run: every task queued before it has run too.
  void RunOnWorker(const std::function<void()>& f) { RunOnWorkerAfter(0, f); }
  // The same delay_ms from now: every delayed task that comes due before it has run too.
  void RunOnWorkerAfter(int delay_ms, const std::function<void()>& f) {
    bool done = false;
    base::Callback task([&] {
      f();
      Record([&] { done = true; });
    });
    if (delay_ms > 0) {
      MainLoop()->PostDelayedTask(task, delay_ms);
    } else {
      // run_when_blocked: a service that is being switched off must not swallow the probe.
      MainLoop()->PostTask(task, true);
    }
    WaitFor([&] { return done; }, std::chrono::hours(1));
  }

  // Reads one record under the test's mutex.
  template <typename T>
  T Get(const T& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return record;
  }
  void ForgetStatus() {
    Record([this] { registration_status = -2; });
  }
  // Enables the service for proxy_id with fresh tokens of the cloud's account; what EnableProxyService
  // answers. The registration status is forgotten first, so a test can wait for this run's.
  bool EnableWithFreshTokens(testsupport::DevCloud& cloud, const std::string& proxy_id) {
    const Json::Value tokens = cloud.IssueTokens();
    ForgetStatus();
    return EnableProxyService(cloud.cloudprint_url(), tokens["user"].asString(), tokens["print_token"].asString(),
                              tokens["xmpp_token"].asString(), proxy_id);
  }

  // Records, written under the test's own mutex.
  int loops_made = 0;
  int got_invalid_token = 0;
  int post_invalid_token = 0;
  int registration_status = 0;
  aio::EPrintSettings shown;
  Json::Value printer_list;

 private:
  void Record(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    change();
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

inline aio::CupsPeriods FastCupsPeriods() {
  aio::CupsPeriods periods;
  periods.printer_list_refresh_ms = 100;
  periods.print_server_poll_ms = 100;
  periods.job_status_poll_ms = 30;
  periods.printer_first_check_ms = 20;
  periods.printer_poll_ms = 100;
  return periods;
}

inline aio::ProxyOptions FastOptions(const testsupport::DevCloud& cloud) {
  aio::ProxyOptions options;
  const std::string eprint_url = cloud.eprint_url();
  options.eprint_service_url = [eprint_url] { return eprint_url; };
  options.printer_remove_delay_ms = 50;
  options.switch_to_pulling_delay_ms = 100;
  options.registration_retry_delay_ms = 50;
  options.registration_retry_max_delay_ms = 400;
  options.surplus_printer_check_ms = 50;
  options.refusal_min_ms = 300;
  options.pulling_slice_ms = 10;
  options.pulling_slices_per_round = 5;
  options.pulling_rounds = 3;
  options.create_print_system = [] {
    return new aio::PrintSystemCUPS(aio::PrintBackend::CreateInstance(), FastCupsPeriods());
  };
  // Job journals stay in the cloud's private folder, which lives as long as the test program.
  options.journal_folder = cloud.state_dir() + "/journals";
  options.retry_delay_ms = 20;
  options.retry_max_delay_ms = 200;
  options.aborted_watch_ms = 200;
  options.talk.server_host = cloud.xmpp_host();
  options.talk.server_port = static_cast<std::uint16_t>(cloud.xmpp_port());
  options.talk.auth_namespace = cloud.xmpp_auth_namespace();
  options.talk.ca_file = cloud.ca_file();
  options.push_channel = cloud.push_channel();
  return options;
}

// The process-wide cloud client trusts devcloud's CA.
inline void UseDevCloud(const testsupport::DevCloud& cloud) {
  ServiceProxy::Options options;
  options.curl.ca_file = cloud.ca_file();
  options.curl.connect_timeout = 5s;
  options.curl.transfer_timeout = 20s;
  options.downloads.free_space_reserve = 4096;  // the tests' full disks are 64 KiB
  ServiceProxy::GetInstance().SetOptions(options);
}

// The cloud answers the next count requests to path with the HTTP status.
inline void InjectStatusFault(const testsupport::DevCloud& cloud, const std::string& path, int status,
                              int count = 1) {
  Json::Value fault;
  fault["path"] = path;
  fault["status"] = status;
  fault["count"] = count;
  cloud.InjectFault(fault);
}

// What a test program runs against: devcloud, a private cupsd and a one-page PDF at pdf().
struct TestBed {
  TestBed() : files("skyproxy") {
    UseDevCloud(cloud);
    testsupport::WritePdf(pdf(), "[0 0 595 842]");
  }
  std::string pdf() const { return (files / "page.pdf").string(); }

  testsupport::DevCloud cloud;
  testsupport::PrivateCups cups;
  test_support::TempFolder files;
};

// The cloud's printers of one proxy, by name.
inline std::map<std::string, Json::Value> CloudPrinters(const testsupport::DevCloud& cloud,
                                                        const std::string& proxy_id) {
  std::map<std::string, Json::Value> printers;
  for (const Json::Value& printer : cloud.ListPrinters()) {
    if (printer["proxy"].asString() == proxy_id) printers[printer["name"].asString()] = printer;
  }
  return printers;
}

}  // namespace proxytest

#endif  // SKYRELAY_TESTS_PROXY_PROXYTESTSUPPORT_H

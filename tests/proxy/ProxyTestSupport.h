#ifndef SKYRELAY_TESTS_PROXY_PROXYTESTSUPPORT_H
#define SKYRELAY_TESTS_PROXY_PROXYTESTSUPPORT_H

// What the print proxy tests share: a proxy service object with counted hooks, the options that
// point the core at devcloud and at a private cupsd with millisecond periods, and waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/json.h>

#include "base/Callback.h"
#include "base/MessageLoop.h"
#include "printing/PrintSystemCUPS.h"
#include "proxy/CloudPrintProxy.h"
#include "proxy/ProxyOptions.h"
#include "service/ServiceProxy.h"
#include "support/DevCloud.h"

namespace proxytest {

using namespace std::chrono_literals;

class TestProxy : public aio::CloudPrintProxy {
 public:
  explicit TestProxy(const aio::ProxyOptions& options) : aio::CloudPrintProxy(options) {}
  ~TestProxy() override { TerminateRunnloop(); }

  void OnGotInvalidTokenNotification() override { ++got_invalid_token; }
  void OnPostHandleInvalidTokenNotification() override { ++post_invalid_token; }

  // Runs f on the worker loop and waits until it has run.
  void RunOnWorker(const std::function<void()>& f) {
    std::mutex mutex;
    std::condition_variable done_condition;
    bool done = false;
    MainLoop()->PostTask(base::Callback([&] {
      f();
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      done_condition.notify_all();
    }));
    std::unique_lock<std::mutex> lock(mutex);
    done_condition.wait(lock, [&] { return done; });
  }

  int RegistrationStatus() {
    int status = 0;
    Json::Value list;
    GetPrinterList(status, list);
    return status;
  }

  std::atomic<int> got_invalid_token{0};
  std::atomic<int> post_invalid_token{0};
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
  options.pulling_slice_ms = 10;
  options.pulling_slices_per_round = 5;
  options.pulling_rounds = 3;
  options.create_print_system = [] {
    return new aio::PrintSystemCUPS(aio::PrintBackend::CreateInstance(), FastCupsPeriods());
  };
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
  ServiceProxy::GetInstance().SetOptions(options);
}

inline bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 20s) {
  return testsupport::DevCloud::WaitUntil(predicate, timeout);
}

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

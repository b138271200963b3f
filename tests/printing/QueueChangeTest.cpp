// A queue changed in CUPS reaches the cloud through the connector's watch: every field the cloud's
// record carries, whenever the change comes after the registration read the queue.
#include <unistd.h>

#include <gtest/gtest.h>

#include "proxy/ProxyTestSupport.h"

using namespace proxytest;

class QueueChange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bed_ = new TestBed(); }
  static void TearDownTestSuite() { delete bed_; }

  void SetUp() override {
    bed_->cloud.Admin("DELETE", "/faults");
    proxy_id_ = std::string("proxy-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    proxy_ = std::make_unique<TestProxy>(FastOptions(bed_->cloud));
    proxy_->RunloopWithinThread();
    ASSERT_TRUE(proxy_->WaitFor([this] { return proxy_->loops_made == 1; }));
  }
  void TearDown() override { proxy_.reset(); }

  void Enable() { ASSERT_TRUE(proxy_->EnableWithFreshTokens(bed_->cloud, proxy_id_)); }
  // Waits until the printers run their watch: a change from now on is the watch's to see.
  void WaitForWatchingPrinters() {
    ASSERT_TRUE(proxy_->WaitFor([&] { return proxy_->registration_status >= 0; }));
    proxy_->RunOnWorker([] {});
  }
  Json::Value CloudPrinter(const std::string& name) { return CloudPrinters(bed_->cloud, proxy_id_).at(name); }
  // Waits for an update of the cloud printer with that id; the updates sent are left in updates.
  bool WaitForUpdateOf(const std::string& id, Json::Value& updates) {
    if (!bed_->cloud.WaitForRequests("cloudprint", "/cloudprint/update", 1, 30s, &updates)) return false;
    proxy_->RunOnWorker([] {});
    bed_->cloud.WaitForRequests("cloudprint", "/cloudprint/update", 0, 0s, &updates);
    for (const Json::Value& request : updates) {
      if (request["query"].asString().find(id) == std::string::npos) return false;
    }
    return true;
  }
  // The page size the queue does not have now, as lpadmin's option.
  static std::string OtherPageSize(const std::string& capabilities) {
    return capabilities.find("*DefaultPageSize: A4") == std::string::npos ? "PageSize=A4" : "PageSize=Letter";
  }

  static TestBed* bed_;
  std::string proxy_id_;
  std::unique_ptr<TestProxy> proxy_;
};

TestBed* QueueChange::bed_ = nullptr;

TEST_F(QueueChange, AnOptionChangedWithLpadminUpdatesTheCloudPrinter) {
  Enable();
  WaitForWatchingPrinters();
  const Json::Value registered = CloudPrinter("Tavex_AiO_700");
  const std::string option = OtherPageSize(registered["capabilities"].asString());
  bed_->cloud.ClearRequests();

  ASSERT_EQ(bed_->cups.Tool({"lpadmin", "-p", "Tavex_AiO_700", "-o", option}), 0);
  Json::Value updates;
  ASSERT_TRUE(WaitForUpdateOf(registered["id"].asString(), updates));
  // Only the changed printer was sent, once.
  EXPECT_EQ(updates.size(), 1u);
  const Json::Value now = CloudPrinter("Tavex_AiO_700");
  EXPECT_EQ(now["id"], registered["id"]);
  EXPECT_NE(now["capabilities"].asString().find("*DefaultPageSize: " + option.substr(9)), std::string::npos);
}

TEST_F(QueueChange, ALocationChangedWithLpadminReachesTheCloud) {
  Enable();
  WaitForWatchingPrinters();
  const std::string id = CloudPrinter("Tavex_AiO_500")["id"].asString();
  const std::string location = std::string("Room ") + std::to_string(::getpid());
  bed_->cloud.ClearRequests();

  ASSERT_EQ(bed_->cups.Tool({"lpadmin", "-p", "Tavex_AiO_500", "-L", location}), 0);
  Json::Value updates;
  ASSERT_TRUE(WaitForUpdateOf(id, updates));
  const Json::Value now = CloudPrinter("Tavex_AiO_500");
  bool found = false;
  for (const Json::Value& tag : now["tags"]) found |= tag.asString() == "__cp__location=" + location;
  EXPECT_TRUE(found) << now.toStyledString();
}

// The queue changes after the registration read it and before its watch began: the change is found
// against the record the cloud was sent.
TEST_F(QueueChange, AChangeWhileThePrinterIsRegisteredIsSent) {
  Json::Value slow;
  slow["path"] = "/cloudprint/register";
  slow["delay_ms"] = 3000;
  bed_->cloud.InjectFault(slow);
  bed_->cloud.ClearRequests();
  Enable();
  Json::Value registers;
  ASSERT_TRUE(bed_->cloud.WaitForRequests("cloudprint", "/cloudprint/register", 1, 30s, &registers));
  std::string name;
  std::string capabilities;
  for (const Json::Value& field : registers[0]["form"]) {
    if (field["name"].asString() == "printer") name = field["value"].asString();
    if (field["name"].asString() == "capabilities") capabilities = field["value"].asString();
  }
  ASSERT_FALSE(name.empty());
  const std::string option = OtherPageSize(capabilities);
  ASSERT_EQ(bed_->cups.Tool({"lpadmin", "-p", name, "-o", option}), 0);

  ASSERT_TRUE(proxy_->WaitFor([&] { return proxy_->registration_status >= 0; }));
  Json::Value updates;
  ASSERT_TRUE(WaitForUpdateOf(CloudPrinter(name)["id"].asString(), updates));
  EXPECT_NE(CloudPrinter(name)["capabilities"].asString().find("*DefaultPageSize: " + option.substr(9)),
            std::string::npos);
}

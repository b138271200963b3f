// A queue changed in CUPS reaches the cloud through the connector's watch, now that the watch makes
// the settings digest again only when CUPS's change times move.
#include <gtest/gtest.h>

#include "proxy/ProxyTestSupport.h"

using namespace proxytest;

TEST(QueueChange, AnOptionChangedWithLpadminUpdatesTheCloudPrinter) {
  TestBed bed;
  const std::string proxy_id = "proxy-queue-change";
  TestProxy proxy(FastOptions(bed.cloud));
  proxy.RunloopWithinThread();
  ASSERT_TRUE(proxy.WaitFor([&] { return proxy.loops_made == 1; }));
  ASSERT_TRUE(proxy.EnableWithFreshTokens(bed.cloud, proxy_id));
  ASSERT_TRUE(proxy.WaitFor([&] { return proxy.registration_status >= 0; }));
  const Json::Value registered = CloudPrinters(bed.cloud, proxy_id).at("Tavex_AiO_700");
  ASSERT_NE(registered["capabilities"].asString().find("*DefaultPageSize: Letter"), std::string::npos);
  bed.cloud.ClearRequests();

  ASSERT_EQ(bed.cups.Tool({"lpadmin", "-p", "Tavex_AiO_700", "-o", "PageSize=A4"}), 0);
  Json::Value updates;
  ASSERT_TRUE(bed.cloud.WaitForRequests("cloudprint", "/cloudprint/update", 1, 30s, &updates));
  const Json::Value now = CloudPrinters(bed.cloud, proxy_id).at("Tavex_AiO_700");
  EXPECT_EQ(now["id"], registered["id"]);
  EXPECT_NE(now["capabilities"].asString().find("*DefaultPageSize: A4"), std::string::npos);
  // Only the changed printer was sent.
  proxy.RunOnWorker([] {});
  size_t update_count = 0;
  for (const Json::Value& request : bed.cloud.Requests()) {
    if (request["path"].asString() != "/cloudprint/update") continue;
    ++update_count;
    EXPECT_NE(request.toStyledString().find(registered["id"].asString()), std::string::npos);
  }
  EXPECT_EQ(update_count, 1u);
  proxy.DisableProxyService();
}

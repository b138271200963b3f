#ifndef SKYRELAY_TESTS_TALK_DEVCLOUDPRINTERS_H
#define SKYRELAY_TESTS_TALK_DEVCLOUDPRINTERS_H

#include <string>

#include <json/json.h>

#include "support/DevCloud.h"

// Stores one printer of the proxy in devcloud's cloud print service (so that queued jobs push on the
// proxy's channel) and answers its id. Throws when devcloud refuses it.
inline std::string AddProxyPrinter(const testsupport::DevCloud& cloud, const std::string& proxy) {
  Json::Value printer;
  printer["name"] = "talk-test";
  printer["proxy"] = proxy;
  return cloud.AddPrinter(printer)["id"].asString();
}

#endif  // SKYRELAY_TESTS_TALK_DEVCLOUDPRINTERS_H

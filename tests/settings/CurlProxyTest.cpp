/*
 * Checks ApplyWebProxy against a local TestHttpServer playing an HTTP proxy. FetchVia sets up a
 * fresh curl handle with a WebProxy record and fetches a URL. The request heads recorded by the
 * server then show whether the request went through the proxy and which credentials it carried.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/CurlSetup.h"
#include "base/SimpleUrlFetcher.h"
#include "base/TestHttpServer.h"
#include "settings/CurlProxy.h"

using test_support::TestHttpServer;

namespace {

// Fetches url through a handle set up with the proxy; returns the curl result.
CURLcode FetchVia(const WebProxy& proxy, const std::string& url, std::string& body) {
  // Global init must come before curl_easy_init; ConfigureCurlHandle applies the common options,
  // so only the proxy differs between cases.
  base::CurlGlobalInit();
  CURL* curl = curl_easy_init();
  base::ConfigureCurlHandle(curl);
  EXPECT_EQ(ApplyWebProxy(curl, proxy), CURLE_OK);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, base::writeResponseString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc;
}

// Plays an HTTP proxy that wants Basic credentials.
TestHttpServer::Response ProxyAnswer(const std::string&, const std::string& head) {
  // Any request without Basic credentials gets 407 with a challenge, so a fetch returns "via
  // proxy" only once credentials are sent.
  if (head.find("Proxy-Authorization: Basic ") == std::string::npos) {
    return {407, "", "Proxy-Authenticate: Basic realm=\"office\"\r\n"};
  }
  return {200, "via proxy", ""};
}

}  // namespace

TEST(ApplyWebProxy, SendsRequestsThroughTheProxyWithItsCredentials) {
  TestHttpServer proxy_server(ProxyAnswer);
  WebProxy proxy;
  proxy.use_proxy = true;
  proxy.host = "127.0.0.1";
  proxy.port = proxy_server.port();
  proxy.need_auth = true;
  proxy.user = "ann";
  proxy.password = "se:cret";

  std::string body;
  ASSERT_EQ(FetchVia(proxy, "http://printer.invalid/doc", body), CURLE_OK);
  EXPECT_EQ(body, "via proxy");
  const auto heads = proxy_server.Heads();
  ASSERT_FALSE(heads.empty());
  // An absolute URL in the request line shows that the request went to the proxy rather than to
  // the host in the URL.
  EXPECT_EQ(heads.back().rfind("GET http://printer.invalid/doc HTTP/1.1\r\n", 0), 0u);
  // "ann:se:cret" in Base64.
  EXPECT_NE(heads.back().find("Proxy-Authorization: Basic YW5uOnNlOmNyZXQ="), std::string::npos);

  // Without need_auth no credentials are offered, whatever the record holds.
  proxy.need_auth = false;
  body.clear();
  EXPECT_EQ(FetchVia(proxy, "http://printer.invalid/doc", body), CURLE_OK);
  EXPECT_EQ(proxy_server.Heads().back().find("Proxy-Authorization"), std::string::npos);
}

TEST(ApplyWebProxy, NoProxyMeansDirectEvenWhenTheEnvironmentNamesOne) {
  TestHttpServer proxy_server(ProxyAnswer);
  TestHttpServer target([](const std::string&, const std::string&) {
    return TestHttpServer::Response{200, "direct", ""};
  });
  ::setenv("http_proxy", proxy_server.Url("").c_str(), 1);
  std::string body;
  const CURLcode rc = FetchVia(WebProxy(), target.Url("/x"), body);
  ::unsetenv("http_proxy");
  ASSERT_EQ(rc, CURLE_OK);
  EXPECT_EQ(body, "direct");
  EXPECT_TRUE(proxy_server.Heads().empty());
}

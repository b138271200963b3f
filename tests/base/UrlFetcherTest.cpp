/*
 * Tests URL parsing, SimpleUrlFetcher and the curl handle setup against a TestHttpServer on the
 * loopback, and TLS checks against the DevCloud test cloud. Answer covers success, error pages and
 * redirects with one server. It gives a five-byte body with NULs at /doc, a redirect to /doc, a
 * redirect to a file URL, and a 404 with an HTML body. The own web interface test sets a
 * process-wide port with SetOwnWebPort, then sets it back to 0, with which fetches to that port
 * reach the server again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/CurlSetup.h"
#include "base/SimpleUrlFetcher.h"
#include "base/TempFolder.h"
#include "base/TestHttpServer.h"
#include "base/Url.h"
#include "support/DevCloud.h"

using test_support::ReadFile;
using test_support::TempFolder;
using test_support::TestHttpServer;

namespace {

TestHttpServer::Response Answer(const std::string& line) {
  // rfind from position 0 is a starts-with test, and the space after the path keeps /doc from
  // matching longer paths. The body is built with an explicit length so that its NUL bytes are
  // kept.
  if (line.rfind("GET /doc ", 0) == 0) return {200, std::string("a\0b\0c", 5), ""};
  if (line.rfind("GET /to-doc ", 0) == 0) return {302, "", "Location: /doc\r\n"};
  if (line.rfind("GET /to-file ", 0) == 0) return {302, "", "Location: file:///etc/hostname\r\n"};
  return {404, "<html>not found</html>", ""};
}

}  // namespace

TEST(Url, SplitsIntoProtocolHostPortAndSubPath) {
  // The protocol is lowercased while the host keeps its case. A missing scheme means http, and a
  // missing port means the scheme's default (80, 443), but an empty port after the colon stays
  // empty. Userinfo stays in the host, and the sub path drops the leading slash but keeps the
  // query.
  const struct {
    const char* url;
    const char* protocol;
    const char* host;
    const char* port;
    const char* sub_path;
  } cases[] = {
      {"HTTPS://Print.Example.COM:8443/a/b", "https", "Print.Example.COM", "8443", "a/b"},
      {"example.com", "http", "example.com", "80", ""},
      {"https://example.com/cloudprint", "https", "example.com", "443", "cloudprint"},
      {"http://example.com:/x", "http", "example.com", "", "x"},
      {"http://user@host:1/p?q=1", "http", "user@host", "1", "p?q=1"},
  };
  for (const auto& c : cases) {
    base::Url url;
    ASSERT_TRUE(url.Parse(c.url)) << c.url;
    EXPECT_EQ(url.AsString(), c.url);
    EXPECT_EQ(url.GetProtocol(), c.protocol) << c.url;
    EXPECT_EQ(url.GetHost(), c.host) << c.url;
    EXPECT_EQ(url.GetPort(), c.port) << c.url;
    EXPECT_EQ(url.GetSubPath(), c.sub_path) << c.url;
  }
}

TEST(Url, RejectsEmptyTextAndBareSchemeKeepingEarlierParts) {
  base::Url url;
  EXPECT_FALSE(url.Parse(""));
  EXPECT_EQ(url.GetPort(), "80");
  ASSERT_TRUE(url.Parse("http://host:81/p"));
  EXPECT_FALSE(url.Parse("ftp://"));
  EXPECT_EQ(url.AsString(), "ftp://");
  EXPECT_EQ(url.GetProtocol(), "http");
  EXPECT_EQ(url.GetHost(), "host");
  EXPECT_EQ(url.GetPort(), "81");
  EXPECT_EQ(url.GetSubPath(), "p");
}

TEST(SimpleUrlFetcher, FetchesWholeBodiesAndRejectsErrorPages) {
  TestHttpServer server([](const std::string& line, const std::string&) { return Answer(line); });
  base::SimpleUrlFetcher fetcher;

  // A failed fetch must leave the output string as it was, so the HTML body of a 404 never passes
  // for a document.
  std::string body = "untouched";
  ASSERT_TRUE(fetcher.FetchAsString(server.Url("/doc"), body));
  EXPECT_EQ(body, std::string("a\0b\0c", 5));

  body = "untouched";
  EXPECT_FALSE(fetcher.FetchAsString(server.Url("/missing"), body));
  EXPECT_EQ(body, "untouched");

  TempFolder folder;
  const std::string path = (folder / "doc").string();
  ASSERT_TRUE(fetcher.FetchAsFile(server.Url("/doc"), path));
  EXPECT_EQ(ReadFile(path), std::string("a\0b\0c", 5));
  EXPECT_FALSE(fetcher.FetchAsFile(server.Url("/missing"), path));

  // The target file cannot be created in a folder that does not exist, so the fetch fails even
  // though the server answers.
  EXPECT_FALSE(fetcher.FetchAsFile(server.Url("/doc"), "/nonexistent-folder/x"));
  // Nothing listens on port 1 of the loopback.
  EXPECT_FALSE(fetcher.FetchAsString("http://127.0.0.1:1/", body));
}

// Text answers (proxy auto-configuration scripts among them) are bounded, in memory and in a file.
TEST(SimpleUrlFetcher, AnswersPastTheTextBoundFail) {
  // This is one byte past kMaxTextAnswerBytes. Paths without /big get exactly kMaxTextAnswerBytes
  // bytes, so the two answers sit on either side of the bound.
  const std::string big(base::kMaxTextAnswerBytes + 1, 'x');
  TestHttpServer server([&big](const std::string& line, const std::string&) {
    return TestHttpServer::Response{200, line.find("/big") != std::string::npos ? big : big.substr(1), ""};
  });
  base::SimpleUrlFetcher fetcher;
  TempFolder folder;
  const std::string path = (folder / "script").string();
  std::string body;
  EXPECT_TRUE(fetcher.FetchAsString(server.Url("/at-the-bound"), body));
  EXPECT_EQ(base::kMaxTextAnswerBytes, body.size());
  EXPECT_TRUE(fetcher.FetchAsFile(server.Url("/at-the-bound"), path));
  EXPECT_FALSE(fetcher.FetchAsString(server.Url("/big"), body));
  EXPECT_FALSE(fetcher.FetchAsFile(server.Url("/big"), path));
}

TEST(SimpleUrlFetcher, FollowsRedirectsOnlyWithinHttp) {
  TestHttpServer server([](const std::string& line, const std::string&) { return Answer(line); });
  base::CurlSettings settings;
  settings.follow_redirects = true;
  base::SimpleUrlFetcher fetcher(settings);
  std::string body;
  // The 302 from /to-doc is followed to /doc, whose body is 5 bytes. A redirect to a file URL
  // fails, as does asking for a file URL directly.
  ASSERT_TRUE(fetcher.FetchAsString(server.Url("/to-doc"), body));
  EXPECT_EQ(body.size(), 5u);
  EXPECT_FALSE(fetcher.FetchAsString(server.Url("/to-file"), body));
  EXPECT_FALSE(fetcher.FetchAsString("file:///etc/hostname", body));

  // Without follow_redirects the redirect answer itself is not a document.
  base::SimpleUrlFetcher plain;
  EXPECT_FALSE(plain.FetchAsString(server.Url("/to-doc"), body));
}

TEST(CurlSetup, RefusesOtherProtocolsAndTimesOutASilentServer) {
  // Global initialisation comes before the first easy handle. ConfigureCurlHandle applies the 300
  // ms transfer timeout, and the write callback collects into body.
  base::CurlGlobalInit();
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  base::CurlSettings settings;
  settings.transfer_timeout = std::chrono::milliseconds(300);
  ASSERT_EQ(base::ConfigureCurlHandle(curl, settings), CURLE_OK);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, base::writeResponseString);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  // Each of these three schemes is refused with CURLE_UNSUPPORTED_PROTOCOL, including the file URL
  // that names a local file.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "dict://127.0.0.1/"}) {
    curl_easy_setopt(curl, CURLOPT_URL, url);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_UNSUPPORTED_PROTOCOL) << url;
  }

  // A server that takes the connection (the kernel's backlog) but never answers.
  test_support::LoopbackListener silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Connecting succeeds, so only the 300 ms transfer bound can end the wait, which curl reports as
  // CURLE_OPERATION_TIMEDOUT.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OPERATION_TIMEDOUT);
  curl_easy_cleanup(curl);
}

TEST(CurlSetup, VerifiesTlsPeersAndHostNames) {
  testsupport::DevCloud cloud;
  base::Url url;
  ASSERT_TRUE(url.Parse(cloud.cloudprint_url()));
  base::CurlGlobalInit();

  // Returns the transfer's result for url, with the resolve entry when it is not empty.
  auto perform = [](const base::CurlSettings& settings, const std::string& target,
                    const std::string& resolve) {
    // Each call builds its own handle. The resolve list is freed only after curl_easy_cleanup,
    // since the handle refers to it until then.
    CURL* curl = curl_easy_init();
    base::ConfigureCurlHandle(curl, settings);
    std::string body;
    curl_slist* hosts = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, hosts);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, base::writeResponseString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(hosts);
    return rc;
  };

  base::CurlSettings trusted;
  trusted.ca_file = cloud.ca_file();
  // With ca_file set to the cloud's CA, the peer is verified and the transfer succeeds.
  EXPECT_EQ(perform(trusted, cloud.cloudprint_url(), ""), CURLE_OK);
  // Without the test CA the peer is not trusted.
  EXPECT_EQ(perform(base::CurlSettings(), cloud.cloudprint_url(), ""),
            CURLE_PEER_FAILED_VERIFICATION);
  // The right CA, but a name the certificate does not carry.
  const std::string other = "https://wrong-name.test:" + url.GetPort() + "/cloudprint";
  EXPECT_EQ(perform(trusted, other, "wrong-name.test:" + url.GetPort() + ":127.0.0.1"),
            CURLE_PEER_FAILED_VERIFICATION);
}

// No request of the connector reaches its own web user interface, whatever the URL calls it: the
// address connected to is checked, after the name was resolved.
TEST(CurlSetup, NoHandleConnectsToTheOwnWebUserInterface) {
  TestHttpServer server([](const std::string& line, const std::string&) { return Answer(line); });
  const unsigned short port = static_cast<unsigned short>(server.port());
  // A port different from the server's, wrapping to 1 at 65535 so that it stays within unsigned
  // short.
  const unsigned short other = port == 65535 ? 1 : port + 1;
  base::SetOwnWebPort(port);
  // With the port matching, every loopback spelling counts as the own interface. That includes
  // numeric forms such as 127.1 and 2130706433, the whole 127 range and 0.0.0.0. It also includes
  // localhost in any case, with a trailing dot or as a subdomain, plus ::1, v4-mapped loopback and
  // ::. A different port, another address, a name that merely ends in localhost, or an empty host
  // does not count.
  const struct {
    std::string host;
    unsigned short port;
    bool own;
  } cases[] = {
      {"127.0.0.1", port, true},      {"127.1", port, true},        {"2130706433", port, true},
      {"127.9.8.7", port, true},      {"0.0.0.0", port, true},      {"localhost", port, true},
      {"LocalHost.", port, true},     {"app.localhost", port, true}, {"[::1]", port, true},
      {"[::ffff:127.0.0.1]", port, true}, {"[::]", port, true},     {"127.0.0.1", other, false},
      {"localhost", other, false},    {"example.com", port, false}, {"10.0.0.1", port, false},
      {"[2001:db8::1]", port, false}, {"notlocalhost", port, false}, {"", port, false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::IsOwnWebAddress(c.host, c.port), c.own) << c.host << ":" << c.port;

  base::SimpleUrlFetcher fetcher;
  std::string body = "untouched";
  // Both the direct address and localhost at the own port are refused before connecting. The body
  // stays untouched, and the server records no request heads.
  EXPECT_FALSE(fetcher.FetchAsString(server.Url("/doc"), body));
  EXPECT_FALSE(fetcher.FetchAsString("http://localhost:" + std::to_string(port) + "/doc", body));
  EXPECT_EQ(body, "untouched");
  // A redirect's target is looked at as a connection would be, but nothing is connected to.
  std::string address;
  // localhost may resolve to either loopback address first, so either text is accepted for the
  // address that was checked.
  EXPECT_TRUE(base::LeadsOnlyToOwnPage("http://localhost:" + std::to_string(port) + "/doc", {}, address));
  EXPECT_TRUE(address == "127.0.0.1:" + std::to_string(port) || address == "[::1]:" + std::to_string(port)) << address;
  EXPECT_FALSE(base::LeadsOnlyToOwnPage("http://localhost:" + std::to_string(other) + "/doc", {}, address));
  EXPECT_TRUE(server.Heads().empty());
  // Port 0 turns the check off, after which the same fetch reaches the server and succeeds.
  base::SetOwnWebPort(0);
  EXPECT_TRUE(fetcher.FetchAsString(server.Url("/doc"), body));
}

// The answer readers and URL builders, as pure functions over texts.
#include <gtest/gtest.h>

#include "service/CloudUrlHelper.h"
#include "service/HttpRequest.h"
#include "service/ServiceProxy.h"

namespace {

// Texts no reader accepts.
const char* const kUnreadable[] = {
    "",
    "<html><body>Service unavailable</body></html>",
    "[{\"success\": true}]",
    "\"success\"",
    "null",
    "42",
    "{\"success\": true",
    "{\"success\": \"true\"}",
};

// All four readers must refuse every text in kUnreadable, and neither output pointer may be set on
// a refusal. A top-level array, a bare scalar, a truncated object and a string-typed success are
// all refused alike.
TEST(ServiceAnswers, MalformedTextIsUnreadableForEveryReader) {
  for (const char* text : kUnreadable) {
    bool success = false, enabled = false;
    std::string message, address, time;
    boost::shared_ptr<CloudPrintJobList> jobs;
    boost::shared_ptr<CloudPrinterList> printers;
    EXPECT_FALSE(ServiceProxy::ParseBoolResponse(text, success, message)) << text;
    EXPECT_FALSE(ServiceProxy::ParseEmailPrintSettings(text, success, enabled, address, time)) << text;
    EXPECT_FALSE(ServiceProxy::ParseJobListFromJson(text, jobs)) << text;
    EXPECT_FALSE(ServiceProxy::ParsePrinterListFromJson(text, printers)) << text;
    EXPECT_FALSE(jobs);
    EXPECT_FALSE(printers);
  }
}

TEST(ServiceAnswers, SuccessAnswer) {
  struct Case {
    const char* text;
    bool read;
    bool success;
    const char* message;
  };
  const Case cases[] = {
      {"{\"success\": true}", true, true, ""},
      {"{}", true, false, ""},
      {"{\"success\": false, \"message\": \"Printer not found\"}", true, false, "Printer not found"},
      {"// comment\n{\"success\": true, \"message\": \"ok\", \"extra\": [1]}", true, true, "ok"},
      {"{\"success\": 1}", false, false, ""},
      {"{\"success\": null}", false, false, ""},
      {"{\"success\": true, \"message\": 5}", false, false, ""},
  };
  for (const Case& c : cases) {
    // Each out-value starts as the opposite of the expected one and the message starts as
    // "before", so a reader that leaves them untouched on a read text fails. For "{}", success
    // goes in true and must come back false, and "before" must come back empty.
    bool success = !c.success;
    std::string message = "before";
    ASSERT_EQ(c.read, ServiceProxy::ParseBoolResponse(c.text, success, message)) << c.text;
    // A refused text makes no promise about the out-values, so only read cases are checked
    // further.
    if (!c.read) continue;
    EXPECT_EQ(c.success, success) << c.text;
    EXPECT_EQ(c.message, message) << c.text;
  }
}

TEST(ServiceAnswers, EmailPrintSettings) {
  struct Case {
    const char* text;
    bool read;
    bool success, enabled;
    const char* address;
    const char* time;
  };
  // The caller's values going in: enabled true, address "old@x", time "t0".
  const Case cases[] = {
      {"{\"success\": false, \"enabled\": false, \"emailAddress\": \"n@x\"}", true, false, true,
       "old@x", "t0"},
      {"{\"success\": true, \"enabled\": false, \"emailAddress\": \"n@x\"}", true, true, false, "old@x",
       "t0"},
      {"{\"success\": true, \"enabled\": true}", true, true, true, "old@x", "t0"},
      {"{\"success\": true, \"enabled\": true, \"emailAddress\": \"n@x\", \"addressEnabledTime\": "
       "\"2026-12-12 10:00\"}",
       true, true, true, "n@x", "2026-12-12 10:00"},
      {"{\"success\": true, \"enabled\": true, \"emailAddress\": 7, \"addressEnabledTime\": \"t1\"}",
       true, true, true, "old@x", "t1"},
      {"{\"success\": true, \"enabled\": \"true\"}", false, false, false, "", ""},
  };
  // The cases show the rule. enabled is overwritten only when success is true. Address and time
  // are overwritten only when enabled is true as well, and each only when it is a string. So
  // emailAddress 7 keeps "old@x" while "t1" is taken, and a string "true" for enabled refuses the
  // whole text.
  for (const Case& c : cases) {
    bool success = !c.success, enabled = true;
    std::string address = "old@x", time = "t0";
    ASSERT_EQ(c.read, ServiceProxy::ParseEmailPrintSettings(c.text, success, enabled, address, time))
        << c.text;
    if (!c.read) continue;
    EXPECT_EQ(c.success, success) << c.text;
    EXPECT_EQ(c.enabled, enabled) << c.text;
    EXPECT_EQ(c.address, address) << c.text;
    EXPECT_EQ(c.time, time) << c.text;
  }
}

TEST(ServiceAnswers, JobList) {
  struct Case {
    const char* text;
    bool read;
    size_t count;
  };
  const Case cases[] = {
      {"{\"success\": true}", true, 0},
      {"{\"success\": true, \"jobs\": []}", true, 0},
      // A failure that echoes the requesting user is an empty queue without an error code or with the
      // service's "no print job available" code; with any other code it is a failed check.
      {"{\"success\": false, \"errorCode\": 413, \"request\": {\"user\": \"u@example.com\"}}", true, 0},
      {"{\"errorCode\": 413, \"request\": {\"user\": \"u@example.com\"}}", true, 0},
      {"{\"success\": false, \"request\": {\"user\": \"u@example.com\"}}", true, 0},
      {"{\"success\": false, \"errorCode\": null, \"request\": {\"user\": \"u@example.com\"}}", true, 0},
      {"{\"request\": {\"user\": \"u@example.com\"}}", true, 0},
      {"{\"success\": false, \"request\": {\"user\": \"\"}}", false, 0},
      {"{\"success\": false, \"request\": \"u@example.com\"}", false, 0},
      {"{\"success\": false, \"errorCode\": 500, \"request\": {\"user\": \"u@example.com\"}}", false, 0},
      {"{\"success\": false, \"errorCode\": 0, \"request\": {\"user\": \"u@example.com\"}}", false, 0},
      {"{\"success\": false, \"errorCode\": 413.5, \"request\": {\"user\": \"u@example.com\"}}", false, 0},
      {"{\"success\": false, \"errorCode\": \"413\", \"request\": {\"user\": \"u@example.com\"}}", false, 0},
      {"{\"success\": false, \"errorCode\": 413, \"request\": {\"user\": \"\"}}", false, 0},
      {"{\"success\": false, \"errorCode\": 413, \"request\": {}}", false, 0},
      {"{\"success\": false}", false, 0},
      {"{\"success\": true, \"jobs\": {}}", false, 0},
      {"{\"success\": true, \"jobs\": [null, {}]}", true, 2},
      {"{\"success\": true, \"jobs\": [3]}", false, 0},
      {"{\"success\": true, \"jobs\": [{\"id\": 12}]}", false, 0},
  };
  // A refused text must leave jobs null, and a read one must set it even for an empty queue, so a
  // caller can tell no jobs from no answer. The null and {} entries each count as a job (2), but a
  // number entry, a job whose id is a number, or a jobs object instead of an array refuses the
  // whole answer.
  for (const Case& c : cases) {
    boost::shared_ptr<CloudPrintJobList> jobs;
    ASSERT_EQ(c.read, ServiceProxy::ParseJobListFromJson(c.text, jobs)) << c.text;
    if (!c.read) {
      EXPECT_FALSE(jobs) << c.text;
      continue;
    }
    ASSERT_TRUE(jobs) << c.text;
    EXPECT_EQ(c.count, jobs->size()) << c.text;
  }

  boost::shared_ptr<CloudPrintJobList> jobs;
  // Job fields are read as strings. Tag elements are turned into text, true as "true" and null as
  // "". A tags value that is not an array gives no tags, absent fields stay empty, and ownerId is
  // not read.
  ASSERT_TRUE(ServiceProxy::ParseJobListFromJson(
      R"({"success": true, "jobs": [
            {"id": "j1", "title": "Report", "contentType": "application/pdf",
             "fileUrl": "https://c/download?id=j1", "ticketUrl": "https://c/ticket?id=j1",
             "tags": ["a", true, null], "ownerId": "x"},
            {"title": "no tags", "tags": "a"}]})",
      jobs));
  ASSERT_EQ(2u, jobs->size());
  const CloudPrintJob& first = *(*jobs)[0];
  EXPECT_EQ("j1", first.id);
  EXPECT_EQ("Report", first.title);
  EXPECT_EQ("application/pdf", first.content_type);
  EXPECT_EQ("https://c/download?id=j1", first.file_url);
  EXPECT_EQ("https://c/ticket?id=j1", first.ticket_url);
  EXPECT_EQ((std::vector<std::string>{"a", "true", ""}), first.tags);
  EXPECT_EQ("", (*jobs)[1]->id);
  EXPECT_TRUE((*jobs)[1]->tags.empty());

  // An unreadable answer leaves the caller's list alone.
  boost::shared_ptr<CloudPrintJobList> kept = jobs;
  // The refused text has a number inside jobs; kept must still hold the same pointer afterwards.
  EXPECT_FALSE(ServiceProxy::ParseJobListFromJson("{\"success\": true, \"jobs\": [1]}", kept));
  EXPECT_EQ(jobs, kept);
}

TEST(ServiceAnswers, PrinterList) {
  // Unlike the job list, these are all refusals: no success, success false, a printers member that
  // is missing, null or not an array, a string element, a numeric id, and an object tag.
  const char* const unreadable[] = {
      "{}", "{\"success\": false, \"printers\": []}", "{\"success\": true, \"printers\": 1}",
      "{\"success\": true, \"printers\": [\"p\"]}", "{\"success\": true, \"printers\": [{\"id\": 1}]}",
      "{\"success\": true, \"printers\": [{\"tags\": [{}]}]}",
      // Without its array the list is unknown, not empty.
      "{\"success\": true}", "{\"success\": true, \"printers\": null}"};
  for (const char* text : unreadable) {
    boost::shared_ptr<CloudPrinterList> printers;
    EXPECT_FALSE(ServiceProxy::ParsePrinterListFromJson(text, printers)) << text;
  }

  boost::shared_ptr<CloudPrinterList> printers;
  // An empty array is a read answer and gives a non-null, empty list.
  ASSERT_TRUE(ServiceProxy::ParsePrinterListFromJson("{\"success\": true, \"printers\": []}", printers));
  EXPECT_TRUE(printers->empty());

  // name true comes back as "true", the capabilities text in the answer is not read, and no tag
  // goes into the tags map; only the tags-hash tags are used. A null element is accepted here,
  // though a string element is refused.
  ASSERT_TRUE(ServiceProxy::ParsePrinterListFromJson(
      R"({"success": true, "printers": [
            {"id": "p1", "name": true, "description": "Hall", "proxy": "px", "status": "online",
             "capsHash": "c1", "capabilities": "ignored",
             "tags": ["__cp__a=1", "__cp__tagshash=abc", "__cp__tagshash=def=x", "other"]},
            {"id": "p2", "tags": ["__cp__tagshash"]},
            null]})",
      printers));
  ASSERT_EQ(3u, printers->size());
  const CloudPrinterInfo& first = *(*printers)[0];
  EXPECT_EQ("p1", first.id);
  EXPECT_EQ("true", first.name);
  EXPECT_EQ("Hall", first.description);
  EXPECT_EQ("px", first.proxy_id);
  EXPECT_EQ("online", first.status);
  EXPECT_EQ("c1", first.caps_hash);
  EXPECT_EQ("def=x", first.tags_hash);  // the last tags-hash tag, text after its first "="
  EXPECT_TRUE(first.tags.empty());
  EXPECT_EQ("", first.capabilities);
  // A tag that is only the prefix, with no "=", becomes the whole tags_hash.
  EXPECT_EQ("__cp__tagshash", (*printers)[1]->tags_hash);
  // The null element still yields a record, with every field empty.
  EXPECT_EQ("", (*printers)[2]->id);
}

TEST(ServiceAnswers, DeepNestingIsUnreadableNotACrash) {
  // The text opens one hundred thousand arrays and never closes them; the reader must return false
  // instead of crashing.
  std::string deep = "{\"success\": true, \"jobs\": " + std::string(100000, '[') + "}";
  boost::shared_ptr<CloudPrintJobList> jobs;
  EXPECT_FALSE(ServiceProxy::ParseJobListFromJson(deep, jobs));
}

TEST(CloudUrlHelper, BuildsEscapedUrls) {
  // A trailing slash on the base is dropped and an empty base gives a relative path. Ids are
  // percent-escaped with upper-case hex, while "-", "_", "." and "~" pass unchanged. A status
  // outside the enum, such as 7, gives "unknown".
  EXPECT_EQ("https://c/cp/list?proxy=P", CloudUrlHelper::GetUrlForPrinterList("https://c/cp", "P"));
  EXPECT_EQ("https://c/cp/list?proxy=P", CloudUrlHelper::GetUrlForPrinterList("https://c/cp/", "P"));
  EXPECT_EQ("/list?proxy=P", CloudUrlHelper::GetUrlForPrinterList("", "P"));
  EXPECT_EQ("https://c/register", CloudUrlHelper::GetUrlForPrinterRegistration("https://c"));
  EXPECT_EQ("https://c/update?printerid=a%26b%3Dc", CloudUrlHelper::GetUrlForPrinterUpdate("https://c", "a&b=c"));
  EXPECT_EQ("https://c/delete?printerid=id%20%2B1", CloudUrlHelper::GetUrlForPrinterDelete("https://c", "id +1"));
  EXPECT_EQ("https://c/fetch?printerid=p-1_x.y~&deb=poll",
            CloudUrlHelper::GetUrlForJobFetch("https://c", "p-1_x.y~", "poll"));
  EXPECT_EQ("https://c/control?jobid=J&status=in_progress",
            CloudUrlHelper::GetUrlForJobStatusUpdate("https://c", "J", JOB_STATUS_IN_PROGRESS));
  EXPECT_EQ("https://c/control?jobid=J&status=unknown",
            CloudUrlHelper::GetUrlForJobStatusUpdate("https://c", "J", static_cast<JobStatus>(7)));
}

TEST(JobStatus, Texts) {
  const char* const texts[] = {"unknown", "queued", "in_progress", "done", "error", "unknown"};
  // Both 0 and 5 map to "unknown", as does -1; only 1 to 4 name a status.
  for (int status = 0; status <= 5; ++status) EXPECT_STREQ(texts[status], JobStatusText(status));
  EXPECT_STREQ("unknown", JobStatusText(-1));
}

TEST(ServiceProxy, NormalizesPlusInPrinterNames) {
  // Each "+" becomes "%2b" in lower-case hex, unlike the upper-case escapes of CloudUrlHelper; a
  // name without "+" comes back unchanged.
  EXPECT_EQ("A%2bB%2b", ServiceProxy::NormalizePrinterName("A+B+"));
  EXPECT_EQ("Plain", ServiceProxy::NormalizePrinterName("Plain"));
}

TEST(HttpRequest, DumpListsHeaderLinesWithoutCredentials) {
  HttpRequest request;
  // Each header is followed by "; " and the list closes with "} ", so an empty request gives
  // "headers : {} ".
  EXPECT_EQ("headers : {} ", request.Dump());
  request.AddHeader("Authorization: GoogleLogin auth=SECRET-TOKEN");
  request.AddHeader("X-CloudPrint-Proxy: Chrome");
  const std::string dump = request.Dump();
  // The credential value must be absent, while the header name and auth scheme must still appear
  // at the start.
  EXPECT_EQ(std::string::npos, dump.find("SECRET-TOKEN"));
  EXPECT_EQ(0u, dump.find("headers : {Authorization: GoogleLogin "));
  EXPECT_NE(std::string::npos, dump.find("; X-CloudPrint-Proxy: Chrome; } "));
}

}  // namespace

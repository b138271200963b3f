// The readers of the services' JSON answers.
#include <cctype>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>
#include <json/json.h>

#include "service/CloudPrintConsts.h"
#include "service/ServiceProxy.h"

namespace consts = cloud_print_consts;

namespace {

// The service's errorCode of a fetch answer for a printer without a waiting job.
const Json::Int64 kNoJobAvailableCode = 413;

// Parses the text and hands its top level to read. Only a JSON object at the top level is an
// answer; anything else, or a reader that throws, makes it unreadable (false). The object goes out
// as a const reference, so that a lookup of an absent key does not add it.
template <typename Read>
bool ReadAnswer(const std::string& text, Read read) {
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
    if (!root.isObject()) return false;
    return read(static_cast<const Json::Value&>(root));
  } catch (const std::exception&) {
    return false;
  }
}

// A value read as text: a string gives its text, absent or null the empty text, a boolean "true" or
// "false". Numbers, arrays and objects make the answer unreadable.
bool ReadText(const Json::Value& value, std::string& out) {
  if (value.isNull()) {
    out.clear();
  } else if (value.isString()) {
    out = value.asString();
  } else if (value.isBool()) {
    out = value.asBool() ? "true" : "false";
  } else {
    return false;
  }
  return true;
}

bool ReadMember(const Json::Value& object, const char* key, std::string& out) {
  return ReadText(object.isObject() ? object[key] : Json::Value(), out);
}

// "success" absent reads as false; present, it must be a boolean.
bool ReadSuccess(const Json::Value& root, bool& success) {
  if (!root.isMember(consts::kSuccessValue)) {
    success = false;
    return true;
  }
  const Json::Value& value = root[consts::kSuccessValue];
  if (!value.isBool()) return false;
  success = value.asBool();
  return true;
}

bool IsRecord(const Json::Value& element) { return element.isObject() || element.isNull(); }

bool ReadJob(const Json::Value& element, CloudPrintJob& job) {
  if (!IsRecord(element)) return false;
  if (!ReadMember(element, consts::kIdValue, job.id) ||
      !ReadMember(element, consts::kTitleValue, job.title) ||
      !ReadMember(element, consts::kContentTypeValue, job.content_type) ||
      !ReadMember(element, consts::kTicketUrlValue, job.ticket_url) ||
      !ReadMember(element, consts::kFileUrlValue, job.file_url)) {
    return false;
  }
  const Json::Value tags = element.isObject() ? element[consts::kTagsValue] : Json::Value();
  if (tags.isArray()) {
    for (const Json::Value& tag : tags) {
      std::string text;
      if (!ReadText(tag, text)) return false;
      job.tags.push_back(text);
    }
  }
  return true;
}

bool ReadPrinter(const Json::Value& element, CloudPrinterInfo& printer) {
  if (!IsRecord(element)) return false;
  if (!ReadMember(element, consts::kIdValue, printer.id) ||
      !ReadMember(element, consts::kNameValue, printer.name) ||
      !ReadMember(element, consts::kPrinterDescValue, printer.description) ||
      !ReadMember(element, consts::kProxyIdValue, printer.proxy_id) ||
      !ReadMember(element, consts::kPrinterStatusValue, printer.status) ||
      !ReadMember(element, consts::kPrinterCapsHashValue, printer.caps_hash)) {
    return false;
  }
  const Json::Value tags = element.isObject() ? element[consts::kTagsValue] : Json::Value();
  if (tags.isArray()) {
    const std::string prefix = consts::kTagsHashTagName;
    for (const Json::Value& tag : tags) {
      std::string text;
      if (!ReadText(tag, text)) return false;
      if (text.compare(0, prefix.size(), prefix) != 0) continue;
      std::string::size_type eq = text.find('=');
      printer.tags_hash = eq == std::string::npos ? text : text.substr(eq + 1);
    }
  }
  return true;
}

// The array under key (none: an empty list), each element read with read. False, leaving list
// alone, when the member is not an array or one element is unreadable.
template <typename Record>
bool ReadList(const Json::Value& root, const char* key, bool (*read)(const Json::Value&, Record&),
              boost::shared_ptr<std::vector<boost::shared_ptr<Record>>>& list) {
  const Json::Value elements = root.isMember(key) ? root[key] : Json::Value(Json::arrayValue);
  if (!elements.isArray()) return false;
  auto result = boost::make_shared<std::vector<boost::shared_ptr<Record>>>();
  for (const Json::Value& element : elements) {
    boost::shared_ptr<Record> record(new Record);
    if (!read(element, *record)) return false;
    result->push_back(record);
  }
  list = result;
  return true;
}

}  // namespace

bool ServiceProxy::ParseBoolResponse(const std::string& text, bool& success, std::string& message) {
  return ReadAnswer(text, [&](const Json::Value& root) {
    if (!ReadSuccess(root, success)) return false;
    if (!root.isMember("message")) {
      message.clear();
      return true;
    }
    const Json::Value& value = root["message"];
    if (!value.isString()) return false;
    message = value.asString();
    return true;
  });
}

bool ServiceProxy::IsRateLimitAnswer(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* sign : {"rate limit", "ratelimit", "quota", "too many requests"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

bool ServiceProxy::IsUnknownJobAnswer(const std::string& text) {
  bool gone = false;
  ReadAnswer(text, [&](const Json::Value& root) {
    bool success = true;
    if (!ReadSuccess(root, success)) return false;
    const Json::Value& code = root["errorCode"];
    gone = !success && code.isIntegral() && code.asInt64() == 404;
    return true;
  });
  return gone;
}

bool ServiceProxy::ParseEmailPrintSettings(const std::string& text, bool& success, bool& enabled,
                                           std::string& email_address, std::string& enabled_time) {
  return ReadAnswer(text, [&](const Json::Value& root) {
    if (!ReadSuccess(root, success)) return false;
    if (!success) return true;
    if (root.isMember("enabled")) {
      if (!root["enabled"].isBool()) return false;
      enabled = root["enabled"].asBool();
    } else {
      enabled = false;
    }
    if (!enabled) return true;
    if (root["emailAddress"].isString()) email_address = root["emailAddress"].asString();
    if (root["addressEnabledTime"].isString()) enabled_time = root["addressEnabledTime"].asString();
    return true;
  });
}

bool ServiceProxy::ParseJobListFromJson(const std::string& text,
                                        boost::shared_ptr<CloudPrintJobList>& jobs) {
  return ReadAnswer(text, [&](const Json::Value& root) {
    const Json::Value& success = root[consts::kSuccessValue];
    if (success.isBool() && success.asBool()) return ReadList(root, consts::kJobListValue, ReadJob, jobs);
    // A printer without waiting jobs is answered with success false and the requesting user, with no
    // error code or the service's own code for "No print job available on specified printer." (413).
    // Any other code (an outage answered with success false) is a failed check, never an empty queue.
    const Json::Value& code = root["errorCode"];
    if (!code.isNull() && (!code.isIntegral() || code.asInt64() != kNoJobAvailableCode)) return false;
    const Json::Value& request = root[consts::kRequestValue];
    if (request.isObject()) {
      const Json::Value& user = request["user"];
      if (user.isString() && !user.asString().empty()) {
        jobs.reset(new CloudPrintJobList);
        return true;
      }
    }
    return false;
  });
}

bool ServiceProxy::ParsePrinterListFromJson(const std::string& text,
                                            boost::shared_ptr<CloudPrinterList>& printers) {
  return ReadAnswer(text, [&](const Json::Value& root) {
    const Json::Value& success = root[consts::kSuccessValue];
    if (!success.isBool() || !success.asBool()) return false;
    // A list without its array is no list: read as empty, it would register every queue again.
    if (!root.isMember(consts::kPrinterListValue)) return false;
    return ReadList(root, consts::kPrinterListValue, ReadPrinter, printers);
  });
}

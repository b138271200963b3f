/*
 * Keeps a printer record's two digests in step with the data they cover. SetCapabilities rehashes
 * the capabilities text on every call, and AddTag rehashes the whole tag map on every call.
 * Equality then compares those digests instead of the documents or the map.
 */
#include "service/CloudPrinterInfo.h"

#include "base/Utility.h"

void CloudPrinterInfo::SetCapabilities(const std::string& caps, const std::string& mime) {
  capabilities = caps;
  caps_mime_type = mime;
  // Only the text is hashed, so a change of MIME type alone leaves caps_hash, and therefore
  // operator==, unchanged.
  caps_hash = base::Utility::Md5Generate(caps);
}

void CloudPrinterInfo::SetDefaults(const std::string& defaults_text, const std::string& mime) {
  defaults = defaults_text;
  // Defaults get no digest, so a record whose only change is its defaults still compares equal.
  defaults_mime_type = mime;
}

void CloudPrinterInfo::AddTag(const std::string& key, const std::string& value) {
  tags[key] = value;
  GenerateTagsHash();
}

// Anyone who edits tags directly must call this; AddTag already does.
void CloudPrinterInfo::GenerateTagsHash() {
  std::string text;
  for (const auto& tag : tags) {
    // There is no separator: {"a":"bc"} and {"ab":"c"} both build the text "abc".
    text += tag.first;
    text += tag.second;
  }
  tags_hash = base::Utility::Md5Generate(text);
}

bool CloudPrinterInfo::operator==(const CloudPrinterInfo& other) const {
  return id == other.id && proxy_id == other.proxy_id && name == other.name &&
         description == other.description && status == other.status && caps_hash == other.caps_hash &&
         tags_hash == other.tags_hash;
}

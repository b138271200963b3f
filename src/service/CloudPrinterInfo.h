#ifndef SKYRELAY_SERVICE_CLOUDPRINTERINFO_H
#define SKYRELAY_SERVICE_CLOUDPRINTERINFO_H

#include <map>
#include <string>

// A printer as the cloud print service knows it. The cloud stores caps_hash and tags_hash beside the
// printer and lists them back, so both are computed exactly the same way every time: a rebuilt record
// compared with a listed one must find no change.
struct CloudPrinterInfo {
  std::string id;
  std::string proxy_id;
  std::string name;
  std::string description;
  std::string status;  // "online", "offline" or "unknown"
  std::string caps_hash;
  std::string capabilities;
  std::string caps_mime_type;
  std::string defaults;
  std::string defaults_mime_type;
  std::map<std::string, std::string> tags;  // byte-wise order of names
  std::string tags_hash;                    // empty until the first AddTag

  void SetCapabilities(const std::string& caps, const std::string& mime);
  void SetDefaults(const std::string& defaults, const std::string& mime);
  // Sets (or replaces) one tag and recomputes tags_hash over all tags.
  void AddTag(const std::string& key, const std::string& value);
  // tags_hash = digest of every name followed by its value, in map order, with no separator.
  void GenerateTagsHash();

  // Equal when the fields the cloud compares are equal: id, proxy_id, name, description, status,
  // caps_hash and tags_hash. Documents, MIME types and the tags map take no part.
  bool operator==(const CloudPrinterInfo& other) const;
  bool operator!=(const CloudPrinterInfo& other) const { return !(*this == other); }
};

#endif  // SKYRELAY_SERVICE_CLOUDPRINTERINFO_H

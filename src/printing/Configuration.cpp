/*
 * Reads the plug-in configuration property list into plug-in paths and per-plug-in descriptor
 * groups, and opens and closes one plug-in context per path. LoadConfigurationFile unloads first,
 * reads at most 1 MiB and parses it with libplist. It then reads the plug-in count, the paths, the
 * per-plug-in descriptor counts and the descriptors, in that order, each step sized by the counts
 * read before it. The members are written only after all steps pass. InitializeContext then opens
 * contexts for the loaded paths, and Unload or the destructor releases them.
 */
#include "printing/Configuration.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include <plist/plist.h>

#include "base/Logger.h"
#include "printing/AiOPluginProxyCWrapper.h"

namespace aio {
namespace mac {

namespace {

const char kNumPluginsKey[] = "kConfig_NumPluginsToUse";
const char kPluginPathsKey[] = "kConfig_Path_AiOPlugin";
const char kDescriptorCountsKey[] = "kConfig_PrinterDescriptorArrayNumItems";
const char kDescriptorsKey[] = "kConfig_PrinterDescriptorArray";

// A configuration file lists a few plug-ins and models; anything larger is not one.
const std::streamoff kMaxFileSize = 1 << 20;

// Frees the whole tree from its root. Nodes taken out of it by dict or array lookups belong to
// that tree and are never freed on their own.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// An integer node that fits an int.
bool ReadValue(plist_t node, int& value) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return false;
  uint64_t raw = 0;
  plist_get_uint_val(node, &raw);
  // libplist keeps negative integers as their two's complement.
  int64_t signed_value = static_cast<int64_t>(raw);
  // Range check on the signed value: a stored -1 (raw 0xFFFFFFFFFFFFFFFF) is accepted as -1, while
  // 3000000000 is refused.
  if (signed_value < std::numeric_limits<int>::min() || signed_value > std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(signed_value);
  return true;
}

// A string node, read with its length: plist_get_string_val aborts the process on a string that
// holds a NUL byte, and a path or name cut at one would not be the one the file means.
bool ReadValue(plist_t node, std::string& value) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return false;
  uint64_t length = 0;
  // Reads the node's own text together with its length, so an embedded NUL can be detected rather
  // than ending the string early.
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return false;
  if (std::memchr(text, '\0', length) != nullptr) {
    SKY_LOG(error) << "The configuration file holds a string with a NUL byte; the file is refused";
    return false;
  }
  value.assign(text, length);
  return true;
}

bool GetKeyValue(plist_t root, const char* key, int& value) {
  plist_t node = plist_dict_get_item(root, key);
  if (node == nullptr) {
    SKY_LOG(warning) << "Key " << key << " not found in Plist!";
    return false;
  }
  if (!ReadValue(node, value)) {
    SKY_LOG(warning) << "Key " << key << " found in Plist, but the value is not an integer!";
    return false;
  }
  return true;
}

// The array under key, which must hold at least count elements.
plist_t GetArray(plist_t root, const char* key, int count) {
  plist_t node = plist_dict_get_item(root, key);
  if (node == nullptr) {
    SKY_LOG(warning) << "Key " << key << " not found in Plist!";
    return nullptr;
  }
  if (plist_get_node_type(node) != PLIST_ARRAY) {
    SKY_LOG(warning) << "Key " << key << " found in Plist, but the value is not an array!";
    return nullptr;
  }
  // count is never negative here, because the callers pass a plug-in count above 0 or a sum of
  // counts of at least 1. Elements beyond count are ignored.
  uint32_t size = plist_array_get_size(node);
  if (size < static_cast<uint32_t>(count)) {
    SKY_LOG(warning) << "Key " << key << " found in Plist, but the array does not contain the " << size
                     << "-th value!";
    return nullptr;
  }
  return node;
}

// Overloads chosen by the value's type, so the shared template can name the expected kind in its
// warning.
const char* KindOf(const int&) { return "an integer"; }
const char* KindOf(const std::string&) { return "a string"; }

// The first count values of the array under key, each of type T.
template <typename T>
bool GetKeyValue(plist_t root, const char* key, int count, std::vector<T>& values) {
  plist_t array = GetArray(root, key, count);
  if (array == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    // Value-initialised, so a failed read leaves no partial value behind.
    T value{};
    if (!ReadValue(plist_array_get_item(array, i), value)) {
      SKY_LOG(warning) << "Key " << key << " found in Plist, but the " << i << "-th value is not " << KindOf(value)
                       << "!";
      return false;
    }
    // Appended, so the caller's vector should start empty.
    values.push_back(value);
  }
  return true;
}

bool GetPrinterDescriptorData(plist_t root, const std::vector<int>& numbers,
                              std::vector<std::vector<PrinterDescriptor>>& groups) {
  // The counts come from the file: summed wide, so that huge ones are refused instead of wrapping.
  int64_t total = 0;
  // Each count is at least 1 by the time this runs, so the sum only grows. Two counts of
  // 2,000,000,000 sum to 4,000,000,000, which is over the int maximum and is refused.
  for (int n : numbers) total += n;
  if (total > std::numeric_limits<int>::max()) {
    SKY_LOG(warning) << "Key " << kDescriptorCountsKey << " asks for " << total
                     << " printer descriptors, more than any file holds!";
    return false;
  }
  // The descriptor array must hold at least the total, and any extra entries are ignored.
  plist_t array = GetArray(root, kDescriptorsKey, static_cast<int>(total));
  if (array == nullptr) return false;
  // One index runs across all groups. With counts {2, 1}, plug-in 0 gets items 0 and 1 and plug-in
  // 1 gets item 2.
  uint32_t index = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    std::vector<PrinterDescriptor> group;
    for (int j = 0; j < numbers[i]; ++j, ++index) {
      plist_t entry = plist_array_get_item(array, index);
      if (plist_get_node_type(entry) != PLIST_DICT) {
        SKY_LOG(warning) << "Printer Descriptor [" << i << "][" << j << "] is not a dictionary!";
        return false;
      }
      // A generic lambda: the type of the field picks the int or string ReadValue overload.
      auto read_field = [&](const char* key, auto& value, const char* kind) {
        plist_t node = plist_dict_get_item(entry, key);
        if (node == nullptr) {
          SKY_LOG(warning) << "Key <key>" << key << "</key> not found for Printer Descriptor [" << i << "][" << j
                           << "]!";
          return false;
        }
        if (!ReadValue(node, value)) {
          SKY_LOG(warning) << "Key <key>" << key << "</key> is found for Printer Descriptor [" << i << "][" << j
                           << "], but is not " << kind << "!";
          return false;
        }
        return true;
      };
      PrinterDescriptor descriptor;
      // Stops at the first missing or mistyped field. The order of these checks only decides which
      // field a warning names.
      if (!read_field("modelName", descriptor.modelName, "a string") ||
          !read_field("modelPID", descriptor.modelPID, "a number") ||
          !read_field("modelVID", descriptor.modelVID, "a number") ||
          !read_field("modelType", descriptor.modelType, "a number")) {
        return false;
      }
      group.push_back(descriptor);
    }
    // Group i belongs to plug-in path i, which GetPrinterDescriptorsPerPlugin relies on.
    groups.push_back(group);
  }
  return true;
}

}  // namespace

Configuration::Configuration() = default;

// Releasing here lets each plug-in's Terminate run before the object is gone.
Configuration::~Configuration() { CleanAndUninitializeContext(); }

void Configuration::Unload() {
  CleanAndUninitializeContext();
  m_loaded = false;
  m_plugin_paths.clear();
  m_descriptor_groups.clear();
}

bool Configuration::LoadConfigurationFile(const std::string& path) {
  // Unloading first means any failure below leaves the object empty, not holding the previous
  // file's data.
  Unload();

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SKY_LOG(error) << "Failed to open the configuration file at path: " << path;
    return false;
  }
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which the size < 0 check catches.
  std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFileSize) {
    SKY_LOG(error) << "The configuration file is not readable or too large: " << path;
    return false;
  }
  in.seekg(0, std::ios::beg);
  std::string data(static_cast<size_t>(size), '\0');
  // An empty file skips the read. raw_root then stays null and the root check below refuses the
  // file.
  if (size > 0 && !in.read(&data[0], size)) {
    SKY_LOG(error) << "Failed to read the configuration file at path: " << path;
    return false;
  }
  SKY_LOG(debug) << "Read " << data.size() << " bytes from file: " << path;

  plist_t raw_root = nullptr;
  // The cast is exact, because size is at most 1 MiB.
  if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw_root);
  PlistPtr root(raw_root);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    SKY_LOG(warning) << "The configuration file is not a property list with a dictionary at its root: " << path;
    return false;
  }

  int count = 0;
  if (!GetKeyValue(root.get(), kNumPluginsKey, count)) {
    SKY_LOG(warning) << "Failed to get the number of plugins to use";
    return false;
  }
  if (count <= 0) {
    SKY_LOG(warning) << "Can not proceed because get a invalid number of plugins to use: " << count;
    return false;
  }
  std::vector<std::string> paths;
  // Only the first count paths are read; further entries in the array are ignored.
  if (!GetKeyValue(root.get(), kPluginPathsKey, count, paths)) {
    SKY_LOG(warning) << "Unable to obtain all plugins paths";
    return false;
  }
  for (const std::string& plugin : paths) SKY_LOG(debug) << "Got plugin path: " << plugin;
  std::vector<int> numbers;
  if (!GetKeyValue(root.get(), kDescriptorCountsKey, count, numbers)) {
    SKY_LOG(warning) << "Unable to obtain the number of printer descriptor array";
    return false;
  }
  // Each plug-in must list at least one descriptor, so the descriptor total is at least the
  // plug-in count.
  for (int n : numbers) {
    if (n < 1) {
      SKY_LOG(warning) << "Can not proceed because get invalid number of printer descriptor array: " << n;
      return false;
    }
  }
  std::vector<std::vector<PrinterDescriptor>> groups;
  if (!GetPrinterDescriptorData(root.get(), numbers, groups)) {
    SKY_LOG(warning) << "Can not obtain the printer descriptor list array";
    return false;
  }
  for (const auto& group : groups) {
    for (const PrinterDescriptor& d : group) {
      SKY_LOG(debug) << "Printer model=" << d.modelType << " name=" << d.modelName << " vid=" << d.modelVID
                     << " pid=" << d.modelPID;
    }
  }
  // Written only now, so a failed load never leaves partial data in the members.
  m_plugin_paths = paths;
  m_descriptor_groups = groups;
  m_loaded = true;
  return true;
}

bool Configuration::InitializeContext() {
  if (!m_loaded) return false;
  // A second call keeps the contexts already open.
  if (m_contexts_initialized) return true;
  for (const std::string& path : m_plugin_paths) {
    AiOPluginContext* context = AiOPlugin_CreateContext(path.c_str());
    if (context == nullptr) {
      // Releases the contexts opened so far in this call and clears the flag, so failure leaves no
      // context open.
      CleanAndUninitializeContext();
      return false;
    }
    m_contexts.push_back(AiOContextDescriptor{path, context});
  }
  m_contexts_initialized = true;
  return true;
}

void Configuration::CleanAndUninitializeContext() {
  for (AiOContextDescriptor& descriptor : m_contexts) {
    if (descriptor.context != nullptr) AiOPlugin_ReleaseContext(descriptor.context);
  }
  m_contexts.clear();
  // Cleared together with the list, so GetAiOContext returns null until InitializeContext succeeds
  // again.
  m_contexts_initialized = false;
}

AiOPluginContext* Configuration::GetAiOContext(const std::string& path) const {
  if (!m_contexts_initialized) return nullptr;
  for (const AiOContextDescriptor& descriptor : m_contexts) {
    // The first matching path wins, so if the file lists the same path twice, only the first
    // context is ever returned.
    if (descriptor.plugin_path == path) return descriptor.context;
  }
  return nullptr;
}

std::vector<PrinterDescriptor> Configuration::GetPrinterDescriptorsPerPlugin(int index) const {
  // An index out of range gives an empty group, which GetPIDFromModel simply skips; a group in
  // range is returned as a copy.
  if (index < 0 || static_cast<size_t>(index) >= m_descriptor_groups.size()) return {};
  return m_descriptor_groups[static_cast<size_t>(index)];
}

}  // namespace mac
}  // namespace aio

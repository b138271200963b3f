// A device plug-in for tests and the demo. It answers entry 46 from a table file beside itself: the
// plug-in's path followed by ".table". Each line (blank lines and lines starting with # aside) holds,
// separated by tabs: device URI, result code, model code, serial number (may be empty). A URI that no
// line names gets the result 1 (not recognised). The file is read on every call, so tests can change
// the answers while the plug-in is loaded.
#include <atomic>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "printing/AiOPluginABI.h"

namespace {

std::atomic<int> g_instances_alive{0};
std::atomic<int> g_initialize_calls{0};
std::atomic<int> g_terminate_calls{0};
std::atomic<int> g_lookup_calls{0};

const uint8_t kTypeUuid[16] = AIO_PLUGIN_TYPE_UUID_BYTES;
const uint8_t kInterfaceUuid[16] = AIO_PLUGIN_INTERFACE_UUID_BYTES;

struct Instance {
  AiOPluginInterface* table;
  std::atomic<uint32_t> refs;
  std::string path;
};

Instance* Self(void* self) { return static_cast<Instance*>(self); }

uint32_t AddRef(void* self) { return ++Self(self)->refs; }

uint32_t Release(void* self) {
  uint32_t left = --Self(self)->refs;
  if (left == 0) {
    delete Self(self);
    --g_instances_alive;
  }
  return left;
}

int32_t QueryInterface(void* self, const uint8_t iid[16], void** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (std::memcmp(iid, kInterfaceUuid, 16) != 0) return -1;
  AddRef(self);
  *out = self;
  return 0;
}

int32_t Initialize(void* self, int32_t, const char* plugin_path) {
  ++g_initialize_calls;
  Self(self)->path = plugin_path ? plugin_path : "";
  return 0;
}

int32_t Terminate(void*, AiOPluginContext*) {
  ++g_terminate_calls;
  return 0;
}

int32_t GetModelAndSerialNumberFromURI(void* self, const char* uri, int32_t* model, char* serial) {
  ++g_lookup_calls;
  if (uri == nullptr || model == nullptr || serial == nullptr) return 2;
  std::ifstream in(Self(self)->path + ".table");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, result, code, number;
    std::getline(fields, key, '\t');
    std::getline(fields, result, '\t');
    std::getline(fields, code, '\t');
    std::getline(fields, number, '\t');
    if (key != uri) continue;
    *model = static_cast<int32_t>(std::strtol(code.c_str(), nullptr, 10));
    std::strncpy(serial, number.c_str(), AIO_PLUGIN_SERIAL_BUFFER_SIZE - 1);
    return static_cast<int32_t>(std::strtol(result.c_str(), nullptr, 10));
  }
  return 1;
}

AiOPluginInterface MakeTable() {
  AiOPluginInterface table{};
  table.QueryInterface = QueryInterface;
  table.AddRef = AddRef;
  table.Release = Release;
  table.Initialize = Initialize;
  table.Terminate = Terminate;
  table.GetModelAndSerialNumberFromURI = GetModelAndSerialNumberFromURI;
  return table;
}

AiOPluginInterface g_table = MakeTable();

}  // namespace

extern "C" __attribute__((visibility("default"))) void* AiOPluginFactory(const uint8_t type_uuid[16]) {
  if (type_uuid == nullptr || std::memcmp(type_uuid, kTypeUuid, 16) != 0) return nullptr;
  Instance* instance = new (std::nothrow) Instance{&g_table, {1}, {}};
  if (instance == nullptr) return nullptr;
  ++g_instances_alive;
  return instance;
}

// For tests: what this copy of the plug-in has seen so far.
extern "C" __attribute__((visibility("default"))) void AiOTestPlugin_GetCounts(
    int* instances_alive, int* initialize_calls, int* terminate_calls, int* lookup_calls) {
  if (instances_alive) *instances_alive = g_instances_alive;
  if (initialize_calls) *initialize_calls = g_initialize_calls;
  if (terminate_calls) *terminate_calls = g_terminate_calls;
  if (lookup_calls) *lookup_calls = g_lookup_calls;
}

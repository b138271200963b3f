/*
 * Calls into device plug-ins through their function tables after loading each shared object from a
 * file descriptor that was already checked. LoadTrustedPlugin vets the file, keeps one descriptor
 * per file identity for the life of the process and dlopens it through /proc/self/fd.
 * AiOPlugin_GetInterface then calls the factory, queries the device interface and drops the
 * factory instance. A context wraps that handle: it is initialised when created and terminated
 * before it is released. Each table entry is checked for null before it is called.
 */
#include "printing/AiOPluginProxyCWrapper.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "base/FileSystemTool.h"
#include "base/LogText.h"
#include "base/Logger.h"

namespace {

const uint8_t kAiOPluginTypeUUID[16] = AIO_PLUGIN_TYPE_UUID_BYTES;
const uint8_t kAiOPluginInterfaceUUID[16] = AIO_PLUGIN_INTERFACE_UUID_BYTES;

// Null for a null handle; the table pointer itself may still be null, which callers check.
const AiOPluginInterface* TableOf(AiOPluginHandle handle) { return handle ? *handle : nullptr; }

// The descriptor of each plug-in file loaded, by its identity, held while the process lives (a
// plug-in is never unloaded): the loader knows a library by the name it was opened by, and
// "/proc/self/fd/N" must keep naming the same file.
std::mutex g_loaded_lock;
std::map<std::pair<dev_t, ino_t>, int> g_loaded;

// Loads the plug-in at path from the very file that was checked: no one else may have changed it or
// the folders on its path, and it is not looked up by the path again.
void* LoadTrustedPlugin(const char* path) {
  std::string distrust;
  // A null path becomes an empty text instead of being dereferenced.
  const int fd = base::FileSystemTool::OpenProgramFile(path ? path : "", distrust);
  if (fd < 0) {
    SKY_LOG(error) << "Plug-in " << base::LogText(path ? path : "(null)") << " " << distrust << "; not loaded";
    return nullptr;
  }
  struct stat st;
  // The identity is taken from the open descriptor, so it is the identity of the file that was
  // vetted.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  int held = fd;
  {
    std::lock_guard<std::mutex> hold(g_loaded_lock);
    // Keyed by device and inode. A second load of the same file, even by another path, closes the
    // new descriptor and reuses the held one, so the loader sees the same /proc name each time.
    auto known = g_loaded.emplace(std::make_pair(st.st_dev, st.st_ino), fd);
    if (!known.second) {
      ::close(fd);
      held = known.first->second;
    }
  }
  const std::string opened = "/proc/self/fd/" + std::to_string(held);
  // RTLD_NOW resolves every symbol now, so an unresolved one fails here rather than mid-call.
  // RTLD_LOCAL keeps the plug-in's symbols out of later lookups.
  void* library = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    SKY_LOG(error) << "Failed to load plug-in " << base::LogText(path) << ": " << (reason ? reason : "unknown error");
  }
  return library;
}

}  // namespace

AiOPluginHandle AiOPlugin_GetInterface(const char* path) {
  void* library = LoadTrustedPlugin(path);
  if (library == nullptr) return nullptr;
  auto factory = reinterpret_cast<AiOPluginFactoryFunction>(dlsym(library, AIO_PLUGIN_FACTORY_SYMBOL));
  if (factory == nullptr) {
    SKY_LOG(error) << "Plug-in " << path << " has no factory";
    return nullptr;
  }
  // The factory result is used as a handle. Null, or a table without QueryInterface or Release,
  // gives a null result.
  auto instance = static_cast<AiOPluginHandle>(factory(kAiOPluginTypeUUID));
  const AiOPluginInterface* table = TableOf(instance);
  if (table == nullptr || table->QueryInterface == nullptr || table->Release == nullptr) return nullptr;
  void* handle = nullptr;
  // handle is cleared on a nonzero answer, so a partly written out is never returned. The instance
  // is released either way, because the queried interface holds its own reference.
  if (table->QueryInterface(instance, kAiOPluginInterfaceUUID, &handle) != 0) handle = nullptr;
  table->Release(instance);
  return static_cast<AiOPluginHandle>(handle);
}

void AiOPlugin_ReleaseInterface(AiOPluginHandle handle) {
  assert(handle != nullptr);
  const AiOPluginInterface* table = TableOf(handle);
  if (table != nullptr && table->Release != nullptr) table->Release(handle);
}

AiOPluginContext* AiOPlugin_CreateContext(const char* path) {
  AiOPluginHandle handle = AiOPlugin_GetInterface(path);
  if (handle == nullptr) return nullptr;
  const AiOPluginInterface* table = TableOf(handle);
  if (table == nullptr) return nullptr;
  // connection_id starts at 0; this file never sets it.
  auto* context = new (std::nothrow) AiOPluginContext{handle, 0};
  if (context == nullptr) {
    AiOPlugin_ReleaseInterface(handle);
    return nullptr;
  }
  // Entry 4 runs only after the context exists, so a failed allocation never leaves an initialised
  // plug-in with no context to terminate it.
  if (table->Initialize != nullptr) table->Initialize(handle, 6, path);
  return context;
}

void AiOPlugin_ReleaseContext(AiOPluginContext* context) {
  if (context == nullptr) return;
  const AiOPluginInterface* table = TableOf(context->handle);
  if (table != nullptr) {
    // Terminate runs while the handle is still held, and the handle is released only afterwards.
    if (table->Terminate != nullptr) table->Terminate(context->handle, context);
    AiOPlugin_ReleaseInterface(context->handle);
  }
  delete context;
}

int AiOPlugin_GetModelAndSerialNumberFromURI(AiOPluginContext* context, const char* uri, int* model, char* serial) {
  // Zeroed before the table check, so even the error return leaves an empty, terminated string.
  if (serial != nullptr) std::memset(serial, 0, AIO_PLUGIN_SERIAL_BUFFER_SIZE);
  const AiOPluginInterface* table = context ? TableOf(context->handle) : nullptr;
  if (table == nullptr || table->GetModelAndSerialNumberFromURI == nullptr) return AIO_PLUGIN_ERR_NO_INTERFACE;
  // If the plug-in never writes the model, the caller sees -1.
  int32_t code = -1;
  int result = table->GetModelAndSerialNumberFromURI(context->handle, uri, &code, serial);
  if (model != nullptr) *model = code;
  // Forces termination even if the plug-in filled all 128 bytes.
  if (serial != nullptr) serial[AIO_PLUGIN_SERIAL_BUFFER_SIZE - 1] = '\0';
  return result;
}

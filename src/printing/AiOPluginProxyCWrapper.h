#ifndef SKYRELAY_PRINTING_AIOPLUGINPROXYCWRAPPER_H
#define SKYRELAY_PRINTING_AIOPLUGINPROXYCWRAPPER_H

// Free functions over a device plug-in's function table (see AiOPluginABI.h).

#include "printing/AiOPluginABI.h"

// Loads the plug-in at path and returns its device interface, or null. Only an absolute path of a
// regular file that belongs to root or to this user and that no one else may write is loaded. The
// shared object stays loaded for the life of the process.
AiOPluginHandle AiOPlugin_GetInterface(const char* path);
// Releases a handle; the handle must not be null.
void AiOPlugin_ReleaseInterface(AiOPluginHandle handle);
// An open plug-in (entry 4 called with 6 and the path), or null.
AiOPluginContext* AiOPlugin_CreateContext(const char* path);
// Calls entry 5 and releases the handle; a null context is ignored.
void AiOPlugin_ReleaseContext(AiOPluginContext* context);
// Entry 46. serial must hold AIO_PLUGIN_SERIAL_BUFFER_SIZE bytes; it is zeroed first and always
// comes back terminated. AIO_PLUGIN_ERR_NO_INTERFACE without a context, handle or table.
int AiOPlugin_GetModelAndSerialNumberFromURI(AiOPluginContext* context, const char* uri, int* model, char* serial);

#endif  // SKYRELAY_PRINTING_AIOPLUGINPROXYCWRAPPER_H

#ifndef SKYRELAY_PRINTING_AIOPLUGINABI_H
#define SKYRELAY_PRINTING_AIOPLUGINABI_H

/*
 * The binary interface of the maker's device plug-ins.
 *
 * A plug-in is a shared object that exports one C function, AIO_PLUGIN_FACTORY_SYMBOL, of type
 * AiOPluginFactoryFunction. Given the plug-in type UUID it returns a new instance (an interface
 * handle whose table answers at least the first four entries), or null for any other type. The
 * caller asks the instance's QueryInterface for the device interface UUID, which stores a second
 * handle with its own reference, and then releases the instance.
 *
 * An interface handle points to a pointer to the function table (COM layout). Every entry takes the
 * handle itself first, then the arguments given below. Entries are counted from 0, one pointer each;
 * AIO_PLUGIN_TABLE_ENTRIES of them. The entries this program calls have their types; the others are
 * the plug-in's business and are kept as untyped slots so that the numbering stays fixed.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AIO_PLUGIN_FACTORY_SYMBOL "AiOPluginFactory"

/* CCB1D220-6679-11DA-B246-000D932F81C8 */
#define AIO_PLUGIN_TYPE_UUID_BYTES                                                              \
  { 0xCC, 0xB1, 0xD2, 0x20, 0x66, 0x79, 0x11, 0xDA, 0xB2, 0x46, 0x00, 0x0D, 0x93, 0x2F, 0x81, 0xC8 }
/* DEADB282-667B-11DA-9FA0-000D932F81C8 */
#define AIO_PLUGIN_INTERFACE_UUID_BYTES                                                         \
  { 0xDE, 0xAD, 0xB2, 0x82, 0x66, 0x7B, 0x11, 0xDA, 0x9F, 0xA0, 0x00, 0x0D, 0x93, 0x2F, 0x81, 0xC8 }

/* What every wrapper answers when it has no context, handle or table to call. */
#define AIO_PLUGIN_ERR_NO_INTERFACE 18

/* Size of the serial number buffer handed to entry 46, terminating zero included. */
#define AIO_PLUGIN_SERIAL_BUFFER_SIZE 128

#define AIO_PLUGIN_TABLE_ENTRIES 61

/* Entry numbers. */
enum {
  kAiOEntryReserved = 0,
  kAiOEntryQueryInterface = 1,
  kAiOEntryAddRef = 2,
  kAiOEntryRelease = 3,
  kAiOEntryInitialize = 4,
  kAiOEntryTerminate = 5,
  kAiOEntryGetModelAndSerialNumberFromURI = 46
};

typedef struct AiOPluginContext AiOPluginContext;
typedef struct AiOPluginInterface AiOPluginInterface;
typedef AiOPluginInterface** AiOPluginHandle;

typedef void (*AiOPluginUntypedEntry)(void);

struct AiOPluginInterface {
  void* reserved; /* 0 */
  /* 1: stores a new reference of the interface named by iid into *out; 0 on success. */
  int32_t (*QueryInterface)(void* self, const uint8_t iid[16], void** out);
  uint32_t (*AddRef)(void* self);  /* 2 */
  uint32_t (*Release)(void* self); /* 3: frees the instance when the last reference goes */
  /* 4: called once per context right after the handle is obtained, with 6 and the plug-in's path. */
  int32_t (*Initialize)(void* self, int32_t mode, const char* plugin_path);
  /* 5: called with the context when the context is closed. */
  int32_t (*Terminate)(void* self, AiOPluginContext* context);
  AiOPluginUntypedEntry entries_6_to_45[40];
  /* 46: 0 when the device behind the URI is recognised; then *model holds its model code and serial
   * a NUL-terminated serial number of at most AIO_PLUGIN_SERIAL_BUFFER_SIZE - 1 characters. */
  int32_t (*GetModelAndSerialNumberFromURI)(void* self, const char* uri, int32_t* model, char* serial);
  AiOPluginUntypedEntry entries_47_to_60[14];
};

/* One open plug-in. */
struct AiOPluginContext {
  AiOPluginHandle handle;
  int32_t connection_id;
};

typedef void* (*AiOPluginFactoryFunction)(const uint8_t type_uuid[16]);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(AiOPluginInterface) == AIO_PLUGIN_TABLE_ENTRIES * sizeof(void*),
              "the plug-in table has one pointer per entry");
static_assert(offsetof(AiOPluginInterface, GetModelAndSerialNumberFromURI) ==
                  kAiOEntryGetModelAndSerialNumberFromURI * sizeof(void*),
              "entry 46 sits at its number");
#endif

#endif /* SKYRELAY_PRINTING_AIOPLUGINABI_H */

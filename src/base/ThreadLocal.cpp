/*
 * Maps the thread-local slot operations onto POSIX thread-specific keys. A key is created with no
 * destructor, stored in the slot as its numeric value and cast back for each call. Every return
 * code except pthread_getspecific's is checked with SKY_ASSERT.
 */
#include "base/ThreadLocal.h"

#include <pthread.h>

#include "base/Assert.h"

namespace base {
namespace internal {

void ThreadLocalPlatform::AllocateSlot(SlotType& slot) {
  pthread_key_t key;
  const int error = pthread_key_create(&key, nullptr);
  SKY_ASSERT(error == 0);
  slot = static_cast<SlotType>(key);
}

void ThreadLocalPlatform::FreeSlot(SlotType& slot) {
  const int error = pthread_key_delete(static_cast<pthread_key_t>(slot));
  SKY_ASSERT(error == 0);
}

void* ThreadLocalPlatform::GetValueFromSlot(SlotType& slot) {
  return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

void ThreadLocalPlatform::SetValueInSlot(SlotType& slot, void* value) {
  const int error = pthread_setspecific(static_cast<pthread_key_t>(slot), value);
  SKY_ASSERT(error == 0);
}

}  // namespace internal
}  // namespace base

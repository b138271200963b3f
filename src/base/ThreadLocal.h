#ifndef SKYRELAY_BASE_THREADLOCAL_H
#define SKYRELAY_BASE_THREADLOCAL_H

namespace base {
namespace internal {

// One POSIX thread-specific data key (made without a destructor function). A failing system call is a
// broken invariant and ends the process.
struct ThreadLocalPlatform {
  typedef unsigned long SlotType;

  static void AllocateSlot(SlotType& slot);
  static void FreeSlot(SlotType& slot);
  static void* GetValueFromSlot(SlotType& slot);
  static void SetValueInSlot(SlotType& slot, void* value);
};

}  // namespace internal

// One T pointer per thread; null on a thread that never stored one.
template <typename T>
class ThreadLocalPointer {
 public:
  ThreadLocalPointer() { internal::ThreadLocalPlatform::AllocateSlot(m_slot); }
  ~ThreadLocalPointer() { internal::ThreadLocalPlatform::FreeSlot(m_slot); }
  ThreadLocalPointer(const ThreadLocalPointer&) = delete;
  ThreadLocalPointer& operator=(const ThreadLocalPointer&) = delete;

  T* Get() { return static_cast<T*>(internal::ThreadLocalPlatform::GetValueFromSlot(m_slot)); }
  void Set(T* value) { internal::ThreadLocalPlatform::SetValueInSlot(m_slot, value); }

 private:
  internal::ThreadLocalPlatform::SlotType m_slot = 0;
};

}  // namespace base

#endif  // SKYRELAY_BASE_THREADLOCAL_H

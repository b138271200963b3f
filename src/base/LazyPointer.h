#ifndef SKYRELAY_BASE_LAZYPOINTER_H
#define SKYRELAY_BASE_LAZYPOINTER_H

#include <atomic>
#include <mutex>

namespace base {

// A T made on first use, for objects with static storage duration (constant-initialised, so usable
// during static initialisation). The first use may happen on several threads at once: exactly one T
// is made. The T is destroyed at process exit; Pointer() answers null after that.
template <typename T>
class LazyPointer {
 public:
  constexpr LazyPointer() = default;
  ~LazyPointer() { delete m_instance.exchange(nullptr, std::memory_order_acq_rel); }
  LazyPointer(const LazyPointer&) = delete;
  LazyPointer& operator=(const LazyPointer&) = delete;

  T* Pointer() {
    T* instance = m_instance.load(std::memory_order_acquire);
    if (instance == nullptr) {
      std::call_once(m_once, [this] { m_instance.store(new T(), std::memory_order_release); });
      instance = m_instance.load(std::memory_order_acquire);
    }
    return instance;
  }
  T& operator*() { return *Pointer(); }
  T* operator->() { return Pointer(); }

 private:
  std::once_flag m_once;
  std::atomic<T*> m_instance{nullptr};
};

}  // namespace base

#endif  // SKYRELAY_BASE_LAZYPOINTER_H

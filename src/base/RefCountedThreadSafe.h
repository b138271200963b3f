#ifndef SKYRELAY_BASE_REFCOUNTEDTHREADSAFE_H
#define SKYRELAY_BASE_REFCOUNTEDTHREADSAFE_H

#include <atomic>
#include <cstdint>

namespace base {
namespace subtle {

// An intrusive count without atomic operations, for objects used on one thread only.
class RefCountedBase {
 public:
  void AddRef() const { ++m_ref_count; }
  // Returns true when the count reached 0.
  bool Release() const { return --m_ref_count == 0; }
  bool HasOneRef() const { return m_ref_count == 1; }

 protected:
  RefCountedBase() = default;
  ~RefCountedBase() = default;
  RefCountedBase(const RefCountedBase&) = delete;
  RefCountedBase& operator=(const RefCountedBase&) = delete;

 private:
  mutable std::int32_t m_ref_count = 0;
};

// An intrusive count changed only by atomic operations; references may be taken and dropped on any
// thread, and whoever drops the last one deletes.
class RefCountedThreadSafeBase {
 public:
  void AddRef() const { m_ref_count.fetch_add(1, std::memory_order_relaxed); }
  // Returns true when the count reached 0.
  bool Release() const { return m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  bool HasOneRef() const { return m_ref_count.load(std::memory_order_acquire) == 1; }

 protected:
  RefCountedThreadSafeBase() = default;
  ~RefCountedThreadSafeBase() = default;
  RefCountedThreadSafeBase(const RefCountedThreadSafeBase&) = delete;
  RefCountedThreadSafeBase& operator=(const RefCountedThreadSafeBase&) = delete;

 private:
  mutable std::atomic<std::int32_t> m_ref_count{0};
};

}  // namespace subtle

template <typename T>
struct DefaultRefCountedThreadSafeTraits {
  static void Destruct(const T* object) { delete object; }
};

// Derive as  class Foo : public base::RefCountedThreadSafe<Foo>  and give Foo a virtual destructor.
// Hold instances in base::scoped_refptr<Foo>.
template <typename T, typename Traits = DefaultRefCountedThreadSafeTraits<T>>
class RefCountedThreadSafe : public subtle::RefCountedThreadSafeBase {
 public:
  void AddRef() const { subtle::RefCountedThreadSafeBase::AddRef(); }
  void Release() const {
    if (subtle::RefCountedThreadSafeBase::Release()) {
      Traits::Destruct(static_cast<const T*>(this));
    }
  }

 protected:
  RefCountedThreadSafe() = default;
  ~RefCountedThreadSafe() = default;
};

}  // namespace base

#endif  // SKYRELAY_BASE_REFCOUNTEDTHREADSAFE_H

/*
 * Owns one reference to an intrusively counted object: construction or assignment from a non-null
 * pointer calls AddRef, and destruction or replacement calls Release on the held pointer, which is
 * where the object may be destroyed. Copies add a reference, while moves hand the pointer over
 * without touching the count.
 */
#ifndef SKYRELAY_BASE_SCOPEDREFPTR_H
#define SKYRELAY_BASE_SCOPEDREFPTR_H

#include <cstddef>
#include <utility>

namespace base {

// Holds one counted pointer (null or referenced through AddRef/Release).
template <typename T>
class scoped_refptr {
 public:
  scoped_refptr() = default;
  scoped_refptr(std::nullptr_t) {}
  scoped_refptr(T* p) : m_ptr(p) {
    if (m_ptr) {
      m_ptr->AddRef();
    }
  }
  scoped_refptr(const scoped_refptr& other) : scoped_refptr(other.m_ptr) {}
  template <typename U>
  scoped_refptr(const scoped_refptr<U>& other) : scoped_refptr(other.get()) {}
  // The source is left null, so its destructor releases nothing and the count stays as it was.
  scoped_refptr(scoped_refptr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }

  ~scoped_refptr() {
    if (m_ptr) {
      m_ptr->Release();
    }
  }

  // Takes the new reference before dropping the old one, so assigning the held pointer is safe.
  scoped_refptr& operator=(T* p) {
    if (p) {
      p->AddRef();
    }
    T* old = m_ptr;
    m_ptr = p;
    if (old) {
      old->Release();
    }
    return *this;
  }
  scoped_refptr& operator=(const scoped_refptr& other) { return *this = other.m_ptr; }
  // other is moved into a local, swapped in, and the local's destructor releases the old pointer;
  // on a self-move the local takes the pointer, this becomes null, and the swap puts it back, so
  // nothing is released.
  scoped_refptr& operator=(scoped_refptr&& other) noexcept {
    scoped_refptr moved(std::move(other));
    std::swap(m_ptr, moved.m_ptr);
    return *this;
  }

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

  void swap(scoped_refptr& other) noexcept { std::swap(m_ptr, other.m_ptr); }

 private:
  T* m_ptr = nullptr;
};

template <typename T, typename U>
bool operator==(const scoped_refptr<T>& a, const scoped_refptr<U>& b) { return a.get() == b.get(); }
template <typename T, typename U>
bool operator!=(const scoped_refptr<T>& a, const scoped_refptr<U>& b) { return a.get() != b.get(); }
template <typename T>
bool operator==(const scoped_refptr<T>& a, const T* b) { return a.get() == b; }
template <typename T>
bool operator!=(const scoped_refptr<T>& a, const T* b) { return a.get() != b; }

}  // namespace base

#endif  // SKYRELAY_BASE_SCOPEDREFPTR_H

#ifndef SKYRELAY_BASE_BLOCKPOOL_H
#define SKYRELAY_BASE_BLOCKPOOL_H

#include <cstddef>
#include <new>

namespace base {
namespace internal {

// Small blocks that one thread allocates and another frees, as the holders of posted tasks are (made
// by the posting thread, released by the loop's thread). Each thread keeps the blocks it frees in a
// short list of its own; a list that grows long is handed over whole through one atomic pointer, from
// which a thread that has none takes all at once. Blocks larger than kMaxPooledBlock, or blocks that
// need more than the default alignment, come from operator new.
constexpr std::size_t kMaxPooledBlock = 256;
void* AllocatePooledBlock(std::size_t size);
void FreePooledBlock(void* block, std::size_t size);

template <typename T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() = default;
  template <typename U>
  PooledAllocator(const PooledAllocator<U>&) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(Pooled(n) ? AllocatePooledBlock(n * sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (Pooled(n)) {
      FreePooledBlock(p, n * sizeof(T));
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const PooledAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const PooledAllocator<U>&) const { return false; }

 private:
  static bool Pooled(std::size_t n) {
    return n * sizeof(T) <= kMaxPooledBlock && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }
};

}  // namespace internal
}  // namespace base

#endif  // SKYRELAY_BASE_BLOCKPOOL_H

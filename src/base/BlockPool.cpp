#include "base/BlockPool.h"

#include <atomic>

namespace base {
namespace internal {

namespace {

// AddressSanitizer cannot see a use after free in a recycled block: there every block is a plain
// allocation. (ThreadSanitizer models the hand-over's atomics, so it checks the pool too.)
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif

constexpr std::size_t kClassSize = 64;
constexpr std::size_t kClasses = kMaxPooledBlock / kClassSize;
constexpr std::size_t kHandOverAt = 64;  // blocks a thread keeps before it offers them
constexpr std::size_t kMaxKept = 1024;   // blocks a thread keeps when no one takes them

struct Block {
  Block* next;
};

std::atomic<Block*> g_handed_over[kClasses];

// Trivially destructible, so still readable while the thread's other objects are destroyed.
thread_local Block* t_free[kClasses];
thread_local std::size_t t_count[kClasses];
thread_local bool t_gone = false;

struct ThreadBlocks {
  ~ThreadBlocks() {
    t_gone = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (Block* block = t_free[c]) {
        t_free[c] = block->next;
        ::operator delete(block);
      }
    }
  }
};
thread_local ThreadBlocks t_blocks;

std::size_t ClassOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kClassSize; }

}  // namespace

void* AllocatePooledBlock(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (!kPooling || t_gone) return ::operator new((c + 1) * kClassSize);
  (void)&t_blocks;  // the thread's blocks are freed when it ends
  if (t_free[c] == nullptr) {
    // Takes the whole list (an exchange: no compare of next fields, so no ABA).
    t_free[c] = g_handed_over[c].exchange(nullptr, std::memory_order_acquire);
    t_count[c] = 0;  // not known; the count only decides when to offer blocks
  }
  Block* block = t_free[c];
  if (block == nullptr) return ::operator new((c + 1) * kClassSize);
  t_free[c] = block->next;
  if (t_count[c] > 0) --t_count[c];
  return block;
}

void FreePooledBlock(void* p, std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (!kPooling || t_gone) {
    ::operator delete(p);
    return;
  }
  (void)&t_blocks;
  if (t_count[c] >= kHandOverAt) {
    // Offered again at every free until taken: the other side takes the list only when its own is
    // empty, so a list kept back here would leave it allocating.
    Block* expected = nullptr;
    if (g_handed_over[c].compare_exchange_strong(expected, t_free[c], std::memory_order_release,
                                                 std::memory_order_relaxed)) {
      t_free[c] = nullptr;
      t_count[c] = 0;
    } else if (t_count[c] >= kMaxKept) {
      ::operator delete(p);
      return;
    }
  }
  Block* block = static_cast<Block*>(p);
  block->next = t_free[c];
  t_free[c] = block;
  ++t_count[c];
}

}  // namespace internal
}  // namespace base

// Blocks made on one thread and freed on another, as the holders of posted tasks are.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/BlockPool.h"

namespace {

using base::internal::AllocatePooledBlock;
using base::internal::FreePooledBlock;

// A block is never handed out while in use: each carries its number from the thread that made it to
// the thread that frees it, intact, while the making thread keeps allocating from what comes back.
TEST(BlockPool, BlocksFreedElsewhereComeBackAndAreNeverSharedWhileInUse) {
  const std::size_t sizes[] = {8, 64, 65, 200, base::internal::kMaxPooledBlock};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    constexpr std::uint64_t kBlocks = 20000;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<void*> queue;
    bool done = false;
    std::uint64_t damaged = 0;
    std::thread freer([&] {
      for (std::uint64_t expected = 0;; ++expected) {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        void* block = queue.front();
        queue.pop_front();
        lock.unlock();
        std::uint64_t number;
        std::memcpy(&number, block, sizeof(number));
        if (number != expected) ++damaged;
        FreePooledBlock(block, size);
      }
    });
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
      void* block = AllocatePooledBlock(size);
      std::memcpy(block, &i, sizeof(i));
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(block);
      ready.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ready.notify_one();
    }
    freer.join();
    EXPECT_EQ(0u, damaged);
  }
}

}  // namespace

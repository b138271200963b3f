/*
 * Exercises reference counting through scoped_refptr by counting destructor runs in an atomic int
 * that each Counted object shares. It also checks that a ThreadLocalPointer, reached through a
 * lazily built static, gives each thread its own slot. The deleted counter is the tests' only view
 * of object lifetime, so every expectation is on how many destructors have run so far.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/LazyPointer.h"
#include "base/RefCountedThreadSafe.h"
#include "base/ScopedRefptr.h"
#include "base/ThreadLocal.h"

namespace {

class Counted : public base::RefCountedThreadSafe<Counted> {
 public:
  explicit Counted(std::atomic<int>* deleted) : m_deleted(deleted) {}
  virtual ~Counted() { ++*m_deleted; }

 private:
  std::atomic<int>* m_deleted;
};

TEST(ScopedRefptr, HoldsAndReleasesReferences) {
  std::atomic<int> deleted{0};
  {
    base::scoped_refptr<Counted> first(new Counted(&deleted));
    EXPECT_TRUE(first->HasOneRef());
    first = first.get();  // assigning the held pointer keeps the object alive
    EXPECT_TRUE(first->HasOneRef());
    // Self-assignment must not drop the only reference before taking it again, or the object would
    // be deleted here.
    first = first;
    EXPECT_EQ(deleted, 0);

    base::scoped_refptr<Counted> second = first;
    EXPECT_FALSE(first->HasOneRef());
    first = nullptr;
    EXPECT_EQ(deleted, 0);
    EXPECT_TRUE(second->HasOneRef());

    base::scoped_refptr<Counted> moved(std::move(second));
    EXPECT_FALSE(second);
    second = new Counted(&deleted);  // replaces nothing
    // moved held the first object's only reference, so the counter reaches 1. second and moved now
    // share the second object, whose last reference goes at the closing brace, giving 2.
    moved = second;                  // drops the first object
    EXPECT_EQ(deleted, 1);
  }
  EXPECT_EQ(deleted, 2);
}

TEST(ScopedRefptr, ReferencesFromManyThreadsDeleteOnceAtTheEnd) {
  std::atomic<int> deleted{0};
  base::scoped_refptr<Counted> shared(new Counted(&deleted));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each lambda holds its own copy of shared, and 4 threads each make 10000 more copies against
    // one counter. A lost update would show as an early delete, or as more than one reference left
    // after the joins.
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) {
        base::scoped_refptr<Counted> copy = shared;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(deleted, 0);
  EXPECT_TRUE(shared->HasOneRef());
  shared = nullptr;
  EXPECT_EQ(deleted, 1);
}

TEST(ThreadLocalPointer, EachThreadSeesOnlyItsOwnValue) {
  static base::LazyPointer<base::ThreadLocalPointer<int>> slot;
  int main_value = 1;
  EXPECT_EQ(slot->Get(), nullptr);
  slot->Set(&main_value);
  int* seen_by_other = &main_value;
  int other_value = 2;
  int* other_after_set = nullptr;
  std::thread other([&] {
    seen_by_other = slot->Get();
    slot->Set(&other_value);
    other_after_set = slot->Get();
  });
  other.join();
  EXPECT_EQ(seen_by_other, nullptr);
  EXPECT_EQ(other_after_set, &other_value);
  EXPECT_EQ(slot->Get(), &main_value);
  // Clears the main thread's value so that a repeated run of this test again finds the static slot
  // empty at its first check.
  slot->Set(nullptr);
}

}  // namespace

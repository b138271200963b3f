/*
 * Exercises base::Callback. A null callback runs nothing, and Bind takes member functions of any
 * return type with bound arguments. boost::bind results and lambdas also convert to a Callback.
 * Bound arguments are copied once, at Bind time. Copies of a callback share one bound call, which
 * is destroyed with the last copy; Tracked counts live instances through a shared counter so the
 * tests can watch this. Some calls are held inside the callback and others are shared, and
 * assignment and moves between the two kinds must keep the counts right.
 */
#include <memory>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "base/Callback.h"

namespace {

// Counts live copies, so a test sees when bound values are destroyed.
struct Tracked {
  // Every constructor raises the shared counter and the destructor lowers it, so *live is the
  // number of Tracked objects alive. A declared copy constructor suppresses the implicit move
  // constructor, so moves are counted as copies too.
  explicit Tracked(std::shared_ptr<int> live_in) : live(std::move(live_in)) { ++*live; }
  Tracked(const Tracked& other) : live(other.live) { ++*live; }
  ~Tracked() { --*live; }
  std::shared_ptr<int> live;
};

class Target {
 public:
  void NoArgs() { calls.push_back("NoArgs"); }
  bool ReturnsBool() {
    calls.push_back("ReturnsBool");
    return false;
  }
  void ByConstRef(const std::string& text) { calls.push_back("ByConstRef " + text); }
  void ByValue(std::string text, int number) { calls.push_back("ByValue " + text + std::to_string(number)); }
  void Vector(const std::vector<int>& values) { calls.push_back("Vector " + std::to_string(values.size())); }
  void Pointer(Target* other) { calls.push_back(other == this ? "Pointer self" : "Pointer other"); }
  void TakesTracked(const Tracked&) { calls.push_back("TakesTracked"); }
  int Const() const { return 7; }

  std::vector<std::string> calls;
};

TEST(Callback, NullCallbackRunsNothingAndComparesEqualOnlyToNull) {
  base::Callback null_callback;
  EXPECT_TRUE(null_callback.is_null());
  null_callback.Run();

  Target target;
  const base::Callback bound = base::Bind(&Target::NoArgs, &target);
  const base::Callback copy = bound;
  EXPECT_FALSE(bound.is_null());
  EXPECT_TRUE(null_callback.Equals(base::Callback()));
  EXPECT_FALSE(null_callback.Equals(bound));
  EXPECT_FALSE(bound.Equals(null_callback));
  EXPECT_FALSE(bound.Equals(copy));  // bound calls never compare equal, not even to a copy
}

TEST(Callback, BindsMembersOfAnyShapeAndCopiesArgumentsOnce) {
  Target target;
  Target other;
  std::string text = "first";
  std::vector<base::Callback> callbacks = {
      base::Bind(&Target::NoArgs, &target),
      base::Bind(&Target::ReturnsBool, &target),
      base::Bind(&Target::ByConstRef, &target, text),
      base::Bind(&Target::ByValue, &target, "literal", 42),
      base::Bind(&Target::Vector, &target, std::vector<int>{1, 2, 3}),
      base::Bind(&Target::Pointer, &target, &target),
      base::Bind(&Target::Pointer, &target, &other),
      base::Bind(&Target::Const, &target),
      base::Callback(boost::bind(&Target::ByConstRef, &target, std::string("boost"))),
      base::Callback([&target] { target.calls.push_back("lambda"); }),
  };
  // This runs after every Bind, and the expected "ByConstRef first" below shows the callback kept
  // its own copy of text.
  text = "changed after binding";
  for (const base::Callback& callback : callbacks) {
    callback.Run();
  }
  callbacks[2].Run();  // a second run passes the same bound value again
  EXPECT_EQ(target.calls,
            (std::vector<std::string>{"NoArgs", "ReturnsBool", "ByConstRef first", "ByValue literal42",
                                      "Vector 3", "Pointer self", "Pointer other", "ByConstRef boost",
                                      "lambda", "ByConstRef first"}));
}

TEST(Callback, CopiesShareOneBoundCallDestroyedWithTheLastCopy) {
  auto live = std::make_shared<int>(0);
  auto target = std::make_unique<Target>();
  {
    base::Callback outer;
    {
      base::Callback callback = base::Bind(&Target::TakesTracked, target.get(), Tracked(live));
      EXPECT_EQ(*live, 1);  // only the bound copy remains
      outer = callback;
      base::Callback third(callback);
      EXPECT_EQ(*live, 1);  // copies share it
    }
    // The inner callback and third are gone, but outer still holds the shared call, so the bound
    // Tracked lives on.
    EXPECT_EQ(*live, 1);
    outer.Run();
  }
  // outer left scope after its run, taking the last copy of the bound call and its Tracked with
  // it.
  EXPECT_EQ(*live, 0);
  EXPECT_EQ(target->calls, std::vector<std::string>{"TakesTracked"});

  // A callback that never ran and outlives its object may still be destroyed: it never touches it.
  base::Callback orphan = base::Bind(&Target::TakesTracked, target.get(), Tracked(live));
  target.reset();
  // Assigning a null callback drops the orphan's only copy; the count going back to 0 shows the
  // bound Tracked was destroyed without any call reaching the freed Target.
  orphan = base::Callback();
  EXPECT_EQ(*live, 0);
}

TEST(Callback, AssignmentAndMoveBetweenSmallAndSharedCallsKeepEachBoundCallAliveExactlyAsLongAsNeeded) {
  auto live = std::make_shared<int>(0);
  Target target;
  const base::Callback small = base::Bind(&Target::NoArgs, &target);  // kept inside the callback
  base::Callback shared = base::Bind(&Target::TakesTracked, &target, Tracked(live));
  EXPECT_EQ(*live, 1);

  base::Callback slot = shared;
  slot = small;  // the shared call loses one copy, not its last
  EXPECT_EQ(*live, 1);
  shared = small;  // ... and now its last
  EXPECT_EQ(*live, 0);
  slot = base::Bind(&Target::TakesTracked, &target, Tracked(live));
  // Self-assignment must keep the only copy of the new bound call, so the count stays at 1.
  slot = slot;
  EXPECT_EQ(*live, 1);

  // shared was assigned small above, so this moves a small call and the next line moves a shared
  // one; both sources are left null.
  base::Callback moved_small(std::move(shared));
  base::Callback moved_shared(std::move(slot));
  EXPECT_TRUE(shared.is_null());
  EXPECT_TRUE(slot.is_null());
  shared.Run();  // a moved-from callback is null and runs nothing
  small.Run();
  moved_small.Run();
  moved_shared.Run();
  // Three entries: small and moved_small both run NoArgs, moved_shared runs TakesTracked, and the
  // moved-from shared adds nothing.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"NoArgs", "NoArgs", "TakesTracked"}));
  moved_shared = base::Callback();
  EXPECT_EQ(*live, 0);
}

}  // namespace

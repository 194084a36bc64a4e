#include "listing/thread_set.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace filecsv {
namespace {

// The owner's side of a set: its lock, and what its threads wait for.
struct Owner {
  std::mutex lock;
  std::condition_variable changed;
  ThreadSet threads;
  bool done = false;
  std::size_t ran = 0;
  Owner();
};

// Waits until the owner is done or the budget is smaller, then leaves.
void wait_then_leave(void* owner, std::size_t me) {
  Owner& mine = *static_cast<Owner*>(owner);
  std::unique_lock locked(mine.lock);
  ++mine.ran;
  mine.changed.wait(locked, [&] { return mine.done || mine.threads.over_budget(); });
  mine.threads.leave(me);
  mine.changed.notify_all();
}

Owner::Owner() : threads(wait_then_leave, this) {}

// Started within the budget, beside the owner's thread, which is the one thread a budget of one
// allows; those over a smaller budget leave and are joined; none starts once starting is refused.
TEST(ThreadSet, StartsWithinItsBudgetAndJoinsThoseThatLeave) {
  Owner mine;
  std::unique_lock locked(mine.lock);
  EXPECT_EQ(mine.threads.start(locked, 10), 0u) << "a budget of one is the owner's thread";
  mine.threads.resize(4);
  EXPECT_EQ(mine.threads.start(locked, 10), 4u);
  EXPECT_EQ(mine.threads.start(locked, 10), 0u) << "the budget is used";
  EXPECT_EQ(mine.threads.running(), 4u);

  mine.threads.resize(2);
  mine.changed.notify_all();
  mine.changed.wait(locked, [&] { return mine.threads.running() == 2; });
  EXPECT_TRUE(mine.threads.has_left());
  mine.threads.join_left(locked);
  EXPECT_FALSE(mine.threads.has_left());

  mine.threads.resize(8);
  EXPECT_EQ(mine.threads.start(locked, 2), 2u) << "a joined thread's place is taken again";
  mine.threads.refuse_starts();
  EXPECT_EQ(mine.threads.start(locked, 4), 0u);

  mine.threads.resize(1);
  mine.changed.notify_all();
  mine.changed.wait(locked, [&] { return mine.threads.running() == 0; });
  mine.threads.join_left(locked);
  EXPECT_EQ(mine.ran, 6u);
}

}  // namespace
}  // namespace filecsv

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

Owner::Owner() : threads(wait_then_leave, this, lock) {}

// Started within the budget, beside the owner's thread, which is the one thread a budget of one
// allows; those over a smaller budget leave and are joined; none starts once starting is refused.
TEST(ThreadSet, StartsWithinItsBudgetAndJoinsThoseThatLeave) {
  Owner mine;
  // Under the lock while the set's state is read or changed; starts and joins take it themselves.
  const auto resize = [&](std::size_t capacity) {
    const std::lock_guard locked(mine.lock);
    mine.threads.resize(capacity);
    mine.changed.notify_all();
  };
  const auto wait_running = [&](std::size_t running) {
    std::unique_lock locked(mine.lock);
    mine.changed.wait(locked, [&] { return mine.threads.running() == running; });
    return mine.threads.has_left();
  };
  EXPECT_EQ(mine.threads.start(10), 0u) << "a budget of one is the owner's thread";
  resize(4);
  EXPECT_EQ(mine.threads.start(10), 4u);
  EXPECT_EQ(mine.threads.start(10), 0u) << "the budget is used";
  EXPECT_FALSE(wait_running(4));

  resize(2);
  EXPECT_TRUE(wait_running(2));
  mine.threads.join_left();
  EXPECT_FALSE(wait_running(2));

  resize(8);
  EXPECT_EQ(mine.threads.start(2), 2u) << "a joined thread's place is taken again";
  {
    const std::lock_guard locked(mine.lock);
    mine.threads.refuse_starts();
  }
  EXPECT_EQ(mine.threads.start(4), 0u);

  resize(1);
  wait_running(0);
  mine.threads.join_left();
  const std::lock_guard locked(mine.lock);
  EXPECT_FALSE(mine.threads.has_left());
  EXPECT_EQ(mine.ran, 6u);
}

}  // namespace
}  // namespace filecsv

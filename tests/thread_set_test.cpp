#include "listing/thread_set.h"

#include <gtest/gtest.h>

#include <mutex>

namespace filecsv {
namespace {

// The owner's side of a set: its lock, and what its threads wait for.
struct Owner {
  std::mutex lock;
  ThreadSet pool;
  bool done = false;
  std::size_t ran = 0;
};
Owner* owner = nullptr;

// Waits until the owner is done or the budget is smaller, then leaves.
void wait_then_leave(Worker& me) {
  std::unique_lock hold(owner->lock);
  ++owner->ran;
  me.set->jobs.wait(hold, [&] { return owner->done || over_budget(*me.set); });
  leave(*me.set, me);
}

std::size_t with_block(const ThreadSet& pool) {
  std::size_t count = 0;
  for (const Worker& worker : pool.workers) count += worker.block != nullptr;
  return count;
}

// Started within the budget, the owner's thread counted; those over a smaller budget leave and are
// joined with their read blocks; none starts once starting is refused.
TEST(ThreadSet, StartsWithinItsBudgetAndJoinsThoseThatLeave) {
  Owner mine;
  owner = &mine;
  mine.pool.body = wait_then_leave;
  mine.pool.capacity = 4;
  std::unique_lock hold(mine.lock);
  EXPECT_EQ(start_workers(mine.pool, hold, 10), 3u);
  EXPECT_EQ(start_workers(mine.pool, hold, 10), 0u) << "the budget is used";
  EXPECT_EQ(mine.pool.running, 3u);

  mine.pool.capacity = 2;
  mine.pool.jobs.notify_all();
  mine.pool.gone.wait(hold, [&] { return mine.pool.running == 1; });
  EXPECT_EQ(mine.pool.unjoined, 2u);
  join_left(mine.pool, hold);
  EXPECT_EQ(mine.pool.unjoined, 0u);
  EXPECT_EQ(with_block(mine.pool), 1u) << "the read blocks of those that left go back";

  mine.pool.capacity = 8;
  mine.pool.cannot_start = true;
  EXPECT_EQ(start_workers(mine.pool, hold, 4), 0u);
  mine.pool.cannot_start = false;
  EXPECT_EQ(start_workers(mine.pool, hold, 2), 2u) << "a joined worker's place is taken again";

  mine.done = true;
  mine.pool.jobs.notify_all();
  mine.pool.gone.wait(hold, [&] { return mine.pool.running == 0; });
  join_left(mine.pool, hold);
  EXPECT_EQ(mine.ran, 5u);
  EXPECT_EQ(with_block(mine.pool), 0u);
  owner = nullptr;
}

}  // namespace
}  // namespace filecsv

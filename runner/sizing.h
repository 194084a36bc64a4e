// The pool's size and batches while the listing runs: what the pool's rule (pool_rule.h) is given
// from the clocks and the pool, once a period.
#pragma once

#include <chrono>
#include <cstddef>

#include "runner/plan.h"
#include "runner/pool.h"
#include "runner/pool_rule.h"
#include "runner/runner.h"

namespace filecsv {

// The pool's sizing while the listing runs, unless its size is fixed.
struct Sizing {
  bool active = false;
  bool batches_together = false;  // batches make their requests together
  PoolState pool;
  std::size_t batch = 1;
  double period = 0;  // seconds
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  double used = 0;  // processor seconds by `since`
  std::size_t measured = 0;
  int processors = 1;
};

// The sizing of a pool as PLAN says, whose batches make their requests TOGETHER or not.
Sizing start_sizing(ThreadPlan plan, bool together);

// Sizes POOL, and the parts PLAN cuts, anew once a period has passed.
void size_pool(Sizing& sizing, Pool& pool, Plan& plan);

}  // namespace filecsv

/*
 * Checks the arithmetic that sizes a thread pool on made-up figures, with no thread, clock or disk
 * involved. The sizing test folds a row's periods through next_pool, handing each returned state
 * to the next call, because what a period leads to depends on the ones before it. The other tests
 * call their function once a row and carry nothing over. The loops share one expectation line, so
 * each failure message adds the row's label or inputs to tell which row broke.
 */
#include "runner/pool_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace filecsv {
namespace {

// A period of 10 ms on two processors.
PoolPeriod period(double busy, bool waiting, std::size_t measured = 100) {
  // Ten milliseconds on two processors offer 20 ms of processor time, so the share BUSY is turned
  // into seconds: 0.95 becomes 0.019 s.
  return {0.010, busy * 0.020, 2, waiting, measured};
}

// Sets the size and its ceiling and leaves the rest of the state at its defaults, as for a pool
// with no periods behind it.
PoolState pool(std::size_t size, std::size_t most = 256) {
  PoolState state;
  state.size = size;
  state.most = most;
  return state;
}

// With judge_every set, the first period of a row leaves the size at 4 even where processors idle
// and entries wait; growth comes from the second period on.
PoolState judging(std::size_t size) {
  PoolState state = pool(size);
  state.judge_every = true;
  return state;
}

// The size after each period of a run, one row a workload: what the processors did (the share of
// them busy), whether entries waited, and entries measured.
TEST(PoolRule, SizesByWorkload) {
  struct Case {
    const char* workload;
    PoolState start;
    std::vector<PoolPeriod> periods;
    std::vector<std::size_t> sizes;  // after each period
    // True in the rows where growth is given back; the others leave it out and so expect false.
    bool settled = false;
  };
  // Two rows traced: with half the processors used and entries waiting, 4 becomes 8 and then 16,
  // and a period 0.95 busy holds it there. In the flat row, going from 64 to 256 threads lifts the
  // entries measured only from 500 to 520, so the size returns to 64 and is settled: the last
  // period, idle with entries waiting, no longer grows it.
  const Case cases[] = {
      {"cached local files: the processors keep up",
       pool(4),
       {period(0.95, true), period(1.0, true), period(0.92, true)},
       {4, 4, 4}},
      {"nothing waits for a thread: no growth",
       pool(4),
       {period(0.1, false), period(0.1, false)},
       {4, 4}},
      {"local disk: half the processors used, the pool doubles",
       pool(4),
       {period(0.5, true), period(0.5, true), period(0.95, true)},
       {8, 16, 16}},
      {"share at 5 ms: processors idle, straight to 64, then 256 once a rate is taken",
       pool(4),
       {period(0.01, true, 20), period(0.01, true, 30), period(0.02, true, 300),
        period(0.02, true, 1200), period(0.03, true, 1200), period(0.03, true, 1200)},
       {64, 64, 256, 256, 256, 256}},
      {"share at 5 ms, no entry back in the first period: straight to the most, and kept",
       pool(15),
       {period(0.01, true, 0), period(0.02, true, 300), period(0.02, true, 1200),
        period(0.03, true, 1200)},
       {256, 256, 256, 256}},
      {"local disk, a long file read first: no entry back in a period, and the usual growth",
       pool(15),
       {{0.010, 0.001, 2, true, 0, true}, {0.010, 0.001, 2, true, 0, true}},
       {64, 64}},
      {"a stall at 64 after a rate: to the most",
       pool(64),
       {period(0.01, true, 30), period(0.01, true, 30), period(0.01, true, 0)},
       {64, 256, 256}},
      {"share at 1 ms: a tenth of the processors used, 36 would be one doubling short of 64",
       pool(4),
       {period(0.1, true), period(0.2, true), period(0.2, true), period(0.2, true, 400)},
       {64, 64, 256, 256}},
      {"slower disk: a fifth of the processors used, 16 leaves two doublings to 64",
       pool(4),
       {period(0.2, true), period(0.5, true)},
       {16, 32}},
      {"flat throughput past 64: the growth is given back",
       pool(64),
       {period(0.05, true), period(0.05, true, 500), period(0.05, true, 500),
        period(0.05, true, 520), period(0.05, true, 520), period(0.01, true, 520)},
       {64, 256, 256, 256, 64, 64},
       true},
      {"local disk, requests made together: the growth past the disk's best is given back",
       judging(4),
       {period(0.45, true, 500), period(0.45, true, 500), period(0.45, true, 800),
        period(0.45, true, 1000), period(0.45, true, 1000), period(0.45, true, 1000),
        period(0.45, true, 1000), period(0.45, true, 1000)},
       {4, 8, 8, 8, 16, 16, 16, 8},
       true},
      {"cached files, requests made together: no entry waits after a growth, and fewer are "
       "measured: given back",
       judging(4),
       {period(0.7, true, 1000), period(0.7, true, 1000), period(0.6, false, 700),
        period(0.6, false, 700), period(0.6, false, 700), period(0.6, true, 1000)},
       {4, 8, 8, 8, 4, 4},
       true},
      {"share, requests made together, no entry back: the growth still waits for a period judged",
       judging(4),
       {period(0.01, true, 0), period(0.01, true, 0), period(0.01, true, 20)},
       {4, 64, 64}},
      {"share, requests made together: each growth waits for a rate, and pays",
       judging(4),
       {period(0.01, true, 20), period(0.01, true, 20), period(0.01, true, 100),
        period(0.02, true, 300), period(0.02, true, 300)},
       {4, 64, 64, 64, 256}},
      {"fixed or at the most: stays", pool(8, 8), {period(0.01, true), period(0.01, true)}, {8, 8}},
      {"growth stops at the most", pool(4, 20), {period(0.01, true)}, {20}},
  };
  for (const Case& c : cases) {
    PoolState state = c.start;
    std::vector<std::size_t> sizes;
    // Order matters: the same figures can give another size later in a row, since the state
    // remembers earlier sizes and rates.
    for (const PoolPeriod& p : c.periods) {
      state = next_pool(state, p);
      sizes.push_back(state.size);
    }
    // The whole run is compared at once, so a failure prints every size and shows at which period
    // it went astray.
    EXPECT_EQ(sizes, c.sizes) << c.workload;
    EXPECT_EQ(state.settled, c.settled) << c.workload;
  }
}

}  // namespace
// Batches: several entries for one lock, fewer as threads share the window, up to a ring's worth
// where their requests go together.
// A default pool starts with a thread for each processor, and past four leaves one to the
// listing's thread.
TEST(PoolRule, FirstThreadsLeaveOneProcessorPastFour) {
  // Each pair is processors, then threads. A count of 0 still gives one thread, 4 and 5 both give
  // 4, and 300 shows that no ceiling applies here.
  const int cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {5, 4}, {8, 7}, {15, 14}, {300, 299}};
  for (const auto& c : cases) EXPECT_EQ(first_threads(c[0]), c[1]) << c[0] << " processors";
}

TEST(PoolRule, BatchesByPoolSize) {
  struct Case {
    std::size_t size;
    bool together;
    std::size_t batch;
  };
  // The rows fit 128 entries shared among the threads, at most 16 each: 128 / 16 = 8 and 128 / 64
  // = 2. With requests together they fit 256 shared, at most 64 each: 256 / 8 = 32. A batch never
  // falls below 1, and a size of 0 is answered like a size of 1.
  const Case cases[] = {
      {0, false, 16}, {1, false, 16},  {8, false, 16}, {16, false, 8},
      {64, false, 2}, {256, false, 1}, {1, true, 64},  {4, true, 64},
      {8, true, 32},  {64, true, 4},   {256, true, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(batch_for(c.size, c.together), c.batch) << c.size << " " << c.together;
}

}  // namespace filecsv

namespace filecsv {
namespace {

// Threads start where they pay: none for work the listing's thread does sooner alone, as many as
// the waiting work pays for, then twice as many each period entries go on waiting.
TEST(PoolRule, ThreadsThatPay) {
  struct Case {
    const char* seen;
    PaySeen pay;
    std::size_t threads;
  };
  // With none running, the rows fit one thread for each whole millisecond of waiting work. 51 us
  // over 17 entries is 3 us each, so 83 waiting are 0.25 ms and get none, while 983 are 2.9 ms and
  // get 2. Over the network, 100 entries at 50 ms would ask for thousands, and the size of 15 caps
  // them. With 12 running, doubling gives 24, capped to 15 as well.
  const Case cases[] = {
      {"nothing measured yet", {0, 0, 1000, 0, 1, 15}, 0},
      {"100 cached files: 3 us each, 83 waiting", {0.000051, 17, 83, 0, 1, 15}, 0},
      {"1,000 cached files: 3 ms of work waiting", {0.000051, 17, 983, 0, 1, 15}, 2},
      {"a window full of cached files", {0.0005, 170, 1024, 0, 1, 15}, 3},
      {"one entry over a network", {0.050, 1, 100, 0, 1, 15}, 15},
      {"nothing waits", {0.050, 1, 0, 0, 1, 15}, 0},
      {"a size of one: the listing's thread alone", {0.050, 1, 100, 0, 1, 0}, 0},
      {"running, entries waiting, a period on", {0.0005, 170, 500, 3, 0.0005, 15}, 6},
      {"running, entries waiting, within the period", {0.0005, 170, 500, 3, 0.0001, 15}, 3},
      {"running, doubled up to the size", {0.0005, 170, 500, 12, 0.001, 15}, 15},
      {"running, nothing waits", {0.0005, 170, 0, 3, 0.01, 15}, 3},
      {"running above a size made smaller", {0.0005, 170, 500, 8, 0.01, 4}, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(threads_that_pay(c.pay), c.threads) << c.seen;
}

}  // namespace
}  // namespace filecsv

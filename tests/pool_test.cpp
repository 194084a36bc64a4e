#include "runner/pool.h"

#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <memory>
#include <thread>

#include "driver_support.h"

namespace filecsv {
namespace {

using test::vm_size_kib;
using test::workers_of_this_process;

// Who may take a job, seen without a thread: TAKER's job, by thread NUMBER of its own table or
// the shared one, and by a thread above the pool's size that keeps a file lent.
TEST(Pool, AJobGoesOnlyToAThreadItIsFor) {
  struct Case {
    std::size_t taker;
    std::size_t number;
    bool own_table;
    bool taken;
  };
  const Case cases[] = {
      {ANY_TAKER, 3, true, true},     {ANY_TAKER, 3, false, true},
      {3, 3, true, true},             {3, 4, true, false},
      {SHARED_TABLE, 3, false, true}, {SHARED_TABLE, 3, true, false},
  };
  for (const Case& c : cases) {
    const auto pool = std::make_unique<Pool>(nullptr, nullptr);
    Job job;
    job.kind = JobKind::entries;
    job.taker = c.taker;
    post(*pool, &job, 1);
    Tools tools;
    tools.number = c.number;
    tools.own_table = c.own_table;
    EXPECT_EQ(take(*pool, tools, false).kind != JobKind::none, c.taken)
        << c.taker << " for " << c.number << ", own table " << c.own_table;
    EXPECT_EQ(look(*pool).waiting, c.taken ? 0u : 1u);
  }
}

// What a test's threads do: each job takes a moment, as one across a network does.
void slow_jobs(void* context, Tools& tools) {
  Pool& pool = **static_cast<Pool**>(context);
  for (Job job = take(pool, tools, true); job.kind != JobKind::none;
       job = take(pool, tools, true)) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    Done done;
    done.entries = job.entries;
    done.ends_job = true;
    give_back(pool, done);
  }
}

// A pool for the tests of its threads, its own address given to them.
struct TestPool {
  Pool* self = nullptr;
  std::unique_ptr<Pool> pool = std::make_unique<Pool>(slow_jobs, &self);
  TestPool() { self = pool.get(); }
  ~TestPool() { stop_pool(*pool); }
};

// Waits up to 10 s for the pool's threads of this process to be WANTED more than BEFORE.
bool wait_for_workers(int before, int wanted) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (workers_of_this_process() - before != wanted && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return workers_of_this_process() - before == wanted;
}

bool address_space_shown() {
  // No 32-bit process holds 4 GiB: this is an emulator's, which keeps what its guest unmaps.
  return vm_size_kib() != 0 && !(sizeof(void*) == 4 && vm_size_kib() >= 4L << 20);
}

// Threads that leave a pool made smaller give back their stacks and tools when joined, while the
// listing goes on.
TEST(Pool, ThreadsThatLeaveGiveTheirMemoryBack) {
  if (!address_space_shown()) GTEST_SKIP() << "no address space of this process's own is shown";
  prepare_memory();
#if defined(__GLIBC__)
  // A thread's first allocation may give it a heap of its own, tens of MiB of address space: one
  // heap for every thread, so that what the address space shows is the stacks.
  mallopt(M_ARENA_MAX, 1);
#endif
  TestPool test;
  Pool& pool = *test.pool;
  constexpr std::size_t MANY = 48;
  const int before = workers_of_this_process();
  resize(pool, MANY);
  Job jobs[MANY];
  for (std::size_t n = 0; n < MANY; ++n) jobs[n] = {JobKind::entries, ANY_TAKER, {n, n + 1}};
  ASSERT_EQ(start_threads(pool, MANY), MANY);
  post(pool, jobs, MANY);
  ASSERT_TRUE(wait_for_workers(before, static_cast<int>(MANY))) << "the pool did not grow";
  const long many = vm_size_kib();
  resize(pool, 1);
  ASSERT_TRUE(wait_for_workers(before, 0)) << "the threads did not leave";
  join_left(pool);
  // Each held a stack of at least 128 KiB.
  EXPECT_LE(vm_size_kib(), many - static_cast<long>(MANY) * 128 / 2);
}

// Memory refused once every thread has left, before they were joined: their stacks are what there
// is to give back, and they are given back.
TEST(Pool, MemoryRefusedWithNoThreadLeftGivesBackThoseThatLeft) {
  if (!address_space_shown()) GTEST_SKIP() << "no address space of this process's own is shown";
  prepare_memory();
  TestPool test;
  Pool& pool = *test.pool;
  constexpr int THREADS = 8;
  const int before = workers_of_this_process();
  resize(pool, THREADS);
  ASSERT_EQ(start_threads(pool, THREADS), static_cast<std::size_t>(THREADS));
  ASSERT_TRUE(wait_for_workers(before, THREADS)) << "the threads did not start";
  resize(pool, 1);
  ASSERT_TRUE(wait_for_workers(before, 0)) << "the threads did not leave";
  const long left = vm_size_kib();
  EXPECT_TRUE(give_back_threads(pool)) << "nothing given back with every thread gone";
  EXPECT_LE(vm_size_kib(), left - THREADS * 128 / 2) << "their stacks are still mapped";
  EXPECT_FALSE(give_back_threads(pool)) << "given back twice";
}

}  // namespace
}  // namespace filecsv

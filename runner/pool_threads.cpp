// The pool's threads: started, left above the size, joined, stopped.
#include <algorithm>
#include <new>

#include "runner/pool.h"

namespace filecsv {

namespace {

// A thread needs little stack: its reads go to a read block on the heap, and nothing it calls
// recurses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t WORKER_STACK = 1 << 20;  // the sanitizers' frames and their own needs
#else
constexpr std::size_t WORKER_STACK = 128 * 1024;
#endif

void drop_tools(Tools& tools) {
  tools.block.reset();
  tools.queue.reset();
  for (Lent& lent : tools.lent) {
    if (lent.entry == SIZE_MAX) continue;
    end_loan(lent.loan);
    File closing;
    closing.handle = lent.file.handle;
    lent.file.handle = -1;
    lent.entry = SIZE_MAX;
  }
  tools.lending = 0;
}

void run_member(void* argument) {
  Member& me = *static_cast<Member*>(argument);
  Pool& pool = *me.pool;
  try {
    if (!me.tools) me.tools = std::make_unique<Tools>();
    me.tools->number = static_cast<std::size_t>(&me - pool.members);
    pool.body(pool.context, *me.tools);
    drop_tools(*me.tools);
  } catch (const std::bad_alloc&) {
    // No memory for its tools leaves the work to the threads there are.
    refuse_starts(pool);
  }
  me.tools.reset();
  const std::lock_guard locked(pool.lock);
  --pool.running;
  ++pool.unjoined;
  me.left = true;
  pool.given.notify_all();
  // The wake that found this thread leaving is another's to have.
  if (pool.jobs.count > 0) pool.work.notify_one();
}

}  // namespace

std::size_t start_threads(Pool& pool, std::size_t wanted) {
  std::unique_lock locked(pool.lock);
  if (wanted == 0 || pool.cannot_start || pool.running >= allowed(pool)) return 0;
  wanted = std::min(wanted, allowed(pool) - pool.running);
  Member* chosen[MOST_WORKERS];
  std::size_t count = 0;
  for (std::size_t n = 0; n < MOST_WORKERS && count < wanted; ++n) {
    Member& member = pool.members[n];
    if (member.started) continue;
    member.pool = &pool;
    member.started = true;
    member.left = false;
    chosen[count++] = &member;
  }
  // Counted as running from now: the stop and a smaller size wait for them too. A thread takes a
  // while to start, longer while others read: they go on working meanwhile.
  pool.running += count;
  locked.unlock();
  std::size_t started = 0;
  while (started < count &&
         start_thread(chosen[started]->thread, run_member, chosen[started], WORKER_STACK))
    ++started;
  locked.lock();
  if (started == count) return started;
  // A thread the system will not give leaves the work to the threads there are.
  for (std::size_t n = started; n < count; ++n) chosen[n]->started = false;
  pool.running -= count - started;
  pool.cannot_start = true;
  return started;
}

void resize(Pool& pool, std::size_t size) {
  const std::lock_guard locked(pool.lock);
  if (size == pool.size) return;
  pool.size = std::max<std::size_t>(size, 1);
  wake_threads(pool);
}

void refuse_starts(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  pool.cannot_start = true;
}

void join_left(Pool& pool) {
  std::unique_lock locked(pool.lock);
  for (std::size_t n = 0; n < MOST_WORKERS && pool.unjoined > 0; ++n) {
    Member& member = pool.members[n];
    if (!member.started || !member.left) continue;
    locked.unlock();
    join_thread(member.thread);
    locked.lock();
    member.started = false;
    --pool.unjoined;
  }
}

bool give_back_threads(Pool& pool) {
  {
    std::unique_lock locked(pool.lock);
    pool.cannot_start = true;
    if (pool.running == 0 && pool.unjoined == 0) return false;
    const std::size_t kept = pool.running / 2;
    const std::size_t released = pool.released;
    if (pool.running > 0) {
      pool.size = std::max<std::size_t>(kept, 1);
      wake_threads(pool);
      // Those that lent files leave once they are closed, after the listing's thread goes on.
      pool.given.wait(locked, [&] { return pool.running - pool.held <= kept; });
    }
    if (pool.unjoined == 0) return pool.released != released;
  }
  join_left(pool);
  return true;
}

Tools* free_tools(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  for (std::size_t n = 0; n < MOST_WORKERS; ++n) {
    Member& member = pool.members[n];
    if (member.started) continue;
    if (!member.tools) member.tools = std::make_unique<Tools>();
    member.tools->number = n;
    member.tools->own_table = false;
    member.tools->holder = descriptor_holder();
    return member.tools.get();
  }
  return nullptr;
}

void stop_pool(Pool& pool) {
  {
    std::unique_lock locked(pool.lock);
    pool.stop = true;
    pool.cannot_start = true;
    wake_threads(pool);
    pool.given.wait(locked, [&] { return pool.running == 0; });
    for (; pool.dones.count > 0; pool.dones.pop()) drop(pool.dones.at(0));
  }
  join_left(pool);
}

}  // namespace filecsv

#include "runner/pool.h"

#include <algorithm>
#include <chrono>

namespace filecsv {

namespace {

// A thread needs little stack: its reads go to a read block on the heap, and nothing it calls
// recurses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t WORKER_STACK = 1 << 20;  // the sanitizers' frames and their own needs
#else
constexpr std::size_t WORKER_STACK = 128 * 1024;
#endif

std::size_t allowed(const Pool& pool) { return pool.size > 1 ? pool.size : 0; }

bool may_take(const Job& job, const Tools& tools) {
  return job.taker == ANY_TAKER || job.taker == tools.number ||
         (job.taker == SHARED_TABLE && !tools.own_table);
}

// Every waiting thread looks again: at jobs for it, room, a smaller size, the stop.
void wake_threads(Pool& pool) { pool.work.notify_all(); }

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
  pool.body(pool.context, me.tools);
  drop_tools(me.tools);
  const std::lock_guard locked(pool.lock);
  --pool.running;
  ++pool.unjoined;
  me.left = true;
  pool.given.notify_all();
  // The wake that found this thread leaving is another's to have.
  if (pool.jobs.count > 0) pool.work.notify_one();
}

}  // namespace

void post(Pool& pool, const Job* jobs, std::size_t count) {
  if (count == 0) return;
  const std::lock_guard locked(pool.lock);
  bool addressed = false;
  for (std::size_t n = 0; n < count; ++n) {
    pool.jobs.push(jobs[n]);
    addressed = addressed || jobs[n].taker != ANY_TAKER;
    if (jobs[n].taker == SHARED_TABLE) ++pool.shared_jobs;
  }
  if (pool.idle == 0) return;
  if (addressed || count >= pool.idle) return wake_threads(pool);
  for (std::size_t n = 0; n < count; ++n) pool.work.notify_one();
}

std::size_t job_room(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  return JOB_ROOM - pool.jobs.count;
}

std::size_t jobs_waiting(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  return pool.jobs.count;
}

std::size_t shared_jobs(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  return pool.shared_jobs;
}

Job take(Pool& pool, Tools& tools, bool wait) {
  std::unique_lock locked(pool.lock);
  for (;;) {
    if (pool.stop) return {};
    // Above the size, a thread only closes what it lent, and then leaves.
    const bool over = wait && pool.running > allowed(pool);
    if (over && tools.lending == 0) return {};
    for (std::size_t n = 0; n < pool.jobs.count; ++n) {
      const Job& job = pool.jobs.at(n);
      if (!may_take(job, tools) || (over && job.taker != tools.number)) continue;
      const Job taken = job;
      pool.jobs.remove(n);
      if (taken.taker == SHARED_TABLE) --pool.shared_jobs;
      return taken;
    }
    if (!wait) return {};
    ++pool.idle;
    pool.held += over;
    pool.work.wait(locked);
    pool.held -= over;
    --pool.idle;
  }
}

void give_back(Pool& pool, const Done& done) {
  std::unique_lock locked(pool.lock);
  while (pool.dones.count == DONE_ROOM && !pool.stop) {
    ++pool.blocked;
    pool.work.wait(locked);
    --pool.blocked;
  }
  if (pool.stop) return;
  pool.dones.push(done);
  if (pool.listening) pool.given.notify_one();
}

std::size_t collect(Pool& pool, Done* dones, std::size_t most, double seconds) {
  std::unique_lock locked(pool.lock);
  if (pool.dones.count == 0 && seconds > 0) {
    pool.listening = true;
    pool.given.wait_for(locked, std::chrono::duration<double>(seconds),
                        [&] { return pool.dones.count > 0 || pool.running == 0; });
    pool.listening = false;
  }
  const std::size_t count = std::min(most, pool.dones.count);
  for (std::size_t n = 0; n < count; ++n) {
    dones[n] = pool.dones.at(0);
    pool.dones.pop();
  }
  if (pool.blocked > 0) wake_threads(pool);
  return count;
}

std::size_t running(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  return pool.running;
}

bool all_busy(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  return pool.idle == 0;
}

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
    member.tools.number = n;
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
    const std::size_t left = pool.unjoined;
    if (pool.running == 0 && left == 0) return false;
    const std::size_t kept = pool.running / 2;
    if (pool.running > 0) {
      pool.size = std::max<std::size_t>(kept, 1);
      wake_threads(pool);
      // Those that lent files leave once they are closed, after the listing's thread goes on.
      pool.given.wait(locked, [&] { return pool.running - pool.held <= kept; });
    }
    if (pool.unjoined == 0) return false;
  }
  join_left(pool);
  return true;
}

Tools* free_tools(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  for (std::size_t n = 0; n < MOST_WORKERS; ++n) {
    Member& member = pool.members[n];
    if (member.started) continue;
    member.tools.number = n;
    member.tools.own_table = false;
    member.tools.holder = descriptor_holder();
    return &member.tools;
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
  }
  join_left(pool);
}

}  // namespace filecsv

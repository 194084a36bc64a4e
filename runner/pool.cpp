#include "runner/pool.h"

#include <algorithm>
#include <chrono>
#include <new>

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

// A big file handed over in the shared table, closed for want of anyone to read it.
void drop(const Done& done) {
  if (done.handle < 0) return;
  end_loan(done.loan);
  File closing;
  closing.handle = done.handle;
}

// Whether DONE is worth waking the listing's thread for.
bool awaited(const Done& done, std::size_t entry) {
  return done.kind != DoneKind::measured || entry == ANY_DONE ||
         (done.entries.first <= entry && entry < done.entries.end);
}

// Puts DONE in, with the lock held, waiting for room; what comes after the stop is dropped, the
// file it hands over closed. True where the listing's thread is to be woken, once the lock is let
// go: woken while it is held, it would only wait for it.
bool push_done(Pool& pool, std::unique_lock<std::mutex>& locked, const Done& done) {
  if (done.kind == DoneKind::measured && done.entries.empty() && !done.ends_job) return false;
  while (pool.dones.count == DONE_ROOM && !pool.stop) {
    ++pool.blocked;
    pool.work.wait(locked);
    --pool.blocked;
  }
  if (pool.stop) {
    drop(done);
    return false;
  }
  pool.dones.push(done);
  if (!pool.listening || !awaited(done, pool.awaited)) return false;
  pool.listening = false;
  return true;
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

void post(Pool& pool, const Job* jobs, std::size_t count) {
  if (count == 0) return;
  std::unique_lock locked(pool.lock);
  bool addressed = false;
  for (std::size_t n = 0; n < count; ++n) {
    pool.jobs.push(jobs[n]);
    addressed = addressed || jobs[n].taker != ANY_TAKER;
    if (jobs[n].taker == SHARED_TABLE) ++pool.shared_jobs;
  }
  // Woken once the lock is let go, a thread does not wait for it at once. One is woken for many
  // jobs, and each passes the rest on (take), rather than all at once to wait for the lock.
  const bool idle = pool.idle > 0;
  locked.unlock();
  if (!idle) return;
  if (addressed) return wake_threads(pool);
  pool.work.notify_one();
}

PoolSeen look(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  return {pool.running, pool.idle, pool.jobs.count, pool.shared_jobs, pool.unjoined};
}

Job take(Pool& pool, Tools& tools, bool wait, const Done* last) {
  std::unique_lock locked(pool.lock);
  if (last != nullptr && push_done(pool, locked, *last)) {
    locked.unlock();
    pool.given.notify_one();
    locked.lock();
  }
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
      const bool pass_on = pool.jobs.count > 0 && pool.idle > 0;
      locked.unlock();
      if (pass_on) pool.work.notify_one();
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
  if (!push_done(pool, locked, done)) return;
  locked.unlock();
  pool.given.notify_one();
}

std::size_t collect(Pool& pool, Done* dones, std::size_t most, double seconds, PoolSeen& seen,
                    std::size_t awaited) {
  std::unique_lock locked(pool.lock);
  if (pool.dones.count == 0 && seconds > 0) {
    pool.listening = true;
    pool.awaited = awaited;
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
  seen = {pool.running, pool.idle, pool.jobs.count, pool.shared_jobs, pool.unjoined};
  return count;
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

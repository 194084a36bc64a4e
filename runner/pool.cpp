#include "runner/pool.h"

#include <algorithm>
#include <chrono>

namespace filecsv {

namespace {

// The lock, tried a few times before sleeping for it: it is held only for moments, and a thread
// put to sleep for it costs two switches.
std::unique_lock<std::mutex> hold(Pool& pool) {
  for (int tries = 0; tries < 100; ++tries)
    if (pool.lock.try_lock()) return std::unique_lock(pool.lock, std::adopt_lock);
  return std::unique_lock(pool.lock);
}

bool may_take(const Job& job, const Tools& tools) {
  return job.taker == ANY_TAKER || job.taker == tools.number ||
         (job.taker == SHARED_TABLE && !tools.own_table);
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

}  // namespace

void drop(const Done& done) {
  if (done.handle < 0) return;
  end_loan(done.loan);
  File closing;
  closing.handle = done.handle;
}

void post(Pool& pool, const Job* jobs, std::size_t count) {
  if (count == 0) return;
  std::unique_lock locked = hold(pool);
  bool addressed = false;
  for (std::size_t n = 0; n < count; ++n) {
    pool.jobs.push(jobs[n]);
    addressed = addressed || jobs[n].taker != ANY_TAKER;
    if (jobs[n].taker == SHARED_TABLE) ++pool.shared_jobs;
  }
  // A thread for each job, woken once the lock is let go, so that none waits for it at once.
  const std::size_t waking = std::min(count, pool.idle);
  locked.unlock();
  if (waking == 0) return;
  if (addressed) return wake_threads(pool);
  for (std::size_t n = 0; n < waking; ++n) pool.work.notify_one();
}

PoolSeen look(Pool& pool) {
  const std::lock_guard locked(pool.lock);
  return {pool.running, pool.idle, pool.jobs.count, pool.shared_jobs, pool.unjoined};
}

Job take(Pool& pool, Tools& tools, bool wait, const Done* last) {
  std::unique_lock locked = hold(pool);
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
    // One that does not wait, beside threads that run, takes only what none of them may.
    const bool shared_only = !wait && pool.running > 0;
    for (std::size_t n = 0; n < pool.jobs.count; ++n) {
      const Job& job = pool.jobs.at(n);
      if (!may_take(job, tools) || (over && job.taker != tools.number) ||
          (shared_only && job.taker != SHARED_TABLE))
        continue;
      const Job taken = job;
      pool.jobs.remove(n);
      if (taken.taker == SHARED_TABLE) --pool.shared_jobs;
      return taken;
    }
    if (!wait) return {};
    // A thread that only waits to close what it lent gives its read block back meanwhile.
    if (over && tools.block) {
      tools.block.reset();
      ++pool.released;
    }
    ++pool.idle;
    pool.held += over;
    // Memory refused to the listing's thread waits for threads to leave, or to be held so.
    if (over) pool.given.notify_all();
    pool.work.wait(locked);
    pool.held -= over;
    --pool.idle;
  }
}

void give_back(Pool& pool, const Done& done) {
  std::unique_lock locked = hold(pool);
  if (!push_done(pool, locked, done)) return;
  locked.unlock();
  pool.given.notify_one();
}

std::size_t collect(Pool& pool, Done* dones, std::size_t most, double seconds, PoolSeen& seen,
                    std::size_t awaited) {
  std::unique_lock locked = hold(pool);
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

}  // namespace filecsv

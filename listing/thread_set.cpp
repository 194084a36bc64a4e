#include "listing/thread_set.h"

#include <algorithm>
#include <new>

namespace filecsv {

namespace {

// A worker needs little stack: its reads go to its read block, and nothing it calls recurses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t WORKER_STACK = 1 << 20;  // the sanitizers' frames and their own needs
#else
constexpr std::size_t WORKER_STACK = 128 * 1024;
#endif

void run(void* worker) {
  Worker& me = *static_cast<Worker*>(worker);
  me.set->body(me);
}

}  // namespace

std::size_t start_workers(ThreadSet& pool, std::unique_lock<std::mutex>& hold, std::size_t wanted) {
  if (wanted == 0 || pool.cannot_start || pool.running + 1 >= pool.capacity) return 0;
  wanted = std::min(wanted, pool.capacity - 1 - pool.running);
  Worker* chosen[MOST_WORKERS];
  std::size_t count = 0;
  for (Worker& worker : pool.workers) {
    if (count == wanted) break;
    if (worker.started) continue;
    worker.set = &pool;
    worker.started = true;
    worker.starting = true;
    worker.left = false;
    chosen[count++] = &worker;
  }
  // Counted as running from now: the owner's end and a smaller budget wait for them too.
  pool.running += count;
  // A thread takes a while to start, longer while others read: they go on working meanwhile.
  hold.unlock();
  std::size_t started = 0;
  for (; started < count; ++started) {
    Worker& worker = *chosen[started];
    try {
      worker.block = new_read_block();
    } catch (const std::bad_alloc&) {
      break;
    }
    if (!start_thread(worker.thread, run, &worker, WORKER_STACK)) {
      worker.block.reset();
      break;
    }
  }
  hold.lock();
  for (std::size_t n = 0; n < count; ++n) chosen[n]->starting = false;
  if (started == count) return started;
  // A thread or memory the system will not give leaves the work to the threads there are.
  for (std::size_t n = started; n < count; ++n) chosen[n]->started = false;
  pool.running -= count - started;
  pool.cannot_start = true;
  pool.gone.notify_all();
  return started;
}

void leave(ThreadSet& pool, Worker& me) {
  --pool.running;
  me.left = true;
  ++pool.unjoined;
  pool.gone.notify_all();
}

void join_left(ThreadSet& pool, std::unique_lock<std::mutex>& hold) {
  for (Worker& worker : pool.workers) {
    // One still starting is joined at the next look: its starter has yet to see it started.
    if (!worker.started || !worker.left || worker.starting) continue;
    hold.unlock();
    join_thread(worker.thread);
    hold.lock();
    worker.block.reset();
    worker.together.reset();
    worker.started = false;
    --pool.unjoined;
  }
}

}  // namespace filecsv

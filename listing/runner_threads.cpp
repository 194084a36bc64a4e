// The runner's threads: started within the budget, each taking entries or parts until the pool is
// made smaller or closes, then joined.
#include <algorithm>
#include <exception>
#include <mutex>
#include <new>

#include "listing/runner_state.h"

namespace filecsv {

namespace {

// A worker needs little stack: its reads go to its read block, and nothing it calls recurses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t WORKER_STACK = 1 << 20;  // the sanitizers' frames and their own needs
#else
constexpr std::size_t WORKER_STACK = 128 * 1024;
#endif

void work(void* worker);

}  // namespace

void fail(Runner& runner, std::exception_ptr failure) {
  if (!runner.failure) runner.failure = failure;
  runner.closing = true;
  runner.pool.jobs.notify_all();
  runner.writer_wake.notify_all();
  runner.board.part_back.notify_all();
  runner.descriptors.freed.notify_all();
  runner.pool.gone.notify_all();
}

std::size_t start_workers(Runner& runner, std::unique_lock<std::mutex>& hold, std::size_t wanted) {
  ThreadSet& pool = runner.pool;
  if (wanted == 0 || pool.cannot_start || runner.closing || pool.running + 1 >= pool.capacity)
    return 0;
  wanted = std::min(wanted, pool.capacity - 1 - pool.running);
  // Counted as running from now: the threads that leave and the end of the runner wait for them.
  Worker* chosen[MOST_WORKERS];
  std::size_t count = 0;
  for (Worker& worker : pool.workers) {
    if (count == wanted) break;
    if (worker.started) continue;
    worker.runner = &runner;
    worker.started = true;
    worker.starting = true;
    worker.left = false;
    chosen[count++] = &worker;
  }
  pool.running += count;
  // A thread takes a while to start, longer while others read: they go on measuring meanwhile.
  hold.unlock();
  std::size_t started = 0;
  for (; started < count; ++started) {
    Worker& worker = *chosen[started];
    try {
      worker.block = new_read_block();
    } catch (const std::bad_alloc&) {
      break;
    }
    if (!start_thread(worker.thread, work, &worker, WORKER_STACK)) {
      worker.block.reset();
      break;
    }
  }
  hold.lock();
  for (std::size_t n = 0; n < count; ++n) chosen[n]->starting = false;
  if (started == count) return started;
  // A thread or memory the system will not give leaves the listing to the threads there are: the
  // listing is the same, only slower.
  for (std::size_t n = started; n < count; ++n) chosen[n]->started = false;
  pool.running -= count - started;
  pool.cannot_start = true;
  pool.gone.notify_all();
  return started;
}

void measure_range(Runner& runner, std::unique_lock<std::mutex>& hold, Range range,
                   ReadBlock& block, TogetherHandle& together) {
  hold.unlock();
  try {
    if (runner.together && !together && range.end - range.first > 1)
      together = start_together(MOST_TOGETHER, runner.measures.ring);
    if (together && range.end - range.first > 1) {
      for (std::size_t first = range.first; first < range.end; first += MOST_TOGETHER)
        measure_together(runner, {first, std::min(range.end, first + MOST_TOGETHER)}, block,
                         *together);
    } else {
      for (std::size_t n = range.first; n < range.end; ++n)
        measure_entry(runner, slot_of(runner.window, n), block);
    }
  } catch (...) {
    hold.lock();
    fail(runner, std::current_exception());
    return;
  }
  hold.lock();
  mark_measured(runner.window, range);
  runner.measured += range.end - range.first;
  // Waking the writer for anything but the entry it waits for would only cost it a switch.
  if (runner.awaited >= range.first && runner.awaited < range.end) runner.writer_wake.notify_one();
}

std::size_t takeable(const Runner& runner) {
  return runner.descriptors.short_of.load() > 0 ? 0 : untaken(runner.window);
}

namespace {

void work(void* worker) {
  Worker& me = *static_cast<Worker*>(worker);
  Runner& runner = *me.runner;
  std::unique_lock hold(runner.lock);
  for (;;) {
    // Parts first: a big file's parts hold back the entry it belongs to.
    if (!runner.board.lending.empty()) {
      if (const std::exception_ptr thrown = count_borrowed_part(runner, hold, *me.block))
        fail(runner, thrown);
      continue;
    }
    if (runner.closing || runner.pool.running >= runner.pool.capacity) break;
    if (takeable(runner) == 0) {
      ++runner.pool.idle;
      runner.pool.jobs.wait(hold);
      --runner.pool.idle;
      continue;
    }
    const Range range = take(runner.window, runner.pool.batch);
    // The writer wakes one worker for what it publishes; each passes the rest on, so that many
    // entries published at once find as many threads.
    if (takeable(runner) > 0 && runner.pool.idle > 0) runner.pool.jobs.notify_one();
    measure_range(runner, hold, range, *me.block, me.together);
  }
  --runner.pool.running;
  me.left = true;
  ++runner.pool.unjoined;
  // The wake that found this thread leaving is another's to have.
  if (takeable(runner) > 0) runner.pool.jobs.notify_one();
  runner.pool.gone.notify_all();
}

}  // namespace

void join_left(Runner& runner, std::unique_lock<std::mutex>& hold) {
  for (Worker& worker : runner.pool.workers) {
    // One still starting is joined at the next look: its starter has yet to see it started.
    if (!worker.started || !worker.left || worker.starting) continue;
    hold.unlock();
    join_thread(worker.thread);
    hold.lock();
    worker.block.reset();
    worker.together.reset();
    worker.started = false;
    --runner.pool.unjoined;
  }
}

}  // namespace filecsv

#include "listing/runner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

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

bool start_worker(Runner& runner) {
  if (runner.cannot_start || runner.closing || runner.running + 1 >= runner.capacity) return false;
  const auto unused = std::find_if(runner.workers.begin(), runner.workers.end(),
                                   [](const Worker& worker) { return !worker.started; });
  if (unused == runner.workers.end()) return false;
  Worker& worker = *unused;
  // A thread or memory the system will not give leaves the listing to the threads there are: the
  // listing is the same, only slower.
  try {
    worker.block = new_read_block();
  } catch (const std::bad_alloc&) {
    runner.cannot_start = true;
    return false;
  }
  worker.runner = &runner;
  worker.left = false;
  if (!start_thread(worker.thread, work, &worker, WORKER_STACK)) {
    worker.block.reset();
    runner.cannot_start = true;
    return false;
  }
  worker.started = true;
  ++runner.running;
  return true;
}

namespace {

// Measures the entries of RANGE, together where the system takes requests together and there are
// several, then marks them measured; with the lock held, let go meanwhile.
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
  complete(runner.window, range);
  runner.measured += range.end - range.first;
  // Waking the writer for anything but the entry it waits for would only cost it a switch.
  if (runner.awaited >= range.first && runner.awaited < range.end) runner.ready.notify_one();
}

// The entries a thread may take now: none while a job short of descriptors waits to try alone.
std::size_t takeable(const Runner& runner) {
  return runner.short_of_descriptors.load() > 0 ? 0 : untaken(runner.window);
}

void work(void* worker) {
  Worker& me = *static_cast<Worker*>(worker);
  Runner& runner = *me.runner;
  std::unique_lock hold(runner.lock);
  for (;;) {
    // Parts first: a big file's parts hold back the entry it belongs to.
    if (!runner.lending.empty()) {
      lend_part(runner, hold, *me.block);
      continue;
    }
    if (runner.closing || runner.running >= runner.capacity) break;
    if (takeable(runner) == 0) {
      ++runner.idle;
      runner.jobs.wait(hold);
      --runner.idle;
      continue;
    }
    const Range range = take(runner.window, runner.batch);
    // The writer wakes one worker for what it publishes; each passes the rest on, so that many
    // entries published at once find as many threads.
    if (takeable(runner) > 0 && runner.idle > 0) runner.jobs.notify_one();
    measure_range(runner, hold, range, *me.block, me.together);
  }
  --runner.running;
  me.left = true;
  // The wake that found this thread leaving is another's to have.
  if (takeable(runner) > 0) runner.jobs.notify_one();
  runner.gone.notify_all();
}

// Joins the workers that have left; with the lock held, let go meanwhile.
void join_left(Runner& runner, std::unique_lock<std::mutex>& hold) {
  for (Worker& worker : runner.workers) {
    if (!worker.started || !worker.left) continue;
    hold.unlock();
    join_thread(worker.thread);
    hold.lock();
    worker.block.reset();
    worker.together.reset();
    worker.started = false;
  }
}

}  // namespace

void fail(Runner& runner, std::exception_ptr failure) {
  if (!runner.failure) runner.failure = failure;
  runner.closing = true;
  runner.jobs.notify_all();
  runner.ready.notify_all();
  runner.returned.notify_all();
  runner.descriptors.notify_all();
  runner.gone.notify_all();
}

std::size_t batch_for(std::size_t capacity, bool together) {
  const std::size_t threads = std::max<std::size_t>(capacity, 1);
  // Each request made together saves a system call: a batch is then as long as a ring takes, with
  // a quarter of the window for the threads to share.
  if (together) return std::clamp<std::size_t>(WINDOW_SLOTS / 4 / threads, 1, MOST_TOGETHER);
  return std::clamp<std::size_t>(WINDOW_SLOTS / 8 / threads, 1, 16);
}

RunnerHandle start_runner(const SearchState& search, Window& window, Measures measures) {
  RunnerHandle runner(new Runner(search, window, measures));
  // Each thread lends one file at a time: no thread asks for memory to lend one.
  runner->lending.reserve(MOST_WORKERS + 1);
  // Decided once: the system takes requests together, and the jobs are the listing's own measures.
  const Measures own;
  if (measures.open == own.open && measures.count == own.count) {
    runner->own_together = start_together(MOST_TOGETHER, measures.ring);
    runner->together = runner->own_together != nullptr;
  }
  return runner;
}

void RunnerStopper::operator()(Runner* runner) const {
  {
    std::unique_lock hold(runner->lock);
    runner->closing = true;
    runner->jobs.notify_all();
    runner->descriptors.notify_all();
    // No worker is started once the runner is closing.
    runner->gone.wait(hold, [&] { return runner->running == 0; });
    join_left(*runner, hold);
  }
  delete runner;
}

void finish(RunnerHandle runner) {
  std::exception_ptr failure;
  {
    const std::lock_guard hold(runner->lock);
    failure = runner->failure;
  }
  runner.reset();
  if (failure) std::rethrow_exception(failure);
}

Range next_to_write(Runner& runner, bool finding, double wait) {
  std::unique_lock hold(runner.lock);
  if (publish(runner.window) && runner.idle > 0) runner.jobs.notify_one();
  // No thread for a listing of one entry; then one more for each entry, up to the budget.
  while (runner.window.published > runner.running + 1 && start_worker(runner)) {
  }
  if (runner.failure) return {};
  Range ready = ready_to_write(runner.window);
  if (!ready.empty() || finding || all_written(runner.window)) return ready;
  // Nothing to write and nothing to find: this thread measures, or waits.
  if (!runner.lending.empty()) {
    lend_part(runner, hold, *own_block(runner));
  } else if (takeable(runner) > 0) {
    // The block first: memory refused for it leaves every entry untaken.
    ReadBlock& block = *own_block(runner);
    // Alone, or where a batch's requests are made together (it then takes about as long as one
    // entry), this thread takes batches as a worker would; otherwise one entry at a time, to be
    // back to writing soon.
    const bool batches = runner.running == 0 || measures_together(runner);
    const Range range = take(runner.window, batches ? runner.batch : 1);
    measure_range(runner, hold, range, block, runner.own_together);
  } else {
    runner.awaited = runner.window.written;
    const auto measured = [&] {
      return slot_of(runner.window, runner.window.written).ready || runner.failure ||
             takeable(runner) > 0 || !runner.lending.empty();
    };
    if (wait > 0)
      runner.ready.wait_for(hold, std::chrono::duration<double>(wait), measured);
    else
      runner.ready.wait(hold, measured);
    runner.awaited = SIZE_MAX;
  }
  if (runner.failure) return {};
  return ready_to_write(runner.window);
}

void written(Runner& runner, Range range) {
  const std::lock_guard hold(runner.lock);
  mark_written(runner.window, range);
}

bool measures_together(Runner& runner) {
  return runner.together && regular_files_open_plainly(runner.search);
}

bool failed(Runner& runner) {
  const std::lock_guard hold(runner.lock);
  return runner.failure != nullptr;
}

RunnerLoad load(Runner& runner) {
  const std::lock_guard hold(runner.lock);
  return {runner.measured, runner.idle == 0 && untaken(runner.window) > 0};
}

void resize(Runner& runner, std::size_t capacity, std::size_t batch) {
  const std::lock_guard hold(runner.lock);
  runner.batch = std::max<std::size_t>(batch, 1);
  if (capacity == runner.capacity) return;
  runner.capacity = std::max<std::size_t>(capacity, 1);
  // Those above the size leave; new ones start as entries are published.
  if (runner.idle > 0) runner.jobs.notify_all();
}

bool give_back_threads(Runner& runner) {
  std::unique_lock hold(runner.lock);
  runner.cannot_start = true;
  if (runner.running == 0) return false;
  const std::size_t kept = runner.running / 2;
  runner.capacity = kept + 1;
  runner.jobs.notify_all();
  runner.gone.wait(hold, [&] { return runner.running <= kept; });
  join_left(runner, hold);
  return true;
}

}  // namespace filecsv

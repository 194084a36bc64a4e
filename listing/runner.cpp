#include "listing/runner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "listing/runner_state.h"

namespace filecsv {

RunnerHandle start_runner(const SearchState& search, Window& window, Measures measures) {
  RunnerHandle runner(new Runner(search, window, measures));
  // Each thread lends one file at a time: no thread asks for memory to lend one.
  runner->board.lending.reserve(MOST_WORKERS + 1);
  runner->pool.owner = runner.get();
  runner->pool.body = work;
  // Decided once: the system takes requests together, the directory's regular files open plainly,
  // and the jobs are the listing's own measures. Where they do not go together, no thread makes a
  // queue.
  const Measures own;
  if (measures.open == own.open && measures.count == own.count &&
      regular_files_open_plainly(search)) {
    runner->own_together = start_together(MOST_TOGETHER, measures.ring);
    runner->together = runner->own_together != nullptr;
  }
  return runner;
}

void RunnerStopper::operator()(Runner* runner) const {
  {
    std::unique_lock hold(runner->lock);
    runner->closing = true;
    runner->pool.cannot_start = true;
    runner->pool.jobs.notify_all();
    runner->descriptors.freed.notify_all();
    runner->pool.gone.wait(hold, [&] { return runner->pool.running == 0; });
    join_left(runner->pool, hold);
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
  // Threads that left a smaller pool give their stacks and read blocks back now, not at the end.
  if (runner.pool.unjoined > 0) join_left(runner.pool, hold);
  if (publish(runner.window) && runner.pool.idle > 0) runner.pool.jobs.notify_one();
  // No thread for a listing of one entry; then one more for each entry, up to the budget.
  if (runner.window.published > runner.pool.running + 1)
    start_workers(runner.pool, hold, runner.window.published - runner.pool.running - 1);
  if (runner.failure) return {};
  Range ready = ready_to_write(runner.window);
  if (!ready.empty() || finding || all_written(runner.window)) return ready;
  // Nothing to write and nothing to find: this thread measures, or waits.
  if (!runner.board.lending.empty()) {
    if (const std::exception_ptr thrown = count_borrowed_part(runner, hold, *own_block(runner)))
      fail(runner, thrown);
  } else if (takeable(runner) > 0) {
    // The block first: memory refused for it leaves every entry untaken.
    ReadBlock& block = *own_block(runner);
    // Alone, this thread takes batches as a worker would. Beside workers it is to be back to
    // writing soon: it takes batches only where their requests go together (a batch then takes
    // about as long as one entry), and hands their big files back to the workers; entries handed
    // back, and those measured one by one, it takes one at a time.
    const bool workers = runner.pool.running > 0;
    const bool batches =
        !workers || (makes_requests_together(runner) && runner.handed_back.empty());
    const Range range = take_entries(runner, batches ? runner.pool.batch : 1);
    measure_range(runner, hold, range, block, runner.own_together, workers);
  } else {
    runner.awaited = runner.window.written;
    const auto measured = [&] {
      return slot_of(runner.window, runner.window.written).ready || runner.failure ||
             takeable(runner) > 0 || !runner.board.lending.empty();
    };
    if (wait > 0)
      runner.writer_wake.wait_for(hold, std::chrono::duration<double>(wait), measured);
    else
      runner.writer_wake.wait(hold, measured);
    runner.awaited = SIZE_MAX;
  }
  if (runner.failure) return {};
  return ready_to_write(runner.window);
}

void written(Runner& runner, Range range) {
  const std::lock_guard hold(runner.lock);
  mark_written(runner.window, range);
}

bool makes_requests_together(Runner& runner) { return runner.together; }

bool failed(Runner& runner) {
  const std::lock_guard hold(runner.lock);
  return runner.failure != nullptr;
}

RunnerLoad load(Runner& runner) {
  const std::lock_guard hold(runner.lock);
  return {runner.measured, runner.pool.idle == 0 && untaken(runner.window) > 0};
}

void resize(Runner& runner, std::size_t capacity, std::size_t batch) {
  const std::lock_guard hold(runner.lock);
  runner.pool.batch = std::max<std::size_t>(batch, 1);
  if (capacity == runner.pool.capacity) return;
  runner.pool.capacity = std::max<std::size_t>(capacity, 1);
  // Those above the size leave; new ones start as entries are published.
  if (runner.pool.idle > 0) runner.pool.jobs.notify_all();
}

bool give_back_threads(Runner& runner) {
  std::unique_lock hold(runner.lock);
  runner.pool.cannot_start = true;
  if (runner.pool.running == 0) return false;
  const std::size_t kept = runner.pool.running / 2;
  runner.pool.capacity = kept + 1;
  runner.pool.jobs.notify_all();
  runner.pool.gone.wait(hold, [&] { return runner.pool.running <= kept; });
  join_left(runner.pool, hold);
  return true;
}

}  // namespace filecsv

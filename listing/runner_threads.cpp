// The runner's threads at work: each takes a big file's parts or a batch of entries until the pool
// is made smaller or closes.
#include <algorithm>
#include <exception>
#include <mutex>

#include "listing/runner_state.h"

namespace filecsv {

void fail(Runner& runner, std::exception_ptr failure) {
  if (!runner.failure) runner.failure = failure;
  runner.closing = true;
  runner.pool.cannot_start = true;
  runner.pool.jobs.notify_all();
  runner.writer_wake.notify_all();
  runner.board.part_back.notify_all();
  runner.descriptors.freed.notify_all();
  runner.pool.gone.notify_all();
}

void mark_ready(Runner& runner, Range range) {
  if (runner.closing || range.empty()) return;
  mark_measured(runner.window, range);
  runner.measured += range.end - range.first;
  // Waking the writer for anything but the entry it waits for would only cost it a switch.
  if (runner.awaited >= range.first && runner.awaited < range.end) runner.writer_wake.notify_one();
}

void measure_range(Runner& runner, std::unique_lock<std::mutex>& hold, Range range,
                   ReadBlock& block, TogetherHandle& together) {
  hold.unlock();
  Range unmarked{range.first, range.first};
  try {
    if (runner.together && !together && range.end - range.first > 1)
      together = start_together(MOST_TOGETHER, runner.measures.ring);
    // A listing that stops starts no more of the range: what is measured will not be written.
    if (together && range.end - range.first > 1) {
      for (std::size_t first = range.first; first < range.end && !runner.closing;
           first += MOST_TOGETHER) {
        unmarked.end = first;
        measure_together(runner, {first, std::min(range.end, first + MOST_TOGETHER)}, block,
                         *together, unmarked);
      }
    } else {
      for (std::size_t n = range.first; n < range.end && !runner.closing; ++n) {
        unmarked.end = n;
        measure_entry(runner, slot_of(runner.window, n), block, &unmarked);
      }
    }
  } catch (...) {
    hold.lock();
    fail(runner, std::current_exception());
    return;
  }
  hold.lock();
  mark_ready(runner, {unmarked.first, range.end});
}

std::size_t takeable(const Runner& runner) {
  return runner.descriptors.short_of.load() > 0 ? 0 : untaken(runner.window);
}

void work(Worker& me) {
  Runner& runner = *me.set->owner;
  std::unique_lock hold(runner.lock);
  for (;;) {
    if (runner.closing) break;
    // Parts first: a big file's parts hold back the entry it belongs to.
    if (!runner.board.lending.empty()) {
      if (const std::exception_ptr thrown = count_borrowed_part(runner, hold, *me.block))
        fail(runner, thrown);
      continue;
    }
    if (over_budget(runner.pool)) break;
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
  leave(runner.pool, me);
  // The wake that found this thread leaving is another's to have.
  if (takeable(runner) > 0) runner.pool.jobs.notify_one();
}

}  // namespace filecsv

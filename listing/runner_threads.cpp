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
                   ReadBlock& block, TogetherHandle& together, bool hand_back_big_files) {
  hold.unlock();
  Range unmarked{range.first, range.first};
  std::size_t left = range.end;  // the first entry handed back
  try {
    if (runner.together && !together && range.end - range.first > 1)
      together = start_together(MOST_TOGETHER, runner.measures.ring);
    // A listing that stops starts no more of the range: what is measured will not be written.
    if (together && range.end - range.first > 1) {
      for (std::size_t first = range.first;
           first < range.end && left == range.end && !runner.closing; first += MOST_TOGETHER) {
        unmarked.end = first;
        const Range part{first, std::min(range.end, first + MOST_TOGETHER)};
        const std::size_t stopped =
            measure_together(runner, part, block, *together, unmarked, hand_back_big_files);
        if (stopped < part.end) left = stopped;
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
  mark_ready(runner, {unmarked.first, left});
  if (left == range.end) return;
  runner.handed_back = {left, range.end};
  if (runner.pool.idle > 0) runner.pool.jobs.notify_all();
}

std::size_t takeable(const Runner& runner) {
  if (runner.descriptors.short_of.load() > 0) return 0;
  return untaken(runner.window) + (runner.handed_back.end - runner.handed_back.first);
}

Range take_entries(Runner& runner, std::size_t most) {
  Range& back = runner.handed_back;
  if (back.empty()) return take(runner.window, most);
  const Range range{back.first, back.first + std::min(most, back.end - back.first)};
  back.first = range.end;
  return range;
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
    const Range range = take_entries(runner, runner.pool.batch);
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

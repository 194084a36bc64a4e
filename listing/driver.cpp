#include "listing/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "listing/entry.h"
#include "listing/pool_rule.h"
#include "listing/progress.h"
#include "listing/records.h"
#include "listing/window.h"

namespace filecsv {

namespace {

// Entries found between looks at what is ready to write: finding is cheap, and the measuring
// threads should not wait for it when this thread is short of a processor.
constexpr std::size_t FIND_AHEAD = 256;

// How busy the processors were kept is looked at this often, or as often as the system's processor
// clock can tell (every 31 ms on Windows): soon enough that a listing over a network has its
// hundreds of threads within a few hundredths of a second.
constexpr double SIZING_PERIOD = 0.010;

// Whether whoever reads the listing has gone is asked this often: the next whole block of records
// may be long in coming, held back by big files, and every read until then would be for nothing.
constexpr auto READER_CHECK = std::chrono::milliseconds(10);

// Runs STEP, which asks for memory on the listing's thread; memory refused sends half the
// measuring threads away, their stacks and read blocks with them, and STEP is tried again.
template <typename Step>
auto with_memory(Runner& runner, Step step) {
  for (;;) {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      if (!give_back_threads(runner)) throw;
    }
  }
}

// The pool's sizing while the listing runs, unless its size is fixed.
struct Sizing {
  bool active = false;
  bool batches_together = false;  // batches make their requests together
  PoolState pool;
  std::size_t batch = 1;
  double period = 0;  // seconds
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  double used = 0;  // processor seconds by `since`
  std::size_t measured = 0;
  int processors = 1;
};

// The batch for a pool of SIZE, which a growing pool takes while its entries are not yet seen to
// come quickly.
std::size_t growing_batch(const Sizing& sizing, std::size_t size) {
  // A batch whose requests are made together waits about as long as one entry; one whose entries
  // are measured one after the other, each waiting on a network, would hold back the writing of all
  // the others.
  return !sizing.active || sizing.batches_together ? batch_for(size, sizing.batches_together) : 1;
}

Sizing start_sizing(ThreadPlan plan, bool batches_together) {
  Sizing sizing;
  sizing.pool.size = static_cast<std::size_t>(plan.start);
  sizing.pool.most = static_cast<std::size_t>(plan.most);
  sizing.active = plan.start < plan.most;
  sizing.batches_together = batches_together;
  // A batch made together keeps its requests in flight already: more threads pay only where the
  // system's own workers wait on a network, and a local disk is slowed by them.
  sizing.pool.judge_every = batches_together;
  sizing.batch = growing_batch(sizing, sizing.pool.size);
  if (!sizing.active) return sizing;
  sizing.period = std::max(SIZING_PERIOD, 2 * processor_clock_step());
  sizing.used = process_processor_seconds();
  sizing.processors = available_processors();
  return sizing;
}

// Sizes the pool anew once a period has passed.
void size_pool(Sizing& sizing, Runner& runner) {
  if (!sizing.active) return;
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - sizing.since).count();
  if (seconds < sizing.period) return;
  const double used = process_processor_seconds();
  const RunnerLoad seen = load(runner);
  const PoolPeriod period{seconds,
                          used - sizing.used,
                          sizing.processors,
                          seen.entries_waiting,
                          seen.measured - sizing.measured,
                          seen.long_reads};
  sizing.since = now;
  sizing.used = used;
  sizing.measured = seen.measured;
  const std::size_t size = sizing.pool.size;
  sizing.pool = next_pool(sizing.pool, period);
  if (sizing.pool.size != size)
    sizing.batch = growing_batch(sizing, sizing.pool.size);
  else if (processors_kept_up(period))
    sizing.batch = batch_for(size, sizing.batches_together);
  resize(runner, sizing.pool.size, sizing.batch);
}

}  // namespace

ThreadPlan listing_threads() {
  if (const char* chosen = std::getenv("FILECSV_THREADS"); chosen != nullptr && *chosen != '\0') {
    char* end = nullptr;
    const long threads = std::strtol(chosen, &end, 10);
    if (*end == '\0' && threads >= 1 && threads <= MAX_THREADS)
      return {static_cast<int>(threads), static_cast<int>(threads)};
    say(std::string("FILECSV_THREADS: '") + chosen + "' is not a number from 1 to " +
        std::to_string(MAX_THREADS) + "; the default is used");
  }
  // Over cached files one for each processor keeps them all busy, each opening in a table of its
  // own; more only cost switches. Uncached files want tens of reads in flight: the pool grows.
  return {std::min(MAX_THREADS, available_processors()), MAX_THREADS};
}

void list_entries(SearchState& search, Found& found, Output& out, ThreadPlan plan,
                  MeasureCalls calls) {
  const auto window = std::make_unique<Window>();
  slot_to_fill(*window)->found = std::move(found);
  fill(*window);
  Progress progress = start_progress();
  RunnerHandle runner = start_runner(search, *window, out, progress, calls);
  // Its batches depend on whether it makes their requests together.
  Sizing sizing = start_sizing(plan, makes_requests_together(*runner));
  resize(*runner, sizing.pool.size, sizing.batch);
  // Most listings are short: the default pool starts its threads only where they pay. A pool of a
  // size given starts them at once.
  if (sizing.active) start_as_they_pay(*runner);
  bool more = true;  // the search may yield more entries
  auto reader_check = std::chrono::steady_clock::now() + READER_CHECK;
  while (out.error.empty()) {
    // The search runs on this thread only, into slots no other thread touches before they are
    // published.
    for (std::size_t n = 0; more && n < FIND_AHEAD; ++n) {
      Slot* slot = slot_to_fill(*window);
      if (slot == nullptr) break;
      more = with_memory(*runner, [&] { return find_next(search, slot->found); });
      if (more) fill(*window);
    }
    const bool finding = more && slot_to_fill(*window) != nullptr;
    // A fixed pool waits no longer, so that the reader is looked for all the same.
    const double wait =
        sizing.active ? sizing.period : std::chrono::duration<double>(READER_CHECK).count();
    hand_out(*runner);
    const Range ready = with_memory(*runner, [&] { return next_to_write(*runner, finding, wait); });
    if (reader_gone(*runner)) {
      fail_for_gone_reader(out);
      break;
    }
    if (ready.empty() && failed(*runner)) break;
    with_memory(*runner, [&] { write_ready(*window, search, out); });
    if (!more && all_written(*window)) break;
    if (const auto now = std::chrono::steady_clock::now(); now >= reader_check) {
      // What is held goes out at least this often, however slow the entries after it; with
      // nothing held, a reader that has gone is asked for all the same.
      if (out.used > 0)
        send_held(out);
      else if (standard_output_gone())
        fail_for_gone_reader(out);
      reader_check = now + READER_CHECK;
    }
    size_pool(sizing, *runner);
    if (progress.on) show_progress(progress, window->written, window->filled, reading_now(*runner));
  }
  end_progress(progress);
  finish(std::move(runner));
}

}  // namespace filecsv

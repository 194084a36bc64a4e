#include "runner/runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <new>

#include "runner/plan.h"
#include "runner/pool.h"
#include "runner/pool_rule.h"
#include "runner/sizing.h"
#include "runner/work.h"

namespace filecsv {

static_assert(MAX_THREADS == MOST_WORKERS, "the pool has a member for every thread allowed");

namespace {

// Entries found between looks at what was given back: finding is cheap, and the measuring threads
// should not wait for it when this thread is short of a processor.
constexpr std::size_t FIND_AHEAD = 256;

// Whether whoever reads the listing has gone is asked this often: the next whole block of records
// may be long in coming, held back by big files, and every read until then would be for nothing.
constexpr auto READER_CHECK = std::chrono::milliseconds(10);

// Records are held this long at most while the listing's thread waits for the next one.
constexpr double HOLD_BEFORE_WAITING = 0.001;

// What was given back taken, and jobs handed out, at once.
constexpr std::size_t AT_ONCE = 32;

// Runs STEP, which asks for memory on the listing's thread; memory refused sends half the
// measuring threads away, their stacks and read blocks with them, and STEP is tried again.
template <typename Step>
auto with_memory(Pool& pool, Step step) {
  for (;;) {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      if (!give_back_threads(pool)) throw;
    }
  }
}

// The pool and what its jobs are run with; its threads stopped when it goes, before the plan.
struct Running {
  Running(const SearchState& search, Plan& planned, MeasureCalls calls)
      : plan(planned), pool(worker, &work), work{search, planned.slots.data(), pool, calls} {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    stop_pool(pool);
    end_loans(plan);
  }
  Plan& plan;
  Pool pool;
  Work work;
  Done dones[AT_ONCE];
  Job jobs[AT_ONCE];
};

// How the listing's thread measured alone, which tells when threads would pay.
struct Pace {
  bool as_they_pay = false;  // the default pool: threads start only where they pay
  double alone_seconds = 0;
  std::size_t alone_measured = 0;
  std::chrono::steady_clock::time_point last_start;
};

// How many threads to start for the work waiting: the default pool as they pay
// (threads_that_pay), a pool of a size given one for each entry; and for a big file's parts, which
// only cutting them shows.
std::size_t threads_to_start(const Plan& plan, const PoolSeen& seen_now, const Pace& pace) {
  // A new thread's first memory may take a descriptor (the C library reads the processor count for
  // its arena): none starts while an entry short of descriptors waits to be tried again.
  if (plan.retrying || plan.retries.count > 0) return 0;
  const std::size_t now_running = seen_now.running;
  // A size of one is the listing's thread's alone.
  const std::size_t allowed = plan.pool_size > 1 ? plan.pool_size : 0;
  const auto now = std::chrono::steady_clock::now();
  std::size_t wanted = now_running;
  if (pace.as_they_pay) {
    const std::size_t waiting = plan.filled - plan.handed + plan.again.count + seen_now.waiting;
    const PaySeen seen{pace.alone_seconds, pace.alone_measured, waiting, now_running,
                       std::chrono::duration<double>(now - pace.last_start).count(), allowed};
    wanted = threads_that_pay(seen);
  } else if (plan.filled > 1) {
    // No thread for a listing of one entry; then one for each entry, up to the size.
    wanted = std::min(plan.filled, allowed);
  }
  std::size_t parts = 0;
  for (std::size_t k = 0; k < plan.in_parts.count; ++k) {
    const Parts& slot = *plan.slots[plan.in_parts.items[(plan.in_parts.head + k) % WINDOW_SLOTS] %
                                    WINDOW_SLOTS].parts;
    parts += slot.counts.size() - slot.handed;
  }
  wanted = std::max(wanted, std::min(parts, allowed));
  return wanted > now_running ? wanted - now_running : 0;
}

// Writes the records of the entries measured in order, each one again where memory was refused.
bool write_records(Plan& plan, Pool& pool, const SearchState& search, Output& out) {
  const Range range = to_write(plan);
  for (std::size_t n = range.first; n < range.end && out.error.empty(); ++n) {
    const Slot& slot = slot_of(plan, n);
    with_memory(pool, [&] { write_entry(out, search, slot.found, slot.measures); });
  }
  return !range.empty();
}

// Runs the next job on the listing's thread, with the tools of a member that has no thread, as a
// thread would; false when there is none.
bool run_here(Running& runner, Output& out, Pace& pace) {
  Tools* tools = with_memory(runner.pool, [&] { return free_tools(runner.pool); });
  if (tools == nullptr) return false;
  if (!tools->block) with_memory(runner.pool, [&] { tools->block = new_read_block(); });
  const Job job = take(runner.pool, *tools, false);
  if (job.kind == JobKind::none) return false;
  // A part is a long read, and nobody writes meanwhile: what is held goes out first, and whoever
  // reads the listing is looked for after it.
  if (job.kind == JobKind::part) send_held(out);
  const auto started = std::chrono::steady_clock::now();
  give_back(runner.pool, run_job(runner.work, job, *tools));
  if (job.kind == JobKind::part && standard_output_gone()) fail_for_gone_reader(out);
  if (job.kind != JobKind::entries) return true;
  pace.alone_seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  pace.alone_measured += job.entries.end - job.entries.first;
  return true;
}

// Takes what was given back into the plan, waiting up to WAIT seconds where nothing was; what is
// held is sent before a wait longer than a moment, so that no record waits for those after it.
void take_back(Running& runner, Output& out, double wait, PoolSeen& seen) {
  Done* dones = runner.dones;
  Plan& plan = runner.plan;
  // The next entry to write, or anything while an entry waits for a retry.
  const std::size_t awaited =
      plan.retrying || plan.retries.count > 0 ? ANY_DONE : plan.written;
  const double hold = std::min(wait, HOLD_BEFORE_WAITING);
  std::size_t count = collect(runner.pool, dones, AT_ONCE, hold, seen, awaited);
  if (count == 0 && wait > hold) {
    send_held(out);
    count = collect(runner.pool, dones, AT_ONCE, wait - hold, seen, awaited);
  }
  // All that waits is taken: the pool's rule counts the entries measured by it.
  for (; count > 0; count = count == AT_ONCE ? collect(runner.pool, dones, AT_ONCE, 0, seen) : 0) {
    for (std::size_t n = 0; n < count; ++n) {
      // A big file found alone: threads first, one for each part cut for them.
      if (const Done& done = dones[n]; done.kind == DoneKind::big && plan.alone &&
                                       done.size >= SPLIT_SIZE && plan.pool_size > 1) {
        const std::uint64_t bytes = part_bytes(done.size, plan.pool_size, false);
        if (start_threads(runner.pool, static_cast<std::size_t>((done.size + bytes - 1) / bytes)) > 0)
          plan.alone = false;
      }
      with_memory(runner.pool, [&] { apply(plan, dones[n]); });
    }
  }
}

}  // namespace

void list_entries(SearchState& search, Found& found, Output& out, ThreadPlan threads,
                  MeasureCalls calls) {
  const std::unique_ptr<Plan> plan(new Plan);  // its queues touched only as they fill
  slot_to_fill(*plan)->found = std::move(found);
  fill(*plan);
  Progress progress = start_progress();
  const auto runner = std::make_unique<Running>(search, *plan, calls);
  Pool& pool = runner->pool;
  Work& work = runner->work;
  // Decided once: the system takes requests together and the directory's regular files open
  // plainly. A test's calls go through the batches as the listing's own do: its count reads their
  // big files, and where its open is not the listing's own, each entry of a batch is opened on its
  // own.
  if (regular_files_open_plainly(search)) {
    TogetherHandle queue = start_together(MOST_TOGETHER, calls.ring);
    work.together = queue != nullptr;
    if (Tools* tools = with_memory(pool, [&] { return free_tools(pool); }))
      tools->queue = std::move(queue);
  }
  work.own_tables =
      threads.most > 1 && calls.own_tables && tables_of_their_own() && ready_to_lend();
  Sizing sizing = start_sizing(threads, work.together);
  resize(pool, sizing.pool.size);
  plan->pool_size = sizing.pool.size;
  // Most listings are short: the default pool starts its threads only where they pay. A pool of a
  // size given starts them at once.
  Pace pace;
  pace.as_they_pay = sizing.active;
  bool more = true;  // the search may yield more entries
  double wait = 0;
  auto reader_check = std::chrono::steady_clock::now() + READER_CHECK;
  while (out.error.empty()) {
    PoolSeen seen;
    take_back(*runner, out, wait, seen);
    if (plan->failure) break;
    // The search runs on this thread only, into slots no other thread touches before they are
    // handed out.
    for (std::size_t n = 0; more && n < FIND_AHEAD; ++n) {
      Slot* slot = slot_to_fill(*plan);
      if (slot == nullptr) break;
      more = with_memory(pool, [&] { return find_next(search, slot->found); });
      if (more) fill(*plan);
    }
    const bool finding = more && slot_to_fill(*plan) != nullptr;
    if (seen.unjoined > 0) join_left(pool);
    // The jobs go out before the threads start: each takes one as soon as it runs. With no thread
    // running, this thread takes one job at a time, one entry where each is measured on its own,
    // so that it is back to write every record as it comes.
    const std::size_t starting = threads_to_start(*plan, seen, pace);
    plan->alone = seen.running + starting == 0;
    plan->batch = plan->alone && !work.together ? 1 : sizing.batch;
    // Every job there is room for goes out now: a pool over a network may want hundreds.
    for (std::size_t room = !plan->alone ? JOB_ROOM - seen.waiting : seen.waiting == 0 ? 1 : 0;
         room > 0;) {
      const std::size_t count = hand_out(*plan, runner->jobs, std::min(AT_ONCE, room));
      if (count == 0) break;
      post(pool, runner->jobs, count);
      room -= count;
    }
    if (starting > 0 && start_threads(pool, starting) > 0) {
      pace.last_start = std::chrono::steady_clock::now();
      seen = look(pool);
    }
    const bool wrote = write_records(*plan, pool, search, out);
    if (!more && all_written(*plan)) break;
    if (const auto now = std::chrono::steady_clock::now(); now >= reader_check) {
      // What is held goes out at least this often, however slow the entries after it; with
      // nothing held, a reader that has gone is asked for all the same.
      if (out.used > 0)
        send_held(out);
      else if (standard_output_gone())
        fail_for_gone_reader(out);
      reader_check = now + READER_CHECK;
    }
    size_pool(sizing, pool, *plan);
    if (progress.on) show_progress(progress, plan->written, plan->filled, reading_now(*plan));
    wait = 0;
    if (wrote || finding) continue;
    // Nothing to write and nothing to find: where no thread runs, this one runs the next job;
    // else it waits for what is given back, no longer than a period.
    if ((seen.running == 0 || seen.shared > 0) && run_here(*runner, out, pace)) continue;
    wait = sizing.active ? sizing.period : std::chrono::duration<double>(READER_CHECK).count();
    // Threads that start as they pay double every DOUBLING_PERIOD while entries wait.
    if (pace.as_they_pay && seen.running > 0 && seen.running < plan->pool_size && seen.waiting > 0)
      wait = std::min(wait, DOUBLING_PERIOD);
  }
  end_progress(progress);
  const std::exception_ptr failure = plan->failure;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace filecsv

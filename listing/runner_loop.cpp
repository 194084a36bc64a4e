// The runner's one loop: every worker, and the listing's own thread where it is alone, takes the
// next job under the lock, a part of a big file first, else a run of entries, and runs it without;
// and the marking of entries ready.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>

#include "listing/pool_rule.h"
#include "listing/runner_state.h"

namespace filecsv {

namespace {

// How long entries measured one by one wait at most to be marked ready, as long as the listing's
// thread waits at most before it looks for its reader.
constexpr auto MARK_EVERY = std::chrono::milliseconds(10);

// Opens SLOT's entry again once no other job may hold a file, after it found no descriptor left:
// only a file that a lone thread cannot open either is said to fail.
Opened open_alone(Runner& runner, Slot& slot, File& file, FileInfo& info) {
  {
    std::unique_lock locked(runner.lock);
    step_aside(runner.gate);
    runner.gate_moved.notify_all();
    runner.gate_moved.wait(locked, [&] { return runner.closing || may_retry(runner.gate); });
    begin_retry(runner.gate);
  }
  const Opened opened = runner.calls.open(runner.search, slot.found, file, info, slot.measures);
  const std::lock_guard locked(runner.lock);
  end_retry(runner.gate);
  // Others that stepped aside, and threads that waited for the retry to take entries again.
  runner.gate_moved.notify_all();
  runner.work.notify_all();
  runner.writer.notify_all();
  return opened;
}

// Measures the entries of RANGE one after another, each of which may wait on a network: those
// measured are marked ready every so often, so that no record waits for the whole batch. UNMARKED
// holds those measured and not yet marked, as measure_entry says.
void measure_alone(Runner& runner, Range range, const Tools& tools, Range& unmarked) {
  auto marked = std::chrono::steady_clock::now();
  for (std::size_t n = range.first; n < range.end && !runner.closing; ++n) {
    unmarked.end = n;
    if (const auto now = std::chrono::steady_clock::now();
        !unmarked.empty() && now - marked >= MARK_EVERY) {
      mark_ready(runner, unmarked);
      unmarked.first = n;
      marked = now;
    }
    measure_entry(runner, slot_of(runner.window, n), tools, &unmarked);
  }
}

// A worker's read block; null when the system gives no memory for it. A thread's first memory may
// take a descriptor (the C library reads the processor count to give it an arena): in the shared
// table it passes the gate as a job that may hold a file does.
std::unique_ptr<ReadBlock> first_block(Runner& runner, bool own_table) {
  if (!own_table) {
    std::unique_lock locked(runner.lock);
    runner.work.wait(locked, [&] { return may_pass(runner.gate) || runner.closing; });
    pass(runner.gate);
  }
  std::unique_ptr<ReadBlock> block;
  try {
    block = new_read_block();
  } catch (const std::bad_alloc&) {
  }
  if (!own_table) pass_out(runner.gate);
  if (has_waiters(runner.gate)) {
    const std::lock_guard locked(runner.lock);
    runner.gate_moved.notify_all();
  }
  return block;
}

}  // namespace

void worker(void* owner, std::size_t me) {
  Runner& runner = *static_cast<Runner*>(owner);
  // A table of its own first, before it opens anything: its opens then wait on no other thread's.
  const bool own_table = runner.own_tables && own_descriptor_table(runner.search);
  // Its tools live here, and go back to the system when it leaves.
  TogetherHandle queue;
  const std::unique_ptr<ReadBlock> block = first_block(runner, own_table);
  std::unique_lock locked(runner.lock);
  // Memory the system will not give leaves the work to the threads there are.
  if (!block) runner.threads.refuse_starts();
  if (block) {
    const Tools tools{*block, queue, own_table, descriptor_holder(), true};
    // The one loop: jobs until the runner closes or the budget is made smaller, a big file's parts
    // even above it, since they hold back the entry the file belongs to.
    while (!runner.closing && !(runner.threads.over_budget() && runner.jobs.big_files.empty())) {
      const Job job = take_job(runner, tools);
      if (job.none()) {
        ++runner.idle;
        runner.work.wait(locked);
        --runner.idle;
        continue;
      }
      const std::size_t budget = runner.budget_changes.load();
      locked.unlock();
      run_job(runner, job, tools, budget);
      locked.lock();
    }
  }
  runner.threads.leave(me);
  runner.left.notify_all();
  // The last worker gone, the listing's thread measures what is left itself.
  if (runner.threads.running() == 0) runner.writer.notify_all();
  // The wake that found this thread leaving is another's to have.
  if (has_job(runner)) runner.work.notify_one();
}

bool has_job(const Runner& runner) {
  return !runner.jobs.big_files.empty() || (may_pass(runner.gate) && untaken(runner.window) > 0);
}

Job take_job(Runner& runner, const Tools& tools) {
  // A part first: each holds back the entry its file belongs to. Entries only while the gate lets
  // jobs pass.
  if (!runner.jobs.big_files.empty()) return next_part(runner.jobs);
  if (!may_pass(runner.gate)) return {};
  const Job job{nullptr, 0, take(runner.window, runner.batch_size.load())};
  if (job.entries.empty()) return job;
  // Under the lock, so that no job passes once one has stepped aside.
  if (!tools.own_table) pass(runner.gate);
  // The listing's thread wakes one worker for what it publishes; each passes the rest on, so that
  // many entries published at once find as many threads.
  if (runner.idle > 0 && has_job(runner)) runner.work.notify_one();
  return job;
}

void run_job(Runner& runner, const Job& job, const Tools& tools, std::size_t budget) {
  if (job.file != nullptr) return count_part(runner, job, tools);
  std::exception_ptr failure;
  try {
    // Each batch measured together where they go together and it has several entries, and marked
    // ready; those before a big file are marked before it is read, so that no record waits behind
    // it. A worker then takes the next batch itself, without the lock, unless the listing stops,
    // a big file's parts wait, the budget changed or the gate shut.
    for (Range range = job.entries; !range.empty() && !runner.closing;
         range = take(runner.window, runner.batch_size.load())) {
      Range unmarked{range.first, range.first};
      const std::size_t size = range.end - range.first;
      const bool together = runner.batches_together && size > 1 && size <= MOST_TOGETHER;
      if (together && !tools.queue) tools.queue = start_together(MOST_TOGETHER, runner.calls.ring);
      if (together && tools.queue)
        measure_together(runner, range, tools, *tools.queue, unmarked);
      else
        measure_alone(runner, range, tools, unmarked);
      mark_ready(runner, {unmarked.first, range.end});
      if (!tools.worker || runner.jobs.waiting.load() > 0 ||
          runner.budget_changes.load() != budget || !may_pass(runner.gate))
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A job in the shared table passed the gate when it was taken, and passes out here.
  if (!tools.own_table) pass_out(runner.gate);
  if (!failure && !has_waiters(runner.gate)) return;
  const std::lock_guard locked(runner.lock);
  if (has_waiters(runner.gate)) runner.gate_moved.notify_all();
  if (failure) fail(runner, failure);
}

void mark_ready(Runner& runner, Range range) {
  if (runner.closing || range.empty()) return;
  // From each flag on, the entry's measures are the listing's thread's to read.
  for (std::size_t n = range.first; n < range.end; ++n) slot_of(runner.window, n).ready = true;
  runner.measured += range.end - range.first;
  // Waking the listing's thread for anything but the entry it waits for would only cost a switch.
  // It sets `awaited` and looks at the entry under the lock before it waits, and these flags are
  // set before `awaited` is read: it sees the entry ready, or is woken.
  if (const std::size_t awaited = runner.awaited.load();
      awaited >= range.first && awaited < range.end) {
    const std::lock_guard hold(runner.lock);
    runner.writer.notify_one();
  }
}

void fail(Runner& runner, std::exception_ptr failure) {
  if (!runner.failure) runner.failure = failure;
  stop_jobs(runner);
}

void stop_jobs(Runner& runner) {
  runner.closing = true;
  runner.threads.refuse_starts();
  runner.work.notify_all();
  runner.writer.notify_all();
  runner.left.notify_all();
  runner.counted.notify_all();
  runner.gate_moved.notify_all();
}

void measure_entry(Runner& runner, Slot& slot, const Tools& tools, Range* unmarked) {
  File file;  // closed before the job passes out of the gate
  FileInfo info;
  EntryMeasures& measures = slot.measures;
  Opened opened = runner.calls.open(runner.search, slot.found, file, info, measures);
  // In a table of its own, nothing another thread closes can free a descriptor.
  if (opened == Opened::error && out_of_descriptors(measures.open_error) && !tools.own_table)
    opened = open_alone(runner, slot, file, info);
  if (opened != Opened::file) return;
  measures.text = measure_file_text(runner, file, info.size, tools, unmarked);
}

TextMeasures measure_file_text(Runner& runner, const File& file, std::uint64_t size,
                               const Tools& tools, Range* unmarked) {
  // The pool's rule tells a network from a local disk by entries that take a period each.
  if (size >= LONG_READ && !runner.long_reads.load(std::memory_order_relaxed))
    runner.long_reads = true;
  if (size >= SPLIT_SIZE) return read_in_parts(runner, file, size, tools, unmarked);
  const PartCount whole = runner.calls.count(file, 0, size, tools.block, &runner.closing);
  return join_parts(&whole, 1);
}

}  // namespace filecsv

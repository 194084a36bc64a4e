// The runner's one loop: every worker, and the listing's own thread where it is alone, takes the
// next job under the lock, a part of a big file first, else a run of entries, and runs it without.
#include <exception>
#include <mutex>
#include <new>

#include "listing/runner_state.h"

namespace filecsv {

namespace {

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
  // The listing's thread, measuring alone, takes one entry at a time where each is measured on
  // its own, so that it is back to write every record as it comes.
  const std::size_t most = tools.worker || runner.batches_together ? runner.batch_size.load() : 1;
  const Job job{nullptr, 0, take(runner.window, most)};
  if (job.entries.empty()) return job;
  // Under the lock, so that no job passes once one has stepped aside.
  if (!tools.own_table) pass(runner.gate);
  // The listing's thread wakes one worker for what it publishes; each passes the rest on, so that
  // many entries published at once find as many threads.
  if (runner.idle > 0 && has_job(runner)) runner.work.notify_one();
  return job;
}

void run_job(Runner& runner, const Job& job, const Tools& tools, std::size_t budget) {
  if (job.file != nullptr) return read_part(runner, job, tools);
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

}  // namespace filecsv

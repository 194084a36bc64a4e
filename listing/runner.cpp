#include "listing/runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "listing/pool_rule.h"
#include "listing/runner_state.h"

namespace filecsv {

namespace {

// Records are held this long at most while the listing's thread waits for the next one.
constexpr double HOLD_BEFORE_WAITING = 0.001;

// Whether the listing's thread, with nothing to write, runs a job itself: only where it is alone.
// Beside workers it only writes, so that it is there for each record as it comes and no entry it
// took waits behind another's big file.
bool listing_thread_measures(const Runner& runner) {
  return runner.threads.running() == 0 && has_job(runner);
}

// The listing's thread's tools, made the first time it measures; with the lock held.
Tools listing_tools(Runner& runner) {
  if (!runner.listing_block) runner.listing_block = new_read_block();
  return {*runner.listing_block, runner.listing_queue, false, runner.listing_holder};
}

}  // namespace

RunnerHandle start_runner(const SearchState& search, Window& window, Output& out,
                          Progress& progress, MeasureCalls calls) {
  RunnerHandle runner(new Runner(search, window, out, progress, calls));
  reserve_jobs(runner->jobs);
  // Decided once: the system takes requests together and the directory's regular files open
  // plainly. Where they do not go together, no thread makes a queue. A test's calls go through
  // the batches as the listing's own do: its count reads their big files, and where its open is
  // not the listing's own, every entry of a batch is opened alone through it.
  if (regular_files_open_plainly(search)) {
    runner->listing_queue = start_together(MOST_TOGETHER, calls.ring);
    runner->batches_together = runner->listing_queue != nullptr;
  }
  runner->own_tables = calls.own_tables && tables_of_their_own();
  runner->listing_holder = descriptor_holder();
  return runner;
}

void RunnerStopper::operator()(Runner* runner) const {
  {
    std::unique_lock locked(runner->lock);
    stop_jobs(*runner);
    runner->left.wait(locked, [&] { return runner->threads.running() == 0; });
  }
  runner->threads.join_left();
  delete runner;
}

void finish(RunnerHandle runner) {
  std::exception_ptr failure;
  {
    const std::lock_guard locked(runner->lock);
    failure = runner->failure;
  }
  runner.reset();
  if (failure) std::rethrow_exception(failure);
}

void start_as_they_pay(Runner& runner) { runner.as_they_pay = true; }

void hand_out(Runner& runner) {
  // Threads that left a smaller set give their stacks back now, not at the end.
  runner.threads.join_left();
  std::size_t wanted = 0;
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard locked(runner.lock);
    if (publish(runner.window) && runner.idle > 0) runner.work.notify_one();
    const std::size_t running = runner.threads.running();
    // A budget of one is the listing's thread's alone.
    const std::size_t capacity = runner.threads.capacity() > 1 ? runner.threads.capacity() : 0;
    if (runner.as_they_pay) {
      const PaySeen seen{runner.alone_seconds,
                         runner.alone_measured,
                         untaken(runner.window),
                         running,
                         std::chrono::duration<double>(now - runner.last_start).count(),
                         capacity};
      const std::size_t paying = threads_that_pay(seen);
      if (paying > running) wanted = paying - running;
    } else if (const std::size_t published = runner.window.published;
               published > 1 && published > running && capacity > running) {
      // No thread for a listing of one entry; then one for each entry, up to the budget.
      wanted = std::min(published, capacity) - running;
    }
  }
  if (wanted > 0 && start_threads(runner, wanted) > 0) runner.last_start = now;
}

Range next_to_write(Runner& runner, bool finding, double wait) {
  std::unique_lock locked(runner.lock);
  if (runner.failure) return {};
  Range ready = ready_to_write(runner.window);
  if (!ready.empty() || finding || all_written(runner.window)) return ready;
  // Nothing to write and nothing to find: alone, this thread runs the next job; else it waits.
  if (listing_thread_measures(runner)) {
    // The tools first: memory refused for them leaves every job untaken.
    const Tools tools = listing_tools(runner);
    if (const Job job = take_job(runner, tools); !job.none()) {
      locked.unlock();
      const auto started = std::chrono::steady_clock::now();
      run_job(runner, job, tools, 0);
      // What measuring alone took tells when threads would pay.
      runner.alone_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      runner.alone_measured += job.entries.end - job.entries.first;
      locked.lock();
    }
  } else {
    runner.awaited = runner.window.written;
    const auto woken = [&] {
      return slot_of(runner.window, runner.window.written).ready.load() || runner.failure ||
             listing_thread_measures(runner);
    };
    // What is held goes out before a wait longer than a moment, so that no record waits for those
    // after it; records that come faster than that keep their blocks whole.
    const double hold = wait > 0 ? std::min(wait, HOLD_BEFORE_WAITING) : HOLD_BEFORE_WAITING;
    if (!runner.writer.wait_for(locked, std::chrono::duration<double>(hold), woken)) {
      locked.unlock();
      send_held(runner.out);
      locked.lock();
      if (wait <= 0)
        runner.writer.wait(locked, woken);
      else if (wait > hold)
        runner.writer.wait_for(locked, std::chrono::duration<double>(wait - hold), woken);
    }
    runner.awaited = SIZE_MAX;
  }
  if (runner.failure) return {};
  return ready_to_write(runner.window);
}

bool makes_requests_together(Runner& runner) { return runner.batches_together; }

Reading reading_now(Runner& runner) {
  const std::lock_guard locked(runner.lock);
  const BigFile* big = runner.reading;
  if (big == nullptr) return {};
  return {big->name, big->size / big->parts * big->counted, big->size};
}

bool failed(Runner& runner) {
  const std::lock_guard locked(runner.lock);
  return runner.failure != nullptr;
}

bool reader_gone(Runner& runner) {
  const std::lock_guard locked(runner.lock);
  return runner.reader_gone;
}

RunnerLoad load(Runner& runner) {
  const std::lock_guard locked(runner.lock);
  return {runner.measured.load(), runner.idle == 0 && untaken(runner.window) > 0,
          runner.long_reads.load()};
}

void resize(Runner& runner, std::size_t capacity, std::size_t batch) {
  const std::lock_guard locked(runner.lock);
  runner.batch_size = std::clamp<std::size_t>(batch, 1, MOST_TOGETHER);
  if (capacity == runner.threads.capacity()) return;
  runner.threads.resize(capacity);
  ++runner.budget_changes;
  // Those above the size leave; new ones start as entries are published.
  if (runner.idle > 0) runner.work.notify_all();
}

bool give_back_threads(Runner& runner) {
  {
    std::unique_lock locked(runner.lock);
    runner.threads.refuse_starts();
    if (runner.threads.running() == 0) {
      // Threads that left hold their stacks until joined: those are what there is to give back.
      if (!runner.threads.has_left()) return false;
      locked.unlock();
      runner.threads.join_left();
      return true;
    }
    const std::size_t kept = runner.threads.running() / 2;
    runner.threads.resize(kept);
    ++runner.budget_changes;
    runner.work.notify_all();
    runner.left.wait(locked, [&] { return runner.threads.running() <= kept; });
  }
  runner.threads.join_left();
  return true;
}

}  // namespace filecsv

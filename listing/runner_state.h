// Inside the runner: its state, shared by its threads under one lock and, on the way of every
// entry, through atomics; and the jobs they run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "listing/descriptor_gate.h"
#include "listing/entry.h"
#include "listing/jobs.h"
#include "listing/output.h"
#include "listing/progress.h"
#include "listing/thread_set.h"
#include "listing/window.h"
#include "platform/together.h"

namespace filecsv {

// What a thread measures with: its read block, its queue of requests made together (made at its
// first batch made together), and whose descriptor table it opens files in.
struct Tools {
  ReadBlock& block;
  TogetherHandle& queue;
  bool own_table = false;     // a table of its own, which no other thread's files are in
  std::uintptr_t holder = 0;  // the thread whose table it is, for borrow_file
  bool worker = false;        // one of the runner's threads, not the listing's
};

void worker(void* runner, std::size_t me);

struct Runner {
  Runner(const SearchState& searched, Window& entries, Output& listing, Progress& shown,
         MeasureCalls measuring)
      : search(searched), window(entries), out(listing), progress(shown), calls(measuring) {}
  const SearchState& search;
  Window& window;
  Output& out;         // the listing's thread's alone: it writes what is ready before a big file
  Progress& progress;  // the listing's thread's alone, as OUT
  const BigFile* reading = nullptr;  // the first big file being read in parts, for the progress
  const MeasureCalls calls;

  std::mutex lock;  // over everything below but the atomics
  ThreadSet threads{worker, this, lock};
  Jobs jobs;
  DescriptorGate gate;
  // A job for an idle worker, the gate open again, a smaller budget, or the end.
  std::condition_variable work;
  // The entry the listing's thread awaits is ready, a job for it, or a failure.
  std::condition_variable writer;
  // A thread left.
  std::condition_variable left;
  // A part of a big file counted, or given back to its opener.
  std::condition_variable counted;
  // At the descriptor gate: a job passed out while one waits, stepped aside, or retried.
  std::condition_variable gate_moved;
  std::atomic<bool> closing{false};            // no job starts, and every read stops within a block
  std::exception_ptr failure;                  // what a job threw; the listing stops
  std::atomic<std::size_t> batch_size{1};      // entries a worker takes at a time
  std::atomic<std::size_t> budget_changes{0};  // each resize: a worker's lock-free taking ends
  std::size_t idle = 0;                        // workers waiting for a job
  std::atomic<std::size_t> measured{0};        // entries measured
  std::atomic<bool> long_reads{false};         // a file of LONG_READ or more was read
  std::atomic<std::size_t> awaited{SIZE_MAX};  // the entry the listing's thread waits for
  bool batches_together = false;               // decided once, at the start
  std::atomic<bool> own_tables{false};         // workers each take a descriptor table of their own
  bool reader_gone = false;  // the listing's thread saw its reader gone while it read
  const std::thread::id listing_thread = std::this_thread::get_id();  // the runner's maker
  // Threads start as they pay (start_as_they_pay), from what the listing's thread saw measuring
  // alone; the listing's thread's alone, as are the figures below.
  bool as_they_pay = false;
  double alone_seconds = 0;
  std::size_t alone_measured = 0;
  std::chrono::steady_clock::time_point last_start;
  // The shared table lends to the tables copied from it; under the lock.
  bool lending_ready = false;
  // The listing's thread's tools, made when it first measures.
  std::unique_ptr<ReadBlock> listing_block;
  TogetherHandle listing_queue;
  std::uintptr_t listing_holder = 0;
};

// Whether there is a job: a part, or entries while the gate lets jobs pass.
bool has_job(const Runner& runner);

// Takes the next job for TOOLS' thread, a part or up to the runner's batch of entries, and passes
// it through the gate where it must; with the lock held. None when there is nothing to do.
Job take_job(Runner& runner, const Tools& tools);

// Runs JOB, from take_job, with TOOLS, and marks its entries ready; without the lock. A worker goes
// on with batches it takes itself while the budget is still the one BUDGET counted
// (Runner::budget_changes).
void run_job(Runner& runner, const Job& job, const Tools& tools, std::size_t budget);

// Marks RANGE measured and wakes the listing's thread if it waits for one of them; without the
// lock, which it takes only for that wake.
void mark_ready(Runner& runner, Range range);

// Starts up to WANTED more threads, as the budget allows, the shared table readied first to lend to
// the tables they copy from it; without the lock. Returns how many started.
inline std::size_t start_threads(Runner& runner, std::size_t wanted) {
  {
    const std::lock_guard locked(runner.lock);
    if (runner.own_tables && !runner.lending_ready) {
      runner.lending_ready = ready_to_lend();
      if (!runner.lending_ready) runner.own_tables = false;
    }
  }
  return runner.threads.start(wanted);
}

// Stops every job: none starts, reads end within a block, and every thread that waits is woken;
// with the lock held.
inline void stop_jobs(Runner& runner) {
  runner.closing = true;
  runner.threads.refuse_starts();
  runner.work.notify_all();
  runner.writer.notify_all();
  runner.left.notify_all();
  runner.counted.notify_all();
  runner.gate_moved.notify_all();
}

// Where whoever reads the listing has gone, as the listing's thread alone looks between the blocks
// it reads, stops every job: the listing ends as a failed write ends it. With the lock held.
inline void stop_if_reader_gone(Runner& runner) {
  if (runner.closing || !standard_output_gone()) return;
  runner.reader_gone = true;
  stop_jobs(runner);
}

// Records FAILURE, the first one only, and stops every job; with the lock held.
inline void fail(Runner& runner, std::exception_ptr failure) {
  if (!runner.failure) runner.failure = failure;
  stop_jobs(runner);
}

// Measures the entries of RANGE one after another with TOOLS, each of which may wait on a network:
// those measured are marked ready every so often, so that no record waits for the whole batch.
// UNMARKED holds those measured and not yet marked, as measure_entry says. Without the lock.
void measure_alone(Runner& runner, Range range, const Tools& tools, Range& unmarked);

// Measures SLOT's entry with TOOLS; without the lock. UNMARKED, where given, holds entries measured
// before it and not yet marked: a big file marks them before it is read, and empties it.
void measure_entry(Runner& runner, Slot& slot, const Tools& tools, Range* unmarked = nullptr);

// Files of this size and more are read in parts, on as many threads as are free.
inline constexpr std::uint64_t SPLIT_SIZE = 16 << 20;

// The text of FILE, the entry NAME, open in TOOLS' table and showing SIZE bytes, read with TOOLS,
// in parts from SPLIT_SIZE on; a big file first marks UNMARKED, where given, as measure_entry says.
// Without the lock.
TextMeasures measure_file_text(Runner& runner, const char* name, const File& file,
                               std::uint64_t size, const Tools& tools, Range* unmarked = nullptr);

// The text of FILE, the entry NAME, of SIZE bytes, at least SPLIT_SIZE, open in TOOLS' table: its
// parts are posted as jobs, this thread takes them too, then waits for those others took. Without
// the lock.
TextMeasures read_in_parts(Runner& runner, const char* name, const File& file, std::uint64_t size,
                           const Tools& tools);

// Where the listing's thread reads a file of more than a block itself, sends the records ready
// before it, which nobody writes while it reads; a write that fails stops the listing.
void send_before_long_read(Runner& runner);

// The text of FILE, the entry NAME, of SIZE bytes, under SPLIT_SIZE, counted by the listing's
// thread alone a read block at a time, looking for its reader and showing how far it is between
// blocks. Without the lock.
TextMeasures count_watching_reader(Runner& runner, const char* name, const File& file,
                                   std::uint64_t size, const Tools& tools);

// Counts JOB's part of a big file with TOOLS, borrowing the file where its opener's table is not
// TOOLS'; without the lock. A part whose file cannot be borrowed goes back to the opener. What the
// count throws stops the listing.
void read_part(Runner& runner, const Job& job, const Tools& tools);

// Measures the entries of RANGE, at most MOST_TOGETHER, with requests made together through QUEUE:
// the plain opens at once, then the reads of the small files, then the big files, then the closes;
// the others one by one. UNMARKED holds entries measured before RANGE and not yet marked, as
// measure_entry says; the big files mark those of RANGE before them too.
void measure_together(Runner& runner, Range range, const Tools& tools, Together& queue,
                      Range& unmarked);

// Entries measured together at most, each reading into its own slice of the read block.
inline constexpr std::size_t MOST_TOGETHER = MOST_IN_RING;

}  // namespace filecsv

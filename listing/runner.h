// The runner: threads within one budget (thread_set.h) that measure the window's entries and the
// parts of big files, while the listing's own thread writes. With a budget of one, or where no
// thread can be started, the listing's thread measures every entry itself, through the same code.
//
// The life of an entry, through every function on its way:
//  1. found: the listing's thread (list_entries, driver.cpp) reads it from the search into the
//     window's next slot (slot_to_fill, fill: window.cpp);
//  2. handed out: hand_out (runner.cpp) publishes it (publish) and starts threads for it as the
//     budget allows, or for the default pool only as they pay (threads_that_pay, pool_rule.cpp);
//  3. taken: a worker (worker, runner_loop.cpp), or the listing's thread where it is alone, takes
//     the next job under the lock (take_job): a part of a big file if any waits, else a batch of
//     entries, claimed by an atomic count over the window (take), so that each is taken once; it
//     runs the job without the lock (run_job), and a worker done with a batch takes the next one
//     there (take) while no part waits and the budget stands;
//  4. measured: run_job has a batch's requests made together (measure_together, place_open:
//     runner_batch.cpp), or its entries measured one by one (measure_alone, measure_entry); a file
//     too big to be read with the others is read on its own (measure_file_text). It is opened in
//     the measuring thread's own descriptor table where the system gives workers one
//     (own_descriptor_table, as each starts: no open or close then waits on another thread's);
//  5. ready: marked so (mark_ready), by an atomic flag in its slot and without the lock, when its
//     batch is done, before a big file after it in the batch is read in parts, or, measured one by
//     one, every 10 ms; the lock is taken only to wake the listing's thread when it waits for it;
//  6. written: the listing's thread, in the search's order, asks for the next run ready
//     (next_to_write, runner.cpp; ready_to_write, window.cpp), writes it and gives the slots back
//     (write_ready, records.cpp; mark_written), and sends what it holds before it waits or reads
//     a big file itself (send_held, output.cpp).
// That is 15 functions in these five files, or 16 for a file read on its own or an entry measured
// one by one, besides one-line accessors (slot_of, untaken) and the gate's counts. A file of 16 MiB
// or more is read in parts (read_in_parts, runner_parts.cpp): its opener posts the parts as jobs,
// takes them too, then waits for those others took; a taker (read_part) in another table borrows
// the one open file its opener lent (lend_file, borrow_file), and a part it cannot borrow goes back
// to the opener.
// Each file calls only down: runner.cpp, runner_loop.cpp, runner_batch.cpp, runner_parts.cpp, and
// at the bottom the state they share (runner_state.h), the window, the jobs and the thread set.
// Work is taken in these places only: take_job, in every worker's loop until the budget is made
// smaller or the runner closes, and on the listing's thread when it is alone and has nothing to
// write; run_job, on a worker between batches; and the loop of a big file's opener over that
// file's own parts. Alone, the listing's thread also looks between a big file's parts for whoever
// reads the listing: gone, the listing ends as a failed write ends it. A job that may hold files
// in the process's shared table passes the descriptor gate (descriptor_gate.h); in a table of its
// own, a thread short of descriptors has only itself to wait for. One stop: `closing`, looked at
// before every job and batch and between read blocks. The lock is held where threads come and go,
// wait, or share a big file's parts, and no function hands it to another.
#pragma once

#include <cstddef>
#include <memory>

#include "listing/entry.h"
#include "listing/progress.h"
#include "listing/thread_set.h"
#include "listing/window.h"

namespace filecsv {

struct Runner;
struct RunnerStopper {
  void operator()(Runner* runner) const;
};
// A runner; its threads are stopped and waited for when it goes.
using RunnerHandle = std::unique_ptr<Runner, RunnerStopper>;

// A runner for the entries of SEARCH in WINDOW, whose records go to OUT and whose progress to
// PROGRESS, with the listing's thread alone measuring, an entry at a time, until it is resized.
RunnerHandle start_runner(const SearchState& search, Window& window, Output& out,
                          Progress& progress, MeasureCalls calls = {});

// The big file the runner reads in parts now, the first of them, and how far; none named when it
// reads none.
Reading reading_now(Runner& runner);

// From now on threads start only as they pay: none while the listing's thread, measuring alone,
// sees less work waiting than starting one costs, then more as entries go on waiting
// (threads_that_pay, pool_rule.h). Otherwise one starts for each entry, up to the budget.
void start_as_they_pay(Runner& runner);

// Hands the entries found so far to the measuring threads, starting threads for them as the budget
// allows, and joins those that left.
void hand_out(Runner& runner);

// The run of entries ready to be written, which the listing's thread then marks written (window.h).
// When none is and FINDING is false (nothing more can be found for now), it runs the next job
// itself (take_job, run_job) where it is alone, or waits for the next entry at most WAIT seconds
// (0: as long as it takes). Empty when the runner failed: `finish` throws what failed.
Range next_to_write(Runner& runner, bool finding, double wait);

// Whether the runner makes the requests of a batch together: a batch then waits about as long as
// one entry does, and batches pay from the start.
bool makes_requests_together(Runner& runner);

// Whether a job failed: the listing stops.
bool failed(Runner& runner);

// Whether the listing's thread, reading a big file itself, saw that whoever reads the listing has
// gone, and stopped every job: the listing is to end as a failed write ends it.
bool reader_gone(Runner& runner);

// What the runner saw since it started: entries measured, whether entries wait for a thread while
// every thread is busy, and whether a long file was read.
struct RunnerLoad {
  std::size_t measured = 0;
  bool entries_waiting = false;
  bool long_reads = false;  // a file of LONG_READ or more was read (pool_rule.h)
};
RunnerLoad load(Runner& runner);

// Lets CAPACITY threads measure at once from now on, taking BATCH entries at a time; threads above
// it leave after their job.
void resize(Runner& runner, std::size_t capacity, std::size_t batch);

// For memory the listing's thread was refused: half the threads leave, and their stacks and read
// blocks go back to the system, with those of threads that left and were not yet joined; no more
// are started. False when there was no thread to give back.
bool give_back_threads(Runner& runner);

// Stops the threads, waits for them, and throws what a job threw, if any did.
void finish(RunnerHandle runner);

}  // namespace filecsv

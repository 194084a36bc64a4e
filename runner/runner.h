// The runner: the search's entries found, measured by the pool's threads, and written in the
// search's order by the listing's thread, which alone owns the plan of what is to be done. The
// listing is the same whatever the number of threads, and whatever limits or load leave of them.
//
// The way of one entry, a small file in a batch made together, through all 15 functions it
// passes, in five files:
//  1. found: list_entries (driver.cpp) reads it from the search into the plan's next slot
//     (slot_to_fill, fill: plan.cpp);
//  2. handed out: hand_out (plan.cpp) puts it in a batch, a job, which post (pool.cpp) puts in the
//     channel of jobs;
//  3. taken: a thread's loop (worker, measure.cpp) takes the job (take, pool.cpp) and runs it
//     (run_job, measure.cpp); where no thread runs, list_entries takes it and runs it the same way;
//  4. measured: measure_together (measure.cpp) opens the batch's files together and places what
//     each open gave (place_open), reads them together and closes them; run_job returns the job's
//     last word, which the thread gives back as it takes its next job (take, push_done: pool.cpp);
//  5. written: list_entries takes what was given back (collect, pool.cpp) into the plan (apply,
//     plan.cpp), asks for the entries measured in order (to_write, plan.cpp) and writes each
//     (write_entry, entry.cpp).
// Entries measured one by one are measured by run_job (measure_entry, file_text) and given back
// every 10 ms (mark). A file of the split size or more is given back to be read in parts
// (give_for_parts, parts.cpp): the plan cuts them (part_bytes) and hands them out like any job,
// each counted by whichever thread takes it (read_part), borrowing the file where its opener's
// table is not its own; once all are counted the plan joins them, and the file is closed in its
// opener's table. An entry that finds no descriptor left in the shared table is given back, and
// retried once no job holds a file there.
// The pool (pool.h) is mechanism only: two channels, threads that own their tools, a size above
// which they leave, and a stop that every read looks at between blocks. Nothing calls back up:
// the driver calls the plan, the pool and the jobs' code; that code calls the pool to give back;
// the pool's threads run the body the driver gives it.
#pragma once

#include "listing/entry.h"
#include "listing/output.h"
#include "platform/platform.h"

namespace filecsv {

// How many threads measure entries: `start` at first, up to `most` while the processors are left
// idle (the files must come from a disk or across a network, and each waits for its requests).
// FILECSV_THREADS, a number from 1 to MAX_THREADS, fixes both; otherwise (anything else is said on
// standard error) one for each processor this process may run on, past four one fewer
// (first_threads), up to MAX_THREADS. With one, the
// listing's own thread measures every entry and no other is started.
inline constexpr int MAX_THREADS = 256;
struct ThreadPlan {
  int start = 1;
  int most = 1;
};
ThreadPlan listing_threads();

// Measures FOUND and the entries after it in SEARCH on threads as PLAN says and writes their records,
// and their messages, to OUT in the search's order; stops early once OUT has failed. Throws what a
// measuring thread threw (std::bad_alloc when memory ran out), once every thread has stopped.
// MEASURES are the listing's own but in tests.
void list_entries(SearchState& search, Found& found, Output& out, ThreadPlan plan,
                  MeasureCalls calls = {});

}  // namespace filecsv

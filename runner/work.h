// What a thread does with a job: the entries of a batch measured, with requests made together or
// one by one; a big file given back to be read in parts; a part counted; a file lent closed. Run
// by the pool's threads, and by the listing's thread itself where none runs, with the same tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "listing/entry.h"
#include "runner/plan.h"
#include "runner/pool.h"

namespace filecsv {

// What every job is run with.
struct Work {
  const SearchState& search;
  Slot* slots;  // the plan's: a job's entries are its taker's until it gives them back
  Pool& pool;
  const MeasureCalls calls;
  bool together = false;    // a batch makes its requests together
  bool own_tables = false;  // threads take tables of their own and borrow big files' descriptors
};

// The pool's body: a thread's table and tools made, then jobs until take gives none.
void worker(void* work, Tools& tools);

// Runs JOB with TOOLS, whose read block is made, giving back what it comes to but the last, which
// it returns for its caller to give back.
Done run_job(Work& work, const Job& job, Tools& tools);

// Gives entry N's FILE, of SIZE bytes, back to be read in parts; false where this thread's table
// keeps as many lent as it may, and the file is read whole.
bool give_for_parts(Work& work, std::size_t n, File& file, std::uint64_t size, Tools& tools);

// What JOB's part counts to with TOOLS, borrowing the file where its opener's table is not TOOLS';
// a part whose file cannot be borrowed goes back for the opener's table.
Done read_part(Work& work, const Job& job, Tools& tools);

// Ends the loan of ENTRY's file, lent from TOOLS' own table, and closes it.
void close_lent(Tools& tools, std::size_t entry);

// JOB given back untouched, for want of memory for a read block.
Done untouched(const Job& job);

// Entries measured together at most, each reading into its own slice of the read block.
inline constexpr std::size_t MOST_TOGETHER = MOST_IN_RING;

}  // namespace filecsv

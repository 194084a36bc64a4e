// What the plan hands to the pool's threads (a Job), and what they give back (a Done): plain
// values, copied through the pool's channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "measures/text_measures.h"
#include "platform/platform.h"

namespace filecsv {

// Entries found ahead of the one being written: memory stays bounded whatever the listing's size,
// and a slow entry holds back only this many after it.
inline constexpr std::size_t WINDOW_SLOTS = 1024;

// Files of this size and more are read in parts where threads run.
inline constexpr std::uint64_t SPLIT_SIZE = 16 << 20;

// A run of entries [first, end), numbered in the search's order.
struct Range {
  std::size_t first = 0;
  std::size_t end = 0;
  bool empty() const { return first == end; }
};

// Who may take a job: any thread, one whose descriptor table is the shared one, or the thread of
// that number (whose own table holds the job's file).
inline constexpr std::size_t ANY_TAKER = SIZE_MAX;
inline constexpr std::size_t SHARED_TABLE = SIZE_MAX - 1;

enum class JobKind : unsigned char {
  none,
  entries,  // measure ENTRIES
  retry,    // measure ENTRIES, found short of descriptors, while no other entry job runs
  part,     // count bytes BEGIN to END of ENTRY's file, part PART
  close,    // end the loan of ENTRY's file and close it, in the taker's own table
};

struct Job {
  JobKind kind = JobKind::none;
  std::size_t taker = ANY_TAKER;
  Range entries;
  std::uint64_t split = SPLIT_SIZE;  // entries: a file this big or more is given back for parts
  std::size_t entry = 0;
  std::size_t part = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  const File* file = nullptr;  // part: the file, in its opener's table
  Loan loan;                   // part: and lent, for takers of other tables
  bool own_table = false;      // part: that table is the opener's own
};

enum class DoneKind : unsigned char {
  measured,    // ENTRIES are measured, but for those given back for parts or a retry
  unmeasured,  // ENTRIES were not measured: the thread had no memory for its tools
  short_of,    // ENTRY found no descriptor left in the shared table: to be retried
  big,         // ENTRY is a file of SIZE bytes, open, to be read in parts
  part,        // part PART of ENTRY's file gave COUNT
  returned,    // part PART of ENTRY's file could not be read by its taker: the opener's to read
  failed,      // FAILURE was thrown: the listing stops
};

struct Done {
  DoneKind kind = DoneKind::measured;
  bool ends_job = false;   // measured, unmeasured: the last of an entry job's
  bool long_read = false;  // measured: a file of LONG_READ or more was read
  Range entries;
  std::size_t entry = 0;
  std::size_t part = 0;
  PartCount count;
  std::uint64_t size = 0;
  std::intptr_t handle = -1;  // big: opened in the shared table, and now the plan's
  const File* kept = nullptr; // big: or the file the opener keeps in its own table
  Loan loan;                  // big: lent to takers of other tables
  bool own_table = false;     // big: opened in a table of the opener's own, which keeps it
  std::size_t opener = 0;     // big: the number of the thread whose table it is
  std::exception_ptr failure;
};

}  // namespace filecsv

// The runner's jobs: a part of a big file, from the queue of big files waiting to be read in parts,
// or a run of the window's entries. The queue is plain state under the runner's lock, but for the
// count of big files waiting, which a worker reads without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "listing/window.h"
#include "measures/text_measures.h"
#include "platform/platform.h"

namespace filecsv {

// A big file is read in at most this many parts, each of at least half the split size.
inline constexpr std::size_t MOST_PARTS = 64;

// A big file read in parts by whichever threads are free, the one that opened it among them. It
// lives with that thread, which waits until every part taken is counted.
struct BigFile {
  const File* file = nullptr;
  const char* name = nullptr;        // its entry's, for the progress shown
  Loan loan;                         // FILE, lent to takers of other tables
  bool own_table = false;            // a table of the opener's own: takers borrow FILE
  std::size_t returned[MOST_PARTS];  // parts taken whose file could not be borrowed
  std::size_t returns = 0;
  std::uint64_t size = 0;
  std::size_t parts = 1;
  std::size_t next = 0;     // the first part nobody has taken
  std::size_t counted = 0;  // parts taken and counted
  PartCount counts[MOST_PARTS];

  // Parts begin on a read block's edge, so their reads are those of a single pass.
  std::uint64_t begin(std::size_t part) const {
    return size / parts * part / READ_BLOCK * READ_BLOCK;
  }
  std::uint64_t end(std::size_t part) const { return part + 1 == parts ? size : begin(part + 1); }
};

struct Jobs {
  std::vector<BigFile*> big_files;  // with parts nobody has taken, in the order they came
  // How many: read without the lock by a worker that goes on taking entries.
  std::atomic<std::size_t> waiting{0};
};

// Keeps COUNT, what part PART of FILE gave; true when every part taken is now counted.
inline bool count_in(BigFile& file, std::size_t part, const PartCount& count) {
  file.counts[part] = count;
  return ++file.counted == file.next;
}

// Whether every part of FILE taken is counted: none is read any more.
inline bool all_counted(const BigFile& file) { return file.counted == file.next; }

// One job: a part of FILE, or the ENTRIES of a run; neither when there is nothing to do.
struct Job {
  BigFile* file = nullptr;
  std::size_t part = 0;
  Range entries;
  bool none() const { return file == nullptr && entries.empty(); }
};

// Room for every big file that can be in parts at once, one for each thread: posting one then asks
// for no memory.
void reserve_jobs(Jobs& jobs);

// Puts FILE's parts, from its next one on, in the queue.
void post_parts(Jobs& jobs, BigFile& file);

// Takes FILE's parts out of the queue, taken or not.
void withdraw_parts(Jobs& jobs, BigFile& file);

// The next part, taken: of the first big file with one left, as they came; none when no part is
// left.
Job next_part(Jobs& jobs);

}  // namespace filecsv

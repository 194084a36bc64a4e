// Inside the runner: its state, shared by its threads under one lock, and its jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "listing/entry.h"
#include "listing/thread_set.h"
#include "listing/window.h"
#include "platform/together.h"

namespace filecsv {

// A big file is read in at most this many parts, each of at least half the split size.
inline constexpr std::size_t MOST_PARTS = 64;

// A big file read in parts by whichever threads are free. The thread that opened it reads the first
// part and every part nobody else has taken, then waits for every part it lent out.
struct Lent {
  const File* file = nullptr;
  std::uint64_t size = 0;
  std::size_t parts = 1;
  std::size_t next = 1;      // the first part nobody has taken
  std::size_t lent = 0;      // parts taken by other threads
  std::size_t returned = 0;  // parts lent out and done
  PartCount counts[MOST_PARTS];

  // Parts begin on a read block's edge, so their reads are those of a single pass.
  std::uint64_t begin(std::size_t part) const {
    return size / parts * part / READ_BLOCK * READ_BLOCK;
  }
  std::uint64_t end(std::size_t part) const { return part + 1 == parts ? size : begin(part + 1); }
};

// The board of big files whose parts wait for a thread.
struct Board {
  std::condition_variable part_back;  // a part lent out is back
  std::vector<Lent*> lending;         // big files with parts nobody has taken
};

// The wait for a descriptor: short of them, a job waits until no other job may hold a file, then
// tries once more alone, so that the listing is the one a single thread gives.
struct DescriptorWait {
  std::condition_variable freed;         // a job that may hold files ended, or one retried alone
  std::atomic<std::size_t> holding{0};   // jobs that may hold a file open
  std::atomic<std::size_t> short_of{0};  // jobs waiting to try alone
  bool retrying_alone = false;
};

struct Runner {
  Runner(const SearchState& searched, Window& entries, Measures jobs_do)
      : search(searched), window(entries), measures(jobs_do) {}
  const SearchState& search;
  Window& window;
  const Measures measures;

  std::mutex lock;  // over everything below but the atomics
  ThreadSet pool;
  Board board;
  DescriptorWait descriptors;
  std::condition_variable writer_wake;   // the entry the writer awaits is measured, or a failure
  std::atomic<bool> closing{false};      // the workers leave, and reads stop within a block
  std::exception_ptr failure;            // what a job threw; the listing stops
  std::size_t measured = 0;              // entries measured
  std::size_t awaited = SIZE_MAX;        // the entry the writer sleeps for
  std::unique_ptr<ReadBlock> own_block;  // for what the listing's thread measures itself
  TogetherHandle own_together;           // and its requests together
  bool together = false;  // batches make their requests together: decided once, at the start
  Range handed_back;      // taken by the listing's thread in a batch, left from its first big file
                          // on for the workers, who take these first
};

// A job that may hold a file open, for as long as it lives. It does not begin while a job short of
// descriptors waits to try alone.
struct Holding {
  Runner& runner;
  explicit Holding(Runner& held);
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  ~Holding();
};

// A worker's life, the body of the runner's thread set: a big file's parts first, then batches of
// entries, until the set is made smaller or closes.
void work(Worker& me);

// The entries a thread may take now: none while a job short of descriptors waits to try alone.
std::size_t takeable(const Runner& runner);

// Takes up to MOST entries: those handed back first, else the window's next; with the lock held.
Range take_entries(Runner& runner, std::size_t most);

// Measures the entries of RANGE, together where the system takes requests together and there are
// several, then marks them measured; with the lock held, let go meanwhile. Those before a big file
// are marked before it is read, so that no record waits behind it. With HAND_BACK_BIG_FILES (for
// the listing's thread, beside workers), a batch made together leaves its entries from its first
// big file on to the workers.
void measure_range(Runner& runner, std::unique_lock<std::mutex>& hold, Range range,
                   ReadBlock& block, TogetherHandle& together, bool hand_back_big_files = false);

// Marks RANGE measured and wakes the writer if it waits for one of them; with the lock held.
void mark_ready(Runner& runner, Range range);

// Records FAILURE, the first one only, and stops every thread; with the lock held.
void fail(Runner& runner, std::exception_ptr failure);

// Measures SLOT's entry with BLOCK; without the lock. UNMARKED, where given, holds entries measured
// before it and not yet marked: a big file marks them before it is read, and empties it.
void measure_entry(Runner& runner, Slot& slot, ReadBlock& block, Range* unmarked = nullptr);

// The text of FILE, open and showing SIZE bytes, read with BLOCK, in parts where it is big; a big
// file first marks UNMARKED, where given, as measure_entry says.
TextMeasures measure_text_of(Runner& runner, const File& file, std::uint64_t size,
                             ReadBlock& block, Range* unmarked = nullptr);

// Measures the entries of RANGE with requests made together through TOGETHER: the plain opens at
// once, then the reads of the small files, then the big files, then the closes; the others one by
// one. UNMARKED holds entries measured before RANGE and not yet marked, as measure_entry says; the
// big files mark those of RANGE before them too. With LEAVE_BIG_FILES they are not read; returns
// the place of the first of them left, else the end of RANGE.
std::size_t measure_together(Runner& runner, Range range, ReadBlock& block, Together& together,
                             Range& unmarked, bool leave_big_files);

// Entries measured together at most, each reading into its own slice of the read block.
inline constexpr std::size_t MOST_TOGETHER = MOST_IN_RING;

// Takes a part of the first big file that has one left, on the thread that borrows it, and counts
// it; with the lock held, let go meanwhile. Returns what the count threw, null when nothing did:
// the part is returned to its lender either way.
std::exception_ptr count_borrowed_part(Runner& runner, std::unique_lock<std::mutex>& hold,
                                       ReadBlock& block);

// The listing thread's read block, made the first time it measures; with the lock held.
ReadBlock* own_block(Runner& runner);

}  // namespace filecsv

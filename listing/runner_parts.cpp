// Big files, read in parts by whichever threads are free: the thread that opened one posts its
// parts and is one more taker of them, then waits for those others took. And a file the listing's
// thread reads alone, a block at a time, its records ready sent first.
#include <algorithm>
#include <exception>
#include <new>
#include <mutex>
#include <thread>

#include "listing/records.h"
#include "listing/runner_state.h"

namespace filecsv {

namespace {

// Parts cut for each thread that may measure.
constexpr std::size_t PARTS_PER_THREAD = 4;

}  // namespace

void send_before_long_read(Runner& runner) {
  try {
    write_ready(runner.window, runner.search, runner.out);
    send_held(runner.out);
  } catch (const std::bad_alloc&) {
    // They stay ready, for the writer to put once it has the memory.
  }
  if (runner.out.error.empty()) return;
  const std::lock_guard locked(runner.lock);
  stop_jobs(runner);
}

TextMeasures count_watching_reader(Runner& runner, const char* name, const File& file,
                                   std::uint64_t size, const Tools& tools) {
  // Nobody else looks for the reader, or shows how far the listing is, while this thread reads: a
  // reader gone ends the listing within a block, however slow the file.
  send_before_long_read(runner);
  PartCount counts[SPLIT_SIZE / READ_BLOCK];
  std::size_t parts = 0;
  for (std::uint64_t begin = 0; begin < size && !runner.closing; begin += READ_BLOCK) {
    counts[parts++] =
        runner.calls.count(file, begin, std::min<std::uint64_t>(size, begin + READ_BLOCK),
                           tools.block, &runner.closing);
    {
      const std::lock_guard locked(runner.lock);
      stop_if_reader_gone(runner);
    }
    show_progress(runner.progress, runner.window.written, runner.window.filled,
                  {name, std::min<std::uint64_t>(size, begin + READ_BLOCK), size});
  }
  return join_parts(counts, parts);
}

TextMeasures read_in_parts(Runner& runner, const char* name, const File& file, std::uint64_t size,
                           const Tools& tools) {
  BigFile big;
  big.file = &file;
  big.name = name;
  // Lent where a taker may be in another table; the loan ends once every part is counted.
  big.loan = runner.own_tables ? lend_file(file) : Loan{tools.holder, file.handle, 0};
  std::unique_lock locked(runner.lock);
  big.own_table = tools.own_table;
  big.size = size;
  // Parts of at least half the split size, a few for each thread that may measure, so that a
  // thread slowed by another's work leaves its last parts to those done first: the parts are cut
  // anywhere, and the join counts the lines that cross the cuts. The listing's thread, which looks
  // for its reader between parts, cuts as many as it may.
  const bool listing_thread = std::this_thread::get_id() == runner.listing_thread;
  big.parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      size / (SPLIT_SIZE / 2), 2,
      listing_thread ? MOST_PARTS
                     : std::min(PARTS_PER_THREAD * runner.threads.capacity(), MOST_PARTS)));
  post_parts(runner.jobs, big);
  if (runner.reading == nullptr) runner.reading = &big;
  runner.work.notify_all();
  // The listing's thread too, when it waits for an entry: the parts were cut for it as well.
  if (runner.awaited.load() != SIZE_MAX) runner.writer.notify_all();
  // Threads for the parts, as the budget allows: a listing of one big file has none yet, and only
  // the opener knows that its file has parts.
  if (runner.idle + 1 < big.parts) {
    const std::size_t wanted = big.parts - 1 - runner.idle;
    locked.unlock();
    start_threads(runner, wanted);
    locked.lock();
  }
  // Parts are taken in the order their files came, so that the earlier entries are written first.
  while (big.next < big.parts && !runner.closing) {
    const Job part = next_part(runner.jobs);
    locked.unlock();
    read_part(runner, part, tools);
    locked.lock();
    // No one else looks for the listing's reader, or shows how far it is, while this thread reads.
    if (listing_thread) {
      stop_if_reader_gone(runner);
      show_progress(runner.progress, runner.window.written, runner.window.filled,
                    {name, size / big.parts * big.counted, size});
    }
  }
  // Nothing here throws: the parts others took read this file and write into BIG until counted.
  withdraw_parts(runner.jobs, big);
  // Parts a taker could not borrow the file for are this thread's to count.
  for (;;) {
    runner.counted.wait(locked, [&] { return all_counted(big) || big.returns > 0; });
    if (big.returns == 0) break;
    const Job part{&big, big.returned[--big.returns], {}};
    locked.unlock();
    read_part(runner, part, tools);
    locked.lock();
  }
  if (runner.reading == &big) runner.reading = nullptr;
  locked.unlock();
  end_loan(big.loan);
  return join_parts(big.counts, big.parts);
}

void read_part(Runner& runner, const Job& job, const Tools& tools) {
  // What the opener set before it posted its parts, under the lock this part was taken with.
  BigFile& big = *job.file;
  // The opener waits for this part before it closes the file, so its descriptor is there to borrow.
  const bool borrow = (big.own_table || tools.own_table) && big.loan.holder != tools.holder;
  const Loan loan = big.loan;
  const File& theirs = *big.file;
  bool borrowed_none = false;
  PartCount count;
  std::exception_ptr failure;
  {
    File borrowed;  // closed before the lock is taken again
    if (borrow && !runner.calls.borrow(loan, borrowed)) {
      borrowed_none = true;
    } else {
      try {
        count = runner.calls.count(borrow ? borrowed : theirs, big.begin(job.part),
                                   big.end(job.part), tools.block, &runner.closing);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  const std::lock_guard locked(runner.lock);
  // BIG may be gone the moment the lock is let go.
  if (borrowed_none) {
    big.returned[big.returns++] = job.part;
    runner.counted.notify_all();
  } else if (count_in(big, job.part, count)) {
    runner.counted.notify_all();
  }
  if (failure) fail(runner, failure);
}

}  // namespace filecsv

// The runner's jobs: an entry, with the wait for a descriptor when none is left, and the parts of a
// big file lent to other threads.
#include <algorithm>

#include "listing/runner_state.h"

namespace filecsv {

namespace {

// Files of this size and more are read in parts, on as many threads as are free.
constexpr std::uint64_t SPLIT_SIZE = 16 << 20;

// The next part of BIG nobody has taken, taken; with the lock held.
std::size_t take_part(Runner& runner, Lent& big) {
  const std::size_t part = big.next++;
  if (big.next == big.parts)
    runner.board.lending.erase(
        std::find(runner.board.lending.begin(), runner.board.lending.end(), &big));
  return part;
}

// Opens SLOT's entry again once no other job may hold a file, after it found no descriptor left:
// only a file that a lone thread cannot open either is said to fail.
Opened open_alone(Runner& runner, Slot& slot, File& file, FileInfo& info) {
  {
    std::unique_lock hold(runner.lock);
    --runner.descriptors.holding;
    ++runner.descriptors.short_of;
    runner.descriptors.freed.notify_all();
    runner.descriptors.freed.wait(hold, [&] {
      return runner.closing ||
             (runner.descriptors.holding.load() == 0 && !runner.descriptors.retrying_alone);
    });
    runner.descriptors.retrying_alone = true;
    ++runner.descriptors.holding;
  }
  const Opened opened = runner.measures.open(runner.search, slot.found, file, info, slot.measures);
  const std::lock_guard hold(runner.lock);
  runner.descriptors.retrying_alone = false;
  --runner.descriptors.short_of;
  runner.descriptors.freed.notify_all();
  // Threads that waited for the retry may take entries again.
  runner.pool.jobs.notify_all();
  runner.writer_wake.notify_all();
  return opened;
}

// Waits, however the lender's own reading ends, for every part it lent out: they read its file and
// write into its record.
struct AwaitLent {
  Runner& runner;
  std::unique_lock<std::mutex>& hold;
  Lent& big;
  AwaitLent(Runner& lender, std::unique_lock<std::mutex>& held, Lent& file)
      : runner(lender), hold(held), big(file) {}
  AwaitLent(const AwaitLent&) = delete;
  AwaitLent& operator=(const AwaitLent&) = delete;
  ~AwaitLent() {
    if (!hold.owns_lock()) hold.lock();
    const auto listed = std::find(runner.board.lending.begin(), runner.board.lending.end(), &big);
    if (listed != runner.board.lending.end()) runner.board.lending.erase(listed);
    runner.board.part_back.wait(hold, [&] { return big.returned == big.lent; });
  }
};

TextMeasures whole_text(Runner& runner, const File& file, std::uint64_t size, ReadBlock& block) {
  const PartCount whole = runner.measures.count(file, 0, size, block, &runner.closing);
  return join_parts(&whole, 1);
}

TextMeasures read_in_parts(Runner& runner, const File& file, std::uint64_t size, ReadBlock& block,
                           Range* unmarked) {
  Lent big;
  big.file = &file;
  big.size = size;
  std::unique_lock hold(runner.lock);
  if (unmarked != nullptr) {
    mark_ready(runner, *unmarked);
    unmarked->first = unmarked->end;
  }
  // Parts of at least half the split size, one for each thread that may measure: the parts are
  // cut anywhere, and the join counts the lines that cross the cuts.
  big.parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      size / (SPLIT_SIZE / 2), 1, std::min(runner.pool.capacity, MOST_PARTS)));
  if (big.parts == 1) {
    hold.unlock();
    return whole_text(runner, file, size, block);
  }
  const AwaitLent await{runner, hold, big};
  runner.board.lending.push_back(&big);
  // Threads for the parts, as the budget allows: a listing of one big file has none yet, and only
  // the lender knows that its file has parts to share.
  if (runner.pool.idle + 1 < big.parts)
    start_workers(runner.pool, hold, big.parts - 1 - runner.pool.idle);
  runner.pool.jobs.notify_all();
  // The listing's thread too, when it sleeps awaiting an entry: it is one of the threads the parts
  // were cut for.
  if (runner.awaited != SIZE_MAX) runner.writer_wake.notify_all();
  hold.unlock();
  big.counts[0] = runner.measures.count(file, big.begin(0), big.end(0), block, &runner.closing);
  hold.lock();
  while (big.next < big.parts && !runner.closing) {
    const std::size_t part = take_part(runner, big);
    hold.unlock();
    big.counts[part] =
        runner.measures.count(file, big.begin(part), big.end(part), block, &runner.closing);
    hold.lock();
  }
  runner.board.part_back.wait(hold, [&] { return big.returned == big.lent; });
  hold.unlock();
  return join_parts(big.counts, big.parts);
}

}  // namespace

Holding::Holding(Runner& held) : runner(held) {
  ++runner.descriptors.holding;
  if (runner.descriptors.short_of.load() == 0) return;
  std::unique_lock hold(runner.lock);
  --runner.descriptors.holding;
  runner.descriptors.freed.notify_all();
  runner.descriptors.freed.wait(
      hold, [&] { return runner.descriptors.short_of.load() == 0 || runner.closing; });
  ++runner.descriptors.holding;
}

Holding::~Holding() {
  --runner.descriptors.holding;
  if (runner.descriptors.short_of.load() > 0) {
    const std::lock_guard hold(runner.lock);
    runner.descriptors.freed.notify_all();
  }
}

TextMeasures measure_text_of(Runner& runner, const File& file, std::uint64_t size,
                             ReadBlock& block, Range* unmarked) {
  return size >= SPLIT_SIZE ? read_in_parts(runner, file, size, block, unmarked)
                            : whole_text(runner, file, size, block);
}

void measure_entry(Runner& runner, Slot& slot, ReadBlock& block, Range* unmarked) {
  const Holding holding(runner);
  File file;  // closed before the job stops holding
  FileInfo info;
  EntryMeasures& measures = slot.measures;
  Opened opened = runner.measures.open(runner.search, slot.found, file, info, measures);
  if (opened == Opened::error && out_of_descriptors(measures.open_error))
    opened = open_alone(runner, slot, file, info);
  if (opened != Opened::file) return;
  measures.text = measure_text_of(runner, file, info.size, block, unmarked);
}

std::exception_ptr count_borrowed_part(Runner& runner, std::unique_lock<std::mutex>& hold,
                                       ReadBlock& block) {
  Lent& big = *runner.board.lending.front();
  const std::size_t part = take_part(runner, big);
  ++big.lent;
  hold.unlock();
  PartCount count;
  std::exception_ptr failure;
  try {
    count =
        runner.measures.count(*big.file, big.begin(part), big.end(part), block, &runner.closing);
  } catch (...) {
    failure = std::current_exception();
  }
  hold.lock();
  big.counts[part] = count;
  // BIG may be gone the moment the lock is let go.
  if (++big.returned == big.lent) runner.board.part_back.notify_all();
  return failure;
}

ReadBlock* own_block(Runner& runner) {
  if (!runner.own_block) runner.own_block = new_read_block();
  return runner.own_block.get();
}

}  // namespace filecsv

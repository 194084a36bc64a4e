#include "listing/workers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace filecsv {

namespace {

// Entries measured ahead of the one being written: memory stays bounded whatever the listing's size,
// and a slow entry holds back only this many after it.
constexpr std::size_t WINDOW = 1024;
// Entries a worker takes at a time, so that the lock is taken once for several.
constexpr std::size_t BATCH = 8;

struct Slot {
  Found found;
  Measured measured;
  bool ready = false;
};

// The entries between the one being written and the last one found, in a ring of WINDOW slots.
struct Queue {
  std::mutex lock;
  std::condition_variable work;  // entries to measure, or the end
  std::condition_variable done;  // an entry measured
  std::vector<Slot> slots = std::vector<Slot>(WINDOW);
  std::size_t found = 0;    // entries placed in the ring
  std::size_t taken = 0;    // entries taken by a worker
  std::size_t written = 0;  // entries written out
  bool closing = false;     // no more work: the workers leave
};

void work(const SearchState& search, Queue& queue, int threads) {
  const std::unique_ptr<ReadBlock> block = new_read_block();
  std::unique_lock hold(queue.lock);
  for (;;) {
    queue.work.wait(hold, [&] { return queue.closing || queue.taken < queue.found; });
    if (queue.closing) return;
    const std::size_t first = queue.taken;
    const std::size_t end = std::min(queue.found, first + BATCH);
    queue.taken = end;
    hold.unlock();
    // The slots taken are this worker's alone until they are marked ready.
    for (std::size_t i = first; i < end; ++i) {
      Slot& slot = queue.slots[i % WINDOW];
      measure_entry(search, slot.found, *block, threads, slot.measured);
    }
    hold.lock();
    for (std::size_t i = first; i < end; ++i) queue.slots[i % WINDOW].ready = true;
    queue.done.notify_one();
  }
}

}  // namespace

TextMeasures measure_in_parts(const File& file, std::uint64_t size, int parts, ReadBlock& block) {
  const auto count = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(size / (SPLIT_SIZE / 2), 1, static_cast<std::uint64_t>(parts)));
  // Each part begins where a line begins, so that no line, CR LF or piece is cut.
  std::vector<std::uint64_t> starts(count + 1, size);
  starts[0] = 0;
  for (std::size_t i = 1; i < count; ++i)
    starts[i] = part_start(file, std::max(starts[i - 1], size / count * i), size, block);
  std::vector<PartCount> counts(count);
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < count; ++i)
    helpers.emplace_back([&, i] {
      const std::unique_ptr<ReadBlock> own = new_read_block();
      counts[i] = count_part(file, starts[i], starts[i + 1], *own);
    });
  counts[0] = count_part(file, 0, starts[1], block);
  for (std::thread& helper : helpers) helper.join();
  return join_parts(counts, head_width(file, size));
}

int listing_threads() {
  if (const char* chosen = std::getenv("FILECSV_THREADS")) {
    char* end = nullptr;
    const long threads = std::strtol(chosen, &end, 10);
    if (*chosen != '\0' && *end == '\0' && threads >= 1 && threads <= MAX_THREADS)
      return static_cast<int>(threads);
  }
  // Four for each processor: files that must come from the disk want several reads in flight for
  // each (2.1 times faster than one each over 100,000 uncached files), at a cost of about a tenth
  // over cached ones.
  return std::min(32, 4 * available_processors());
}

void list_in_parallel(SearchState& search, Found& found, Output& out, int threads) {
  Queue queue;
  std::vector<std::thread> workers;
  bool more = true;  // the search may yield more entries
  queue.slots[0].found = std::move(found);
  queue.found = 1;
  std::unique_lock hold(queue.lock);
  while (out.error.empty()) {
    // Fill the ring while there is room; the search runs on this thread only.
    while (more && queue.found - queue.written < WINDOW) {
      Slot& slot = queue.slots[queue.found % WINDOW];
      hold.unlock();
      more = find_next(search, slot.found);
      hold.lock();
      if (!more) break;
      slot.ready = false;
      ++queue.found;
      // No thread for a listing of one entry; then one more for each entry up to THREADS.
      if (workers.size() < static_cast<std::size_t>(threads) && queue.found > workers.size() + 1)
        workers.emplace_back(work, std::cref(search), std::ref(queue), threads);
      queue.work.notify_one();
    }
    if (queue.written == queue.found) break;
    Slot& next = queue.slots[queue.written % WINDOW];
    if (workers.empty()) {
      // A single entry: no thread to start for it, and no one else to hold the lock against.
      hold.unlock();
      const std::unique_ptr<ReadBlock> block = new_read_block();
      measure_entry(search, next.found, *block, threads, next.measured);
      hold.lock();
      next.ready = true;
    }
    queue.done.wait(hold, [&] { return next.ready; });
    hold.unlock();
    if (!next.measured.message.empty()) say(next.measured.message);
    put_text(out, next.measured.record);
    hold.lock();
    next.ready = false;
    ++queue.written;
  }
  queue.closing = true;
  hold.unlock();
  queue.work.notify_all();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace filecsv

#include "listing/workers.h"

#include <algorithm>
#include <chrono>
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
// Entries a worker takes at a time, so that the lock is taken once for several; fewer when many
// threads share the window, where an entry slow to come from the disk would otherwise hold back
// the rest of its batch, and the writer with it.
constexpr std::size_t BATCH = 16;
std::size_t batch_for(std::size_t threads) {
  return std::clamp<std::size_t>(WINDOW / 8 / threads, 1, BATCH);
}
// Entries found between looks at what is ready to write: finding is cheap, and the workers should
// not wait for it when this thread is short of a processor.
constexpr std::size_t FILL = 256;

struct Slot {
  Found found;
  Measured measured;
  bool ready = false;
};

// The entries between the one being written and the last one found, in a ring of WINDOW slots. The
// writing thread finds entries into the slots past `found` and publishes them; a worker owns the
// slots it has taken until it marks them ready.
struct Queue {
  std::mutex lock;
  std::condition_variable work;  // entries to measure, or the end
  std::condition_variable done;  // the entry awaited by the writer measured
  std::vector<Slot> slots = std::vector<Slot>(WINDOW);
  std::size_t found = 0;        // entries published to the workers
  std::size_t taken = 0;        // entries taken by a worker
  std::size_t awaited = 0;      // the entry the writer waits for, while `waiting`
  bool waiting = false;         // the writer sleeps until `awaited` is ready
  std::size_t batch = BATCH;    // entries a worker takes at a time
  int idle = 0;                 // workers sleeping until there is work
  bool closing = false;         // no more work: the workers leave
};

// How busy the processors were kept, looked at every GROWTH_PERIOD.
constexpr std::chrono::milliseconds GROWTH_PERIOD{25};
struct Growth {
  int threads = 1;  // the pool's size
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  double used = process_processor_seconds();  // processor time by `since`
  int processors = available_processors();
};

// Whether the pool should grow: entries wait for a thread while every thread is busy, yet the
// processors were less than nine tenths used over the last period, so the threads wait on the disk.
// (Reads from the disk cost processor time too: over uncached files four threads kept two processors
// seven tenths busy, 32 threads all of it, in 0.6 times the time.)
bool should_grow(Growth& growth, const Queue& queue) {
  const auto now = std::chrono::steady_clock::now();
  if (now - growth.since < GROWTH_PERIOD) return false;
  const double used = process_processor_seconds();
  const double wall = std::chrono::duration<double>(now - growth.since).count();
  const bool idle_processors = used - growth.used < 0.9 * wall * growth.processors;
  growth.since = now;
  growth.used = used;
  return idle_processors && queue.idle == 0 && queue.taken < queue.found;
}

void work(const SearchState& search, Queue& queue, int threads) {
  const std::unique_ptr<ReadBlock> block = new_read_block();
  std::unique_lock hold(queue.lock);
  for (;;) {
    while (!queue.closing && queue.taken == queue.found) {
      ++queue.idle;
      queue.work.wait(hold);
      --queue.idle;
    }
    if (queue.closing) return;
    const std::size_t first = queue.taken;
    const std::size_t end = std::min(queue.found, first + queue.batch);
    queue.taken = end;
    hold.unlock();
    for (std::size_t i = first; i < end; ++i) {
      Slot& slot = queue.slots[i % WINDOW];
      measure_entry(search, slot.found, *block, threads, slot.measured);
    }
    hold.lock();
    for (std::size_t i = first; i < end; ++i) queue.slots[i % WINDOW].ready = true;
    // Waking the writer for anything but the entry it waits for would only cost it a switch.
    if (queue.waiting && queue.awaited >= first && queue.awaited < end) queue.done.notify_one();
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
  return join_parts(counts);
}

ThreadPlan listing_threads() {
  if (const char* chosen = std::getenv("FILECSV_THREADS")) {
    char* end = nullptr;
    const long threads = std::strtol(chosen, &end, 10);
    if (*chosen != '\0' && *end == '\0' && threads >= 1 && threads <= MAX_THREADS)
      return {static_cast<int>(threads), static_cast<int>(threads)};
  }
  // Over cached files two for each processor keep them all busy while others wait for a lock or a
  // write; more only cost switches. Uncached files want tens of reads in flight: the pool grows.
  return {std::min(MAX_THREADS, 2 * available_processors()), MAX_THREADS};
}

int list_in_parallel(SearchState& search, Found& found, Output& out, ThreadPlan plan) {
  Queue queue;
  std::vector<std::thread> workers;
  Growth growth{.threads = plan.start};
  queue.batch = batch_for(static_cast<std::size_t>(plan.start));
  queue.slots[0].found = std::move(found);
  std::size_t filled = 1;   // entries found, published or not
  std::size_t written = 0;  // entries written out
  bool more = true;         // the search may yield more entries
  while (out.error.empty()) {
    // The search runs on this thread only, into slots no worker may touch before they are published.
    const std::size_t limit = std::min(written + WINDOW, filled + FILL);
    while (more && filled < limit) {
      more = find_next(search, queue.slots[filled % WINDOW].found);
      if (more) ++filled;
    }
    std::size_t end = written;  // the entries ready to be written, from `written`
    {
      std::unique_lock hold(queue.lock);
      if (filled > queue.found) {
        queue.found = filled;
        if (queue.idle > 0) queue.work.notify_one();
      }
      if (growth.threads < plan.most && should_grow(growth, queue)) {
        growth.threads = std::min(plan.most, 2 * growth.threads);
        queue.batch = batch_for(static_cast<std::size_t>(growth.threads));
      }
      // No thread for a listing of one entry; then one more for each entry up to the pool's size.
      while (workers.size() < static_cast<std::size_t>(growth.threads) &&
             queue.found > workers.size() + 1)
        workers.emplace_back(work, std::cref(search), std::ref(queue), plan.start);
      Slot& next = queue.slots[written % WINDOW];
      if (!(more && filled < written + WINDOW) && !next.ready) {
        // Nothing to find for now, and nothing to write: wait for the next entry.
        if (written == filled) break;
        if (workers.empty()) {
          // A single entry: no thread to start for it, and no one else to hold the lock against.
          hold.unlock();
          const std::unique_ptr<ReadBlock> block = new_read_block();
          measure_entry(search, next.found, *block, plan.start, next.measured);
          hold.lock();
          next.ready = true;
        }
        queue.awaited = written;
        queue.waiting = true;
        // Not for ever: the pool's growth is looked at meanwhile.
        queue.done.wait_for(hold, GROWTH_PERIOD, [&] { return next.ready; });
        queue.waiting = false;
      }
      while (end < filled && queue.slots[end % WINDOW].ready) ++end;
    }
    // Entries seen ready are this thread's again: their workers are done with them.
    for (; written < end && out.error.empty(); ++written) {
      Slot& slot = queue.slots[written % WINDOW];
      if (!slot.measured.message.empty()) say(slot.measured.message);
      put_text(out, slot.measured.record);
      slot.ready = false;
    }
  }
  {
    const std::lock_guard hold(queue.lock);
    queue.closing = true;
  }
  queue.work.notify_all();
  for (std::thread& worker : workers) worker.join();
  return static_cast<int>(workers.size());
}

}  // namespace filecsv

#include "listing/driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "listing/entry.h"
#include "measures/file_status.h"
#include "measures/text_measures.h"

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
// How busy the processors were kept is looked at this often, or as often as the system's processor
// clock can tell (every 31 ms on Windows): soon enough that a listing over a network has its hundreds
// of threads within a few hundredths of a second.
constexpr double GROWTH_PERIOD = 0.010;
std::chrono::steady_clock::duration growth_period() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(GROWTH_PERIOD, 2 * processor_clock_step())));
}
// A big file is read in at most this many parts, each of at least half the split size.
constexpr std::size_t MAX_PARTS = 64;

struct Slot {
  Found found;
  EntryMeasures measures;
  bool ready = false;
};

// A big file read in parts by whichever threads are free. The thread that opened it reads the first
// part and every part nobody else has taken, then waits for the parts lent out.
struct BigFile {
  const File* file = nullptr;
  std::uint64_t size = 0;
  std::size_t parts = 1;
  std::size_t next = 1;      // the first part nobody has taken
  std::size_t lent = 0;      // parts taken by other threads
  std::size_t returned = 0;  // parts lent out and done
  PartCount counts[MAX_PARTS];

  std::uint64_t begin(std::size_t part) const { return size / parts * part; }
  std::uint64_t end(std::size_t part) const { return part + 1 == parts ? size : begin(part + 1); }
};

// What a worker shows the others of the descriptors it holds; each on a line of its own, since
// it changes with every entry.
struct alignas(64) Holding {
  std::atomic<bool> file_open{false};    // may hold an entry's file open
  std::atomic<std::uint64_t> closed{0};  // entries' files it has closed
};

struct Worker {
  std::unique_ptr<ReadBlock> block;
  std::unique_ptr<Holding> holding;
  std::thread thread;
};

// The entries between the one being written and the last one found, in a ring of WINDOW slots, and
// the threads that measure them. The writing thread finds entries into the slots past `found` and
// publishes them; a worker owns the slots it has taken until it marks them ready.
struct Pool {
  Pool(const SearchState& searched, ThreadPlan plan)
      : search(searched), target(plan.most > 1 ? static_cast<std::size_t>(plan.start) : 0) {
    workers.reserve(MAX_THREADS);
    big.reserve(MAX_THREADS);
  }
  const SearchState& search;
  std::mutex lock;
  std::condition_variable work;         // entries or parts to measure, or the end
  std::condition_variable done;         // the entry awaited by the writer measured
  std::condition_variable parts_done;   // a part lent out is done
  std::condition_variable file_closed;  // a worker closed a file, for one that found none left
  std::vector<Slot> slots = std::vector<Slot>(WINDOW);
  std::size_t found = 0;          // entries published to the workers
  std::size_t taken = 0;          // entries taken to be measured
  std::size_t measured = 0;       // entries measured
  std::size_t awaited = 0;        // the entry the writer waits for, while `waiting`
  bool waiting = false;           // the writer sleeps until `awaited` is ready
  std::size_t batch = 1;          // entries a worker takes at a time
  std::size_t target;             // workers the pool may run now; 0: the writer measures alone
  bool writer_measuring = false;  // the writing thread measures an entry, which takes one of them
  bool cannot_start = false;      // the system refused a thread, or the memory for one
  std::vector<Worker> workers;    // every worker started, those that left included
  std::size_t running = 0;        // workers not left: above `target`, one leaves at its next look
  std::vector<BigFile*> big;      // big files with parts nobody has taken
  int idle = 0;                   // workers sleeping until there is work
  std::atomic<int> short_of_files{0};  // workers waiting for a descriptor to come free
  bool closing = false;                // no more work: the workers leave
  bool failed = false;                 // a worker ran out of memory
};

void work(Pool& pool, Worker& me);

// Starts one more worker if the budget and the system allow; with the pool's lock held.
bool start_worker(Pool& pool) {
  const std::size_t budget = pool.target - (pool.writer_measuring && pool.target > 0 ? 1 : 0);
  if (pool.cannot_start || pool.closing || pool.running >= budget ||
      pool.workers.size() == pool.workers.capacity())
    return false;
  // A thread the system will not start, or memory it will not give, leaves the listing to the
  // threads there are: the listing is the same, only slower.
  try {
    Worker worker{new_read_block(), std::make_unique<Holding>(), {}};
    Worker& started = pool.workers.emplace_back(std::move(worker));
    try {
      started.thread = std::thread(work, std::ref(pool), std::ref(started));
    } catch (...) {
      pool.workers.pop_back();
      throw;
    }
    ++pool.running;
  } catch (const std::bad_alloc&) {
    pool.cannot_start = true;
  } catch (const std::system_error&) {
    pool.cannot_start = true;
  }
  return !pool.cannot_start;
}

// How many entries' files the workers have closed, and whether any but ME may hold one open; with
// the pool's lock held.
std::uint64_t files_closed(const Pool& pool, const Worker& me, bool& others_hold) {
  std::uint64_t closed = 0;
  others_hold = false;
  for (const Worker& worker : pool.workers) {
    closed += worker.holding->closed.load();
    if (&worker != &me && worker.holding->file_open.load()) others_hold = true;
  }
  return closed;
}

// Opens FOUND for worker ME. When the system has no descriptor left while other workers hold
// files, waits for one of them to close its file and tries again: the listing is then the one a
// single thread gives, and only a file that a lone thread cannot open either is said to fail.
Opened open_for(Pool& pool, Worker& me, const Found& found, File& file, FileInfo& info,
                std::uint32_t& error) {
  Opened opened = open_entry(pool.search, found, file, info, error);
  while (opened == Opened::error && out_of_descriptors(error)) {
    // Closes are counted before the next try, so that one made meanwhile is not missed.
    bool others_hold = false;
    std::uint64_t closed = 0;
    {
      const std::lock_guard hold(pool.lock);
      closed = files_closed(pool, me, others_hold);
    }
    opened = open_entry(pool.search, found, file, info, error);
    if (opened != Opened::error || !out_of_descriptors(error)) break;
    std::unique_lock hold(pool.lock);
    me.holding->file_open = false;
    ++pool.short_of_files;
    // Some file closed since the try: try again; none closed and none held open by another worker:
    // give up, as one thread would.
    bool came_free = false;
    pool.file_closed.wait(hold, [&] {
      came_free = files_closed(pool, me, others_hold) != closed;
      return came_free || !others_hold || pool.closing;
    });
    --pool.short_of_files;
    me.holding->file_open = true;
    if (!came_free) break;
  }
  return opened;
}

TextMeasures read_in_parts(Pool& pool, const File& file, std::uint64_t size, ReadBlock& block);

// Measures SLOT's entry, on worker ME, or on the writing thread when ME is null.
void measure(Pool& pool, Worker* me, Slot& slot, ReadBlock& block) {
  EntryMeasures& measures = slot.measures;
  measures = EntryMeasures{};
  // One open gives all of a record, so it describes one state of its file. An entry that is not a
  // regular file, or cannot be opened, shows size 0 and no time, never the last entry's.
  File file;
  FileInfo info;
  measures.opened = me != nullptr
                        ? open_for(pool, *me, slot.found, file, info, measures.open_error)
                        : open_entry(pool.search, slot.found, file, info, measures.open_error);
  if (measures.opened != Opened::file) return;
  measures.status = file_status(info);
  format_time_stamp(measures.status.last_write_time, measures.time_text);
  measures.text = info.size >= SPLIT_SIZE ? read_in_parts(pool, file, info.size, block)
                                          : measure_text(file, info.size, block);
}

// Takes a part of the first big file that has one left, and reads it; with the pool's lock held.
void read_lent_part(Pool& pool, std::unique_lock<std::mutex>& hold, ReadBlock& block) {
  BigFile& big = *pool.big.front();
  const std::size_t part = big.next++;
  ++big.lent;
  if (big.next == big.parts) pool.big.erase(pool.big.begin());
  hold.unlock();
  big.counts[part] = count_part(*big.file, big.begin(part), big.end(part), block);
  hold.lock();
  // BIG may be gone the moment the lock is let go.
  if (++big.returned == big.lent) pool.parts_done.notify_all();
}

TextMeasures read_in_parts(Pool& pool, const File& file, std::uint64_t size, ReadBlock& block) {
  // Parts of at least half the split size, one for each thread the pool may run: the parts are
  // cut anywhere, and the join counts the lines that cross the cuts.
  BigFile big;
  big.file = &file;
  big.size = size;
  std::unique_lock hold(pool.lock);
  big.parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      size / (SPLIT_SIZE / 2), 1, std::clamp<std::uint64_t>(pool.target, 1, MAX_PARTS)));
  if (big.parts == 1) {
    hold.unlock();
    return measure_text(file, size, block);
  }
  pool.big.push_back(&big);
  for (std::size_t helpers = static_cast<std::size_t>(pool.idle); helpers + 1 < big.parts;
       ++helpers)
    if (!start_worker(pool)) break;
  pool.work.notify_all();
  hold.unlock();
  big.counts[0] = count_part(file, big.begin(0), big.end(0), block);
  hold.lock();
  while (big.next < big.parts) {
    const std::size_t part = big.next++;
    if (big.next == big.parts) pool.big.erase(std::find(pool.big.begin(), pool.big.end(), &big));
    hold.unlock();
    big.counts[part] = count_part(file, big.begin(part), big.end(part), block);
    hold.lock();
  }
  pool.parts_done.wait(hold, [&] { return big.returned == big.lent || pool.failed; });
  hold.unlock();
  return join_parts(big.counts, big.parts);
}

void work(Pool& pool, Worker& me) {
  try {
    std::unique_lock hold(pool.lock);
    for (;;) {
      while (!pool.closing && pool.big.empty() && pool.taken == pool.found) {
        ++pool.idle;
        pool.work.wait(hold);
        --pool.idle;
      }
      // A pool that grew past what paid gives threads back.
      if (pool.running > pool.target && pool.big.empty()) {
        --pool.running;
        // The wake that found this thread leaving is another's to have.
        if (pool.taken < pool.found) pool.work.notify_one();
        return;
      }
      // Parts first: a big file's parts hold back the entry it belongs to.
      if (!pool.big.empty()) {
        read_lent_part(pool, hold, *me.block);
        continue;
      }
      if (pool.closing) return;
      const std::size_t first = pool.taken;
      const std::size_t end = std::min(pool.found, first + pool.batch);
      pool.taken = end;
      // The writer wakes one worker for what it publishes; each passes the rest on, so that many
      // entries published at once find as many threads.
      if (pool.taken < pool.found && pool.idle > 0) pool.work.notify_one();
      hold.unlock();
      for (std::size_t i = first; i < end; ++i) {
        me.holding->file_open = true;
        measure(pool, &me, pool.slots[i % WINDOW], *me.block);
        ++me.holding->closed;
        me.holding->file_open = false;
        if (pool.short_of_files.load() > 0) {
          const std::lock_guard tell(pool.lock);
          pool.file_closed.notify_all();
        }
      }
      hold.lock();
      for (std::size_t i = first; i < end; ++i) pool.slots[i % WINDOW].ready = true;
      pool.measured += end - first;
      // Waking the writer for anything but the entry it waits for would only cost it a switch.
      if (pool.waiting && pool.awaited >= first && pool.awaited < end) pool.done.notify_one();
    }
  } catch (...) {
    // Nothing a worker does asks for memory on most systems; where something does and fails, the
    // listing stops and says so.
    const std::lock_guard hold(pool.lock);
    pool.failed = true;
    pool.closing = true;
    pool.done.notify_all();
    pool.parts_done.notify_all();
    pool.file_closed.notify_all();
    pool.work.notify_all();
  }
}

// Stops the workers and waits for them, however the listing ends.
struct Stopper {
  Pool& pool;
  explicit Stopper(Pool& stopped) : pool(stopped) {}
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  ~Stopper() {
    {
      const std::lock_guard hold(pool.lock);
      pool.closing = true;
    }
    pool.work.notify_all();
    pool.file_closed.notify_all();
    // No worker is added once the pool is closing.
    for (Worker& worker : pool.workers) worker.thread.join();
  }
};

struct Growth {
  std::chrono::steady_clock::duration period = growth_period();
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  double used = process_processor_seconds();  // processor time by `since`
  int processors = available_processors();
  // Past SMALL_POOL threads, each doubling is judged by the entries measured a second over a window
  // that begins a period after it: when the window began, the entries measured by then, the rate of
  // the pool before the doubling, its size then, and whether the pool has settled.
  std::chrono::steady_clock::time_point window;
  std::size_t measured = 0;
  double rate_before = 0;
  std::size_t size_before = 0;
  bool settled = false;
};

// The pool's size after the period that just ended; KEPT_UP tells that the processors kept up, so
// that entries are known to come quickly. When entries wait for a thread while every thread is busy,
// yet the processors were less than nine tenths used over the last period, the threads wait on a
// disk or a network. Up to SMALL_POOL threads the pool then grows by as much as the processors could
// take (the threads wait the longer, the less they use), from two to sixteen times, so that a share
// across a network has its requests in flight within hundredths of a second. Past that it doubles,
// and only while a doubling brings a fifth more entries a second; one that does not is given back:
// a local disk serves only so many reads at once, and more threads than it serves only cost.
// (Reads from a disk cost processor time too: over uncached files four threads kept two processors
// seven tenths busy, 32 threads all of it, in 0.6 times the time.)
constexpr std::size_t SMALL_POOL = 64;
constexpr int JUDGED_OVER = 3;  // periods
std::size_t next_size(Growth& growth, const Pool& pool, std::size_t most, bool& kept_up) {
  kept_up = false;
  const auto now = std::chrono::steady_clock::now();
  if (now - growth.since < growth.period) return pool.target;
  const double used = process_processor_seconds() - growth.used;
  const double capacity =
      std::chrono::duration<double>(now - growth.since).count() * growth.processors;
  growth.since = now;
  growth.used += used;
  kept_up = used >= 0.9 * capacity;
  if (kept_up || growth.settled || pool.target >= most) return pool.target;
  const bool waiting = pool.idle == 0 && pool.taken < pool.found;
  if (pool.target < SMALL_POOL) {
    if (!waiting) return pool.target;
    const double room = used > 0 ? 0.9 * capacity / used : 16;
    const auto factor = static_cast<std::size_t>(std::clamp(room, 2.0, 16.0));
    return std::min({most, SMALL_POOL, factor * pool.target});
  }
  // A window opens a period after the pool took its size, and is judged JUDGED_OVER periods later.
  if (growth.window == std::chrono::steady_clock::time_point{}) {
    growth.window = now + growth.period;
    return pool.target;
  }
  if (now < growth.window) {
    growth.measured = pool.measured;
    return pool.target;
  }
  if (now - growth.window < JUDGED_OVER * growth.period) return pool.target;
  const double rate = static_cast<double>(pool.measured - growth.measured) /
                      std::chrono::duration<double>(now - growth.window).count();
  if (growth.rate_before > 0 && rate < 1.2 * growth.rate_before) {
    growth.settled = true;
    return growth.size_before;
  }
  growth.rate_before = rate;
  growth.size_before = pool.target;
  growth.window = now + growth.period;
  return waiting ? std::min(most, 2 * pool.target) : pool.target;
}

}  // namespace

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

Listed list_entries(SearchState& search, Found& found, Output& out, ThreadPlan plan) {
  const auto owner = std::make_unique<Pool>(search, plan);
  Pool& pool = *owner;
  const Stopper stopper{pool};
  const std::size_t most = plan.most > 1 ? static_cast<std::size_t>(plan.most) : 0;
  pool.batch = 1;
  Growth growth;
  std::unique_ptr<ReadBlock> own_block;  // for the entries this thread measures itself
  pool.slots[0].found = std::move(found);
  std::size_t filled = 1;   // entries found, published or not
  std::size_t written = 0;  // entries written out
  bool more = true;         // the search may yield more entries
  while (out.error.empty()) {
    // The search runs on this thread only, into slots no worker may touch before they are published.
    const std::size_t limit = std::min(written + WINDOW, filled + FILL);
    while (more && filled < limit) {
      more = find_next(search, pool.slots[filled % WINDOW].found);
      if (more) ++filled;
    }
    std::size_t end = written;  // the entries ready to be written, from `written`
    {
      std::unique_lock hold(pool.lock);
      if (pool.failed) break;
      if (filled > pool.found) {
        pool.found = filled;
        if (pool.idle > 0) pool.work.notify_one();
      }
      // Entries are taken one at a time until they are seen to come quickly: a batch of entries that
      // each wait on a network would hold back all the others' writing.
      bool kept_up = false;
      const std::size_t size = next_size(growth, pool, most, kept_up);
      if (kept_up) pool.batch = batch_for(std::max<std::size_t>(pool.target, 1));
      if (size != pool.target) {
        pool.target = size;
        pool.batch = 1;
        if (pool.idle > 0) pool.work.notify_all();  // those above the size leave
      }
      // No thread for a listing of one entry; then one more for each entry up to the pool's size.
      while (pool.found > pool.running + 1 && start_worker(pool)) {
      }
      Slot& next = pool.slots[written % WINDOW];
      if (!(more && filled < written + WINDOW) && !next.ready) {
        // Nothing to find for now, and nothing to write: measure the next entry, or wait for it.
        if (written == filled) break;
        if (pool.workers.empty() && pool.taken == written) {
          ++pool.taken;
          pool.writer_measuring = true;
          hold.unlock();
          if (!own_block) own_block = new_read_block();
          measure(pool, nullptr, next, *own_block);
          hold.lock();
          pool.writer_measuring = false;
          next.ready = true;
          ++pool.measured;
        } else {
          pool.awaited = written;
          pool.waiting = true;
          // Not for ever: the pool's growth is looked at meanwhile.
          pool.done.wait_for(hold, growth.period, [&] { return next.ready || pool.failed; });
          pool.waiting = false;
        }
      }
      while (end < filled && pool.slots[end % WINDOW].ready) ++end;
    }
    // Entries seen ready are this thread's again: their workers are done with them.
    for (; written < end && out.error.empty(); ++written) {
      Slot& slot = pool.slots[written % WINDOW];
      write_entry(out, search, slot.found, slot.measures);
      slot.ready = false;
    }
  }
  const std::lock_guard hold(pool.lock);
  return {static_cast<int>(pool.workers.size()), pool.failed};
}

}  // namespace filecsv

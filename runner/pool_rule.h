// How many threads measure entries: a pure rule from what one period showed to the next size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/jobs.h"
#include "platform/together.h"

namespace filecsv {

// Past this many threads, a growth is kept only if it paid.
inline constexpr std::size_t SMALL_POOL = 64;
// Periods a judged growth (past SMALL_POOL, or any with `judge_every`) is judged over, after the
// one its threads start in.
inline constexpr int JUDGED_PERIODS = 2;

// The pool's size and what the rule remembers of the sizes it tried.
struct PoolState {
  std::size_t size = 1;         // threads that may measure at once
  std::size_t most = 1;         // the largest size allowed
  int periods = 0;              // periods at this size
  int judged = 0;               // those of them, after the first, in which entries waited
  std::size_t measured = 0;     // entries measured in the judged periods
  double seconds = 0;           // and how long they took
  std::size_t size_before = 0;  // the size a judged growth grew from, until it is judged
  double rate_before = 0;       // entries a second measured at that size
  bool settled = false;         // a growth did not pay: the size stays
  bool judge_every = false;     // every growth is judged, not only those past SMALL_POOL
};

// What one period showed.
struct PoolPeriod {
  double seconds = 0;            // its length
  double processor_seconds = 0;  // processor time the process used in it
  int processors = 1;            // processors the threads may use (first_threads)
  bool entries_waiting = false;  // entries waited for a thread while every thread was busy
  std::size_t measured = 0;      // entries measured in it
  bool long_reads = false;       // a file of LONG_READ or more was read since the listing began
};

// A file this big may take longer than a period to read from a local disk.
inline constexpr std::uint64_t LONG_READ = 1 << 20;

// Whether the processors were kept busy in PERIOD, 85 % of them: the entries then come as fast as
// they can be measured, and more threads would only cost switches.
bool processors_kept_up(const PoolPeriod& period);

// The pool after PERIOD. While entries wait for a thread and the processors are left idle, the
// threads wait on a disk or a network: the pool grows by as much as the processors could take, two
// to sixteen times, up to SMALL_POOL (straight there when less than a doubling would be left), and
// past it up to `most` only once a rate was taken at its size; a growth past SMALL_POOL that does
// not bring a fifth more entries a second, over the periods after it whether entries wait or not,
// is given back and the size stays. A period in which not one entry was measured, entries waiting
// and the processors idle, takes the pool to `most` at once, unless a long read may be why. With
// `judge_every`, every growth waits for a rate and is judged so.
PoolState next_pool(PoolState state, const PoolPeriod& period);

// What the listing's thread has seen of the work, to start measuring threads by.
struct PaySeen {
  double alone_seconds = 0;        // it measured alone for this long
  std::size_t alone_measured = 0;  // this many entries
  std::size_t waiting = 0;         // entries waiting to be taken now
  std::size_t running = 0;         // measuring threads running
  double since_start = 0;          // seconds since threads were last started
  std::size_t allowed = 0;         // threads the pool's size allows
};

// The work, as long as it would take the listing's thread alone, that pays for one thread more:
// its start, its table, its queue and its end.
inline constexpr double PAID_BY_ONE_THREAD = 0.001;
// While entries still wait, the threads running are doubled this often.
inline constexpr double DOUBLING_PERIOD = 0.0005;

// How many measuring threads pay for themselves. With none yet: as many as the work waiting would
// keep busy for PAID_BY_ONE_THREAD, at the rate the listing's thread measured alone; none before
// it measured any. With some: twice as many once a DOUBLING_PERIOD has passed with entries
// waiting. Never above those allowed.
std::size_t threads_that_pay(const PaySeen& seen);

// Threads a default pool starts with over PROCESSORS: one for each, but that past four one is left
// to the listing's thread, which hands out every job and writes every record.
int first_threads(int processors);

// Entries a thread takes at a time once the processors keep up: several for one lock, fewer when
// many threads share the window, where an entry slow to come would hold back the rest of its batch;
// up to a ring's worth (MOST_IN_RING) where the requests of a batch are made TOGETHER.
std::size_t batch_for(std::size_t size, bool together);

}  // namespace filecsv

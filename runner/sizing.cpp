#include "runner/sizing.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace filecsv {

namespace {

// How busy the processors were kept is looked at this often, or as often as the system's processor
// clock can tell (every 31 ms on Windows): soon enough that a listing over a network has its
// hundreds of threads within a few hundredths of a second.
constexpr double SIZING_PERIOD = 0.010;

// The batch for a pool of SIZE, which a growing pool takes while its entries are not yet seen to
// come quickly.
std::size_t growing_batch(const Sizing& sizing, std::size_t size) {
  // A batch whose requests are made together waits about as long as one entry; one whose entries
  // are measured one after the other, each waiting on a network, would hold back the writing of all
  // the others.
  return !sizing.active || sizing.batches_together ? batch_for(size, sizing.batches_together) : 1;
}

}  // namespace

Sizing start_sizing(ThreadPlan plan, bool batches_together) {
  Sizing sizing;
  sizing.pool.size = static_cast<std::size_t>(plan.start);
  sizing.pool.most = static_cast<std::size_t>(plan.most);
  sizing.active = plan.start < plan.most;
  sizing.batches_together = batches_together;
  // A batch made together keeps its requests in flight already: more threads pay only where the
  // system's own workers wait on a network, and a local disk is slowed by them.
  sizing.pool.judge_every = batches_together;
  sizing.batch = growing_batch(sizing, sizing.pool.size);
  if (!sizing.active) return sizing;
  sizing.period = std::max(SIZING_PERIOD, 2 * processor_clock_step());
  sizing.used = process_processor_seconds();
  // The processors the threads may keep busy: all but the one left to the listing's thread.
  sizing.processors = first_threads(available_processors());
  return sizing;
}

void size_pool(Sizing& sizing, Pool& pool, Plan& plan) {
  if (!sizing.active) return;
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - sizing.since).count();
  if (seconds < sizing.period) return;
  const double used = process_processor_seconds();
  // Entries wait for a thread while every thread is busy.
  const PoolSeen now_seen = look(pool);
  const bool waiting = now_seen.idle == 0 && (now_seen.waiting > 0 || plan.filled > plan.handed);
  const PoolPeriod period{seconds,         used - sizing.used,           sizing.processors,
                          waiting,         plan.measured - sizing.measured, plan.long_reads};
  sizing.since = now;
  sizing.used = used;
  sizing.measured = plan.measured;
  const std::size_t size = sizing.pool.size;
  sizing.pool = next_pool(sizing.pool, period);
  if (sizing.pool.size != size)
    sizing.batch = growing_batch(sizing, sizing.pool.size);
  else if (processors_kept_up(period))
    sizing.batch = batch_for(size, sizing.batches_together);
  resize(pool, sizing.pool.size);
  plan.pool_size = sizing.pool.size;
}

ThreadPlan listing_threads() {
  if (const char* chosen = std::getenv("FILECSV_THREADS"); chosen != nullptr && *chosen != '\0') {
    char* end = nullptr;
    const long threads = std::strtol(chosen, &end, 10);
    if (*end == '\0' && threads >= 1 && threads <= MAX_THREADS)
      return {static_cast<int>(threads), static_cast<int>(threads)};
    say(std::string("FILECSV_THREADS: '") + chosen + "' is not a number from 1 to " +
        std::to_string(MAX_THREADS) + "; the default is used");
  }
  // Over cached files one for each processor keeps them all busy, each opening in a table of its
  // own; more only cost switches. Uncached files want tens of reads in flight: the pool grows.
  return {std::min(MAX_THREADS, first_threads(available_processors())), MAX_THREADS};
}

}  // namespace filecsv

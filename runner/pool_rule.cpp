#include "runner/pool_rule.h"

#include <algorithm>

namespace filecsv {

namespace {

PoolState resized(PoolState state, std::size_t size) {
  state.size = size;
  state.periods = 0;
  state.judged = 0;
  state.measured = 0;
  state.seconds = 0;
  return state;
}

double rate(const PoolState& state) {
  return state.seconds > 0 ? static_cast<double>(state.measured) / state.seconds : 0;
}

}  // namespace

bool processors_kept_up(const PoolPeriod& period) {
  return period.processor_seconds >= 0.85 * period.seconds * period.processors;
}

PoolState next_pool(PoolState state, const PoolPeriod& period) {
  ++state.periods;
  // The first period at a size is the one its threads start in: it says little of the size. A
  // growth on trial is judged by every period after it: entries that no longer wait may show it
  // paid, or that the threads now wait for the writer.
  if (state.periods > 1 && (period.entries_waiting || state.size_before > 0)) {
    ++state.judged;
    state.measured += period.measured;
    state.seconds += period.seconds;
  }
  if (state.settled) return state;
  if (state.size_before > 0) {
    if (state.judged < JUDGED_PERIODS) return state;
    if (rate(state) < 1.2 * state.rate_before) {
      state = resized(state, state.size_before);
      state.size_before = 0;
      state.settled = true;
      return state;
    }
    state.size_before = 0;
  }
  if (processors_kept_up(period) || !period.entries_waiting || state.size >= state.most)
    return state;
  // Not one entry measured in a whole period, while entries waited and the processors idled, and
  // no file long to read: each entry takes longer than a period, as across a network, and only more
  // threads bring more. There is no rate to judge a growth by, and taking one would cost periods
  // the listing may not last.
  if (period.measured == 0 && !period.long_reads && !state.judge_every)
    return resized(state, state.most);
  const double available = period.seconds * period.processors;
  const double room = period.processor_seconds > 0 ? 0.9 * available / period.processor_seconds : 16;
  const auto factor = static_cast<std::size_t>(std::clamp(room, 2.0, 16.0));
  std::size_t next = std::min(state.most, factor * state.size);
  // Short of SMALL_POOL, a size the next growth would take past it goes there now: one size fewer
  // whose threads must start and show a rate.
  if (state.size < SMALL_POOL && next * 2 > SMALL_POOL) next = std::min(state.most, SMALL_POOL);
  if (state.size >= SMALL_POOL || state.judge_every) {
    // Such a growth is set against the rate of the size it grew from.
    if (state.judged == 0) return state;
    state.size_before = state.size;
    state.rate_before = rate(state);
  }
  return resized(state, next);
}

std::size_t threads_that_pay(const PaySeen& seen) {
  std::size_t wanted = seen.running;
  if (seen.running == 0 && seen.alone_measured > 0) {
    const double work = static_cast<double>(seen.waiting) * seen.alone_seconds /
                        static_cast<double>(seen.alone_measured);
    wanted = static_cast<std::size_t>(std::min(work / PAID_BY_ONE_THREAD, 1e6));
  } else if (seen.running > 0 && seen.waiting > 0 && seen.since_start >= DOUBLING_PERIOD) {
    wanted = 2 * seen.running;
  }
  return std::min(wanted, seen.allowed);
}

int first_threads(int processors) { return processors > 4 ? processors - 1 : std::max(processors, 1); }

std::size_t batch_for(std::size_t size, bool together) {
  const std::size_t threads = std::max<std::size_t>(size, 1);
  // Each request made together saves a system call: a batch is then as long as a ring takes, with
  // a quarter of the window for the threads to share.
  if (together) return std::clamp<std::size_t>(WINDOW_SLOTS / 4 / threads, 1, MOST_IN_RING);
  return std::clamp<std::size_t>(WINDOW_SLOTS / 8 / threads, 1, 16);
}

}  // namespace filecsv

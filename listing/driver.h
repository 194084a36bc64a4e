// The listing driver: the search's entries found into the window, measured by the runner's threads
// and written in the search's order. The listing is the same whatever the number of threads, and
// whatever limits or load leave of them.
#pragma once

#include "listing/output.h"
#include "listing/runner.h"
#include "platform/platform.h"

namespace filecsv {

// How many threads measure entries: `start` at first, up to `most` while the processors are left
// idle (the files must come from a disk or across a network, and each waits for its requests).
// FILECSV_THREADS, a number from 1 to MAX_THREADS, fixes both; otherwise (anything else is said on
// standard error) one for each processor this process may run on, up to MAX_THREADS. With one, the
// listing's own thread measures every entry and no other is started.
inline constexpr int MAX_THREADS = 256;
static_assert(MAX_THREADS == MOST_WORKERS, "the runner has a worker for every thread allowed");
struct ThreadPlan {
  int start = 1;
  int most = 1;
};
ThreadPlan listing_threads();

// Measures FOUND and the entries after it in SEARCH on threads as PLAN says and writes their records,
// and their messages, to OUT in the search's order; stops early once OUT has failed. Throws what a
// measuring thread threw (std::bad_alloc when memory ran out), once every thread has stopped.
// MEASURES are the listing's own but in tests.
void list_entries(SearchState& search, Found& found, Output& out, ThreadPlan plan,
                  MeasureCalls calls = {});

}  // namespace filecsv

// The listing driver: the search's entries measured on a budget of threads, written in the search's
// order. The listing is the same whatever the number of threads, and whatever limits or load leave
// of them.
#pragma once

#include <cstdint>

#include "listing/output.h"
#include "platform/platform.h"

namespace filecsv {

// Files of this size and more are read in parts, on as many threads as are free.
inline constexpr std::uint64_t SPLIT_SIZE = 16 << 20;

// How many threads measure entries: `start` at first, up to `most` while the processors are left idle
// (the files must come from a disk or across a network, and each waits for its requests). FILECSV_THREADS, a number from 1 to MAX_THREADS, fixes both;
// otherwise two for each processor this process may run on, up to MAX_THREADS. With one, the
// listing's own thread measures every entry and no other is started.
inline constexpr int MAX_THREADS = 256;
struct ThreadPlan {
  int start = 1;
  int most = 1;
};
ThreadPlan listing_threads();

// What a listing came to.
struct Listed {
  int threads = 0;             // threads started besides the caller's; fewer than asked when the
                               // system would not start more
  bool out_of_memory = false;  // the listing stopped for want of memory
};

// Measures FOUND and the entries after it in SEARCH on threads as PLAN says and writes their records,
// and their messages, to OUT in the search's order; stops early once OUT has failed. Throws
// std::bad_alloc when this thread runs out of memory; the threads are stopped first.
Listed list_entries(SearchState& search, Found& found, Output& out, ThreadPlan plan);

}  // namespace filecsv

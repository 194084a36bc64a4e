// Measuring entries, one after the other or on several threads; the listing is the same either way.
#pragma once

#include <cstdint>
#include <string>

#include "listing/output.h"
#include "measures/text_measures.h"
#include "platform/platform.h"

namespace filecsv {

// One entry's record line, LF-ended, and what to tell the user of it ("" for nothing).
struct Measured {
  std::string record;
  std::string message;
};

// Measures the entry FOUND of SEARCH, reading through BLOCK, into MEASURED; a big file's text is read
// in up to THREADS parts at once.
void measure_entry(const SearchState& search, const Found& found, ReadBlock& block, int threads,
                   Measured& measured);

// Files of this size and more are read in parts on several threads.
inline constexpr std::uint64_t SPLIT_SIZE = 16 << 20;

// The text measures of FILE, of SIZE bytes, read in up to PARTS parts at once, the first through
// BLOCK.
TextMeasures measure_in_parts(const File& file, std::uint64_t size, int parts, ReadBlock& block);

// How many threads measure entries: `start` at first, up to `most` while the processors are left idle
// (the files must come from the disk). FILECSV_THREADS, a number from 1 to MAX_THREADS, fixes both;
// otherwise two for each processor this process may run on, up to MAX_THREADS.
inline constexpr int MAX_THREADS = 64;
struct ThreadPlan {
  int start = 1;
  int most = 1;
};
ThreadPlan listing_threads();

// Measures FOUND and the entries after it in SEARCH on threads as PLAN says and writes their records
// to OUT, and their messages, in the search's order; stops early once OUT has failed. Returns how
// many threads it started.
int list_in_parallel(SearchState& search, Found& found, Output& out, ThreadPlan plan);

}  // namespace filecsv

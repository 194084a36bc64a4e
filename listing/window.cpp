/*
 * Entries move through the ring as counters advance: filled, published, taken, then written once
 * their ready flags are set, which frees the slots for refilling.
 */
#include "listing/window.h"

#include <algorithm>

namespace filecsv {

Slot* slot_to_fill(Window& window) {
  if (window.filled == window.written + WINDOW_SLOTS) return nullptr;
  return &slot_of(window, window.filled);
}

void fill(Window& window) { ++window.filled; }

bool publish(Window& window) {
  const bool any = window.published.load() != window.filled;
  window.published.store(window.filled);
  return any;
}

Range take(Window& window, std::size_t most) {
  std::size_t first = window.taken.load();
  for (;;) {
    // With first 4, published 10 and most 16, this gives [4, 10).
    const std::size_t end = first + std::min(most, window.published.load() - first);
    // A failed exchange reloads first, so end must be computed again.
    if (end == first || window.taken.compare_exchange_weak(first, end)) return {first, end};
  }
}

Range ready_to_write(Window& window) {
  Range range{window.written, window.written};
  const std::size_t taken = window.taken.load();
  while (range.end < taken && slot_of(window, range.end).ready.load()) ++range.end;
  return range;
}

void mark_written(Window& window, Range range) {
  // A flag left set would make entry n + 1024 look measured once taken.
  for (std::size_t n = range.first; n < range.end; ++n) slot_of(window, n).ready = false;
  window.written = range.end;
}

}  // namespace filecsv

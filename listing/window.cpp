/*
 * Counters that only grow move each entry through filling, publishing, taking, measuring and
 * writing, and a slot is reused once `written` has passed it.
 */
#include "listing/window.h"

#include <algorithm>

namespace filecsv {

Slot* slot_to_fill(Window& window) {
  // With `written` 5 and `filled` 1029, both entries map to slot 5, so filling would overwrite an
  // unwritten one.
  if (window.filled == window.written + WINDOW_SLOTS) return nullptr;
  return &slot_of(window, window.filled);
}

void fill(Window& window) { ++window.filled; }

bool publish(Window& window) {
  const bool any = window.published != window.filled;
  window.published = window.filled;
  return any;
}

Range take(Window& window, std::size_t most) {
  const Range range{window.taken, window.taken + std::min(most, untaken(window))};
  window.taken = range.end;
  return range;
}

void mark_measured(Window& window, Range range) {
  for (std::size_t n = range.first; n < range.end; ++n) slot_of(window, n).ready = true;
}

Range ready_to_write(Window& window) {
  // Entries measured out of order wait here behind the first unready one.
  Range range{window.written, window.written};
  while (range.end < window.taken && slot_of(window, range.end).ready) ++range.end;
  return range;
}

void mark_written(Window& window, Range range) {
  // A flag left set would make the slot's next entry, 1024 later, look measured once taken.
  for (std::size_t n = range.first; n < range.end; ++n) slot_of(window, n).ready = false;
  window.written = range.end;
}

}  // namespace filecsv

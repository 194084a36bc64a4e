// The window: the entries between the one being written and the last one found, in a ring. It has
// no threads and no lock: entries are published, taken and marked ready through atomics, so that a
// worker claims a batch and gives it back measured without a lock. The listing's thread alone
// writes `filled`, `published` and `written`, and the slots it fills are no other thread's until
// published; a slot taken is its taker's until marked ready, and then the listing's thread's.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "listing/entry.h"
#include "platform/platform.h"

namespace filecsv {

// Entries found ahead of the one being written: memory stays bounded whatever the listing's size,
// and a slow entry holds back only this many after it.
inline constexpr std::size_t WINDOW_SLOTS = 1024;

struct Slot {
  Found found;
  EntryMeasures measures;
  // Measured, and not yet written: set by the thread that measured it, from which on its measures
  // are the listing's thread's to read.
  std::atomic<bool> ready{false};
};

// Entries are numbered in the search's order; entry N lives in slot N % WINDOW_SLOTS. In order:
// written <= taken <= published <= filled <= written + WINDOW_SLOTS.
struct Window {
  std::vector<Slot> slots = std::vector<Slot>(WINDOW_SLOTS);
  std::size_t written = 0;                // entries written out
  std::atomic<std::size_t> taken{0};      // entries taken to be measured
  std::atomic<std::size_t> published{0};  // entries handed to the measuring threads
  std::size_t filled = 0;                 // entries found, published or not
};

// A run of entries [first, end).
struct Range {
  std::size_t first = 0;
  std::size_t end = 0;
  bool empty() const { return first == end; }
};

// The slot of entry N.
inline Slot& slot_of(Window& window, std::size_t n) { return window.slots[n % WINDOW_SLOTS]; }

// The slot the next entry found goes into; null when the window is full. Until it is published,
// only the finder touches it.
Slot* slot_to_fill(Window& window);

// Counts the slot_to_fill slot as found.
void fill(Window& window);

// Hands every entry found so far to the measuring threads; true when any was new.
bool publish(Window& window);

// Entries published and not yet taken.
inline std::size_t untaken(const Window& window) {
  const std::size_t taken = window.taken.load();  // first: `published` only grows past it
  return window.published.load() - taken;
}

// Takes up to MOST of the entries published and not taken, in order; any thread may, at once.
Range take(Window& window, std::size_t most);

// The entries from the one being written on that are measured, in order; empty when the next to
// write is not.
Range ready_to_write(Window& window);

// Counts RANGE, from ready_to_write, as written: its slots may be filled again.
void mark_written(Window& window, Range range);

// Whether every entry found has been written.
inline bool all_written(const Window& window) { return window.written == window.filled; }

}  // namespace filecsv

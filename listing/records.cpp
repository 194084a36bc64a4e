#include "listing/records.h"

#include "listing/entry.h"

namespace filecsv {

void write_ready(Window& window, const SearchState& search, Output& out) {
  // Entries ready are this thread's again: their threads are done with them.
  for (Range ready = ready_to_write(window); !ready.empty() && out.error.empty();
       ready = ready_to_write(window)) {
    for (std::size_t n = ready.first; n < ready.end && out.error.empty(); ++n) {
      const Slot& slot = slot_of(window, n);
      write_entry(out, search, slot.found, slot.measures);
      mark_written(window, {n, n + 1});
    }
  }
}

}  // namespace filecsv

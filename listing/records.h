// The records of the window's entries, written in the search's order as each is measured. The
// listing's thread alone calls these: the driver between its looks at the search, and the runner
// before that thread reads a big file itself.
#pragma once

#include "listing/output.h"
#include "listing/window.h"

namespace filecsv {

// Writes into OUT the records of the entries ready from the next one to write on, giving each
// slot back as its record is put. What throws (memory refused) leaves the rest ready for the next
// call.
void write_ready(Window& window, const SearchState& search, Output& out);

}  // namespace filecsv

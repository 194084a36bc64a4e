#include "listing/listing.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "listing/driver.h"
#include "listing/hints.h"
#include "listing/output.h"
#include "platform/platform.h"

namespace filecsv {

namespace {

// Lists PATTERN into OUT: false when the directory's read failed part way, so that entries are
// missing.
bool list_pattern(const char* pattern, Output& out) {
  put_text(out, HEADER);
  put_text(out, "\n");
  const ThreadPlan threads = listing_threads();
  Found found;
  SearchNote note;
  const Search search = find_first(pattern, found, note);
  if (!note.said.empty()) say(note.said);
  if (!search) {
    if (pattern != nullptr && !note.cut_short) hint_where_nothing_matched(pattern);
    return !note.cut_short;
  }
  list_entries(*search, found, out, threads);
  const std::string late = read_failure(*search);
  if (!late.empty()) say(late);
  return !note.cut_short && late.empty();
}

}  // namespace

int run_listing(const char* pattern) {
  prepare_standard_output();
  // Before any file is opened: the descriptors it takes may be gone later.
  prepare_local_time();
  prepare_memory();
  // A listing that stops short still writes the records listed so far, then the run fails.
  std::unique_ptr<Output> out;
  char failure[256] = "";
  bool whole = true;
  try {
    out = std::make_unique<Output>();
    whole = list_pattern(pattern, *out);
  } catch (const std::bad_alloc&) {
    std::snprintf(failure, sizeof failure, "out of memory");
  } catch (const std::exception& error) {
    std::snprintf(failure, sizeof failure, "%s", error.what());
  }
  const bool written = out && finish_output(*out);
  if (failure[0] != '\0') {
    say(failure);
    return 1;
  }
  if (!written) {
    say("write error: " + out->error);
    return 1;
  }
  return whole ? 0 : 1;
}

}  // namespace filecsv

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

// Lists PATTERN into OUT.
void list_pattern(const char* pattern, Output& out) {
  put_text(out, HEADER);
  put_text(out, "\n");
  const ThreadPlan threads = listing_threads();
  Found found;
  std::string search_error;
  const Search search = find_first(pattern, found, search_error);
  if (!search_error.empty()) say(search_error);
  if (search)
    list_entries(*search, found, out, threads);
  else if (pattern != nullptr)
    hint_where_nothing_matched(pattern);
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
  try {
    out = std::make_unique<Output>();
    list_pattern(pattern, *out);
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
  return 0;
}

}  // namespace filecsv

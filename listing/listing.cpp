#include "listing/listing.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "listing/hints.h"
#include "listing/output.h"
#include "platform/platform.h"

namespace filecsv {

namespace {

// The listing's output, for the last word of a run whose memory is gone, on whichever thread.
std::atomic<Output*> listing_output{nullptr};
std::terminate_handler library_terminate = nullptr;

// Memory ran out even for the exception that says so (the C++ runtime's reserve for it was refused
// when the program started): the one way to end here without an exception. Anything else ends as
// the C++ library ends it.
[[noreturn]] void stop_where_memory_ran_out() {
  if (std::current_exception() == nullptr) {
    if (Output* out = listing_output.load()) write_whole_records(*out);
    say("out of memory");
    std::_Exit(1);
  }
  if (library_terminate != nullptr) library_terminate();
  std::abort();
}

// Lists PATTERN into OUT: false when the directory could not be opened, or its read failed part
// way, so that entries are missing.
bool list_pattern(const char* pattern, Output& out) {
  {
    const PuttingRecord putting(out);
    put_text(out, HEADER);
    put_text(out, "\n");
  }
  const ThreadPlan threads = listing_threads();
  Found found;
  SearchNote note;
  const Search search = find_first(pattern, found, note);
  if (!note.said.empty()) say(note.said);
  if (!search) {
    if (pattern != nullptr && !note.cut_short) hint_where_nothing_matched(pattern, !note.failed);
    return !note.cut_short && !note.failed;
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
    listing_output = out.get();
    whole = list_pattern(pattern, *out);
  } catch (const std::bad_alloc&) {
    std::snprintf(failure, sizeof failure, "out of memory");
  } catch (const std::exception& error) {
    std::snprintf(failure, sizeof failure, "%s", error.what());
  }
  listing_output = nullptr;
  const bool written = out && finish_output(*out);
  if (failure[0] != '\0') {
    say(failure);
    return 1;
  }
  if (!written) {
    // Without asking for memory: there may be none.
    std::snprintf(failure, sizeof failure, "write error: %s", out->error.c_str());
    say(failure);
    return 1;
  }
  return whole ? 0 : 1;
}

int run_program(int argc, char** argv) {
  library_terminate = std::set_terminate(stop_where_memory_ran_out);
  std::vector<std::string> arguments;
  try {
    arguments = program_arguments(argc, argv);
    warn_about_arguments(arguments);
  } catch (const std::bad_alloc&) {
    say("out of memory");
    return 1;
  }
  return run_listing(arguments.empty() ? nullptr : arguments[0].c_str());
}

}  // namespace filecsv

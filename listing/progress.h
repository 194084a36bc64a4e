// How far a long listing has come, on a line of standard error rewritten in place, where a person
// watches a terminal and the listing goes elsewhere (a file, a pipe). The listing's bytes are the
// same with it or without it; the listing's thread alone calls these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace filecsv {

// The line's state: on or off for the whole run, and when it is next due.
struct Progress {
  bool on = false;
  std::chrono::steady_clock::time_point due;
};

// A big file being read: its name, and how much of its SIZE bytes is DONE.
struct Reading {
  const char* name = nullptr;
  std::uint64_t done = 0;
  std::uint64_t size = 0;
};

// Shown first after this long, then rewritten this often.
inline constexpr auto PROGRESS_AFTER = std::chrono::seconds(1);
inline constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(250);

// The line for a listing starting now: on where standard error is a terminal and standard output
// is not.
Progress start_progress();

// Rewrites the line where it is due: WRITTEN entries of FOUND so far, and READING where it names a
// file. Cheap where it is not due.
void show_progress(Progress& progress, std::size_t written, std::size_t found,
                   const Reading& reading = {});

// Erases the line, if it was shown.
void end_progress(Progress& progress);

}  // namespace filecsv

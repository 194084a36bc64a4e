// Standard output as the listing writes it: LF goes out as CR LF, in large blocks. And the line on
// standard error that shows how far a long listing has come, where a person watches a terminal and
// the listing goes elsewhere (a file, a pipe): the listing's bytes are the same with it or without
// it, and the listing's thread alone shows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace filecsv {

inline constexpr std::size_t OUTPUT_BLOCK = 64 * 1024;

// Who writes the block: the listing's thread while it puts a record, or a thread that ends the run
// for want of memory. While neither does, the block holds whole records only.
enum class BlockUse { free, putting, last_word };

struct Output {
  char block[OUTPUT_BLOCK];
  std::size_t used = 0;
  std::string error;  // why the first failed write failed; nothing is written after it
  std::atomic<BlockUse> use{BlockUse::free};
};

// The listing's thread puts one record into OUT while this lives, so that a thread ending the run
// meanwhile waits for the record to be whole. Where such a thread has the block already, waits for
// good: that thread ends the process.
struct PuttingRecord {
  Output& out;
  explicit PuttingRecord(Output& into);
  PuttingRecord(const PuttingRecord&) = delete;
  PuttingRecord& operator=(const PuttingRecord&) = delete;
  ~PuttingRecord();
};

// For a thread that ends the run for want of memory, without asking for any: writes the whole
// records OUT holds, once no record is half put. Never returns where another thread ending the run
// has the block already: that thread writes them and ends the process.
void write_whole_records(Output& out);

// Appends TEXT, each LF in it as CR LF.
void put_text(Output& out, std::string_view text);

// Tells the user WHAT on standard error, as "filecsv: WHAT", its control characters written as
// escapes (\033, \n), so that a name cannot drive the terminal; the listing's own output is
// untouched.
void say(std::string_view what);

// Sends the whole records OUT holds in one write, so that none waits behind work still to come.
// Between records only.
void send_held(Output& out);

// Shows WHAT on standard error as "filecsv: WHAT", in place of the line shown before, with no line
// end: a terminal's line rewritten as work goes on. What is said next takes its place.
void show_line(std::string_view what);

// Erases the line show_line shows, if it does.
void erase_line();

// Ends the listing into OUT, whose reader the runner saw gone while it read: what OUT holds is
// written, so that the write fails (or SIGPIPE ends the run), and where nothing was held the run
// fails as that write would have. Between records only.
void fail_for_gone_reader(Output& out);

// Writes out what is held and closes standard output: false, with out.error set, when any write of
// the run failed.
bool finish_output(Output& out);

// Progress ---------------------------------------------------------------------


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

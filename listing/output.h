// Standard output as the listing writes it: LF goes out as CR LF, in large blocks.
#pragma once

#include <atomic>
#include <cstddef>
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

}  // namespace filecsv

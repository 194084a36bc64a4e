#include "listing/listing.h"

#include <charconv>
#include <memory>
#include <string>

#include "listing/output.h"
#include "listing/workers.h"
#include "measures/file_status.h"
#include "measures/text_measures.h"
#include "platform/platform.h"

namespace filecsv {

namespace {

void append_number(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Entries measured one after the other, each written as soon as it is measured.
void list_in_turn(SearchState& search, Found& found, Output& out) {
  const std::unique_ptr<ReadBlock> block = new_read_block();
  Measured measured;
  do {
    measure_entry(search, found, *block, 1, measured);
    if (!measured.message.empty()) say(measured.message);
    put_text(out, measured.record);
  } while (out.error.empty() && find_next(search, found));
}

}  // namespace

void measure_entry(const SearchState& search, const Found& found, ReadBlock& block, int threads,
                   Measured& measured) {
  // One open gives all of a record, so it describes one state of its file. An entry that is not a
  // regular file, or cannot be opened, shows size 0 and no time, never the last entry's.
  File file;
  FileInfo info;
  FileStatus status;
  TextMeasures text;
  char time_text[TIME_TEXT_SIZE] = "";
  measured.message.clear();
  if (open_entry(search, found, file, info, measured.message)) {
    status = file_status(info);
    format_time_stamp(status.last_write_time, time_text);
    text = threads > 1 && info.size >= SPLIT_SIZE
               ? measure_in_parts(file, info.size, threads, block)
               : measure_text(file, info.size, block);
    if (!text.read_error.empty())
      measured.message = "cannot read '" + entry_path(search, found) + "': " + text.read_error;
  } else if (!measured.message.empty()) {
    measured.message = "cannot open '" + entry_path(search, found) + "': " + measured.message;
  }
  std::string& record = measured.record;
  record.assign(found.name);
  record += ',';
  append_number(record, status.size);
  record += ',';
  record += time_text;
  record += ',';
  append_number(record, text.lines);
  record += ',';
  append_number(record, text.width);
  record += '\n';
}

int run_listing(const char* pattern) {
  prepare_standard_output();
  Output out;
  put_text(out, HEADER);
  put_text(out, "\n");

  Found found;
  std::string search_error;
  const Search search = find_first(pattern, found, search_error);
  if (!search_error.empty()) say(search_error);
  if (search) {
    const ThreadPlan threads = listing_threads();
    if (threads.most > 1)
      list_in_parallel(*search, found, out, threads);
    else
      list_in_turn(*search, found, out);
  }

  if (!finish_output(out)) {
    say("write error: " + out.error);
    return 1;
  }
  return 0;
}

void warn_about_arguments(int argc, char** argv) {
  if (argc > 2) {
    const int ignored = argc - 2;
    say(std::to_string(ignored) + (ignored == 1 ? " argument" : " arguments") +
        " after the pattern '" + argv[1] + "' " + (ignored == 1 ? "was" : "were") +
        " ignored; quote the pattern: filecsv '*.txt'");
  } else if (argc < 2 && standard_error_is_terminal()) {
    say("no pattern given; usage: filecsv 'PATTERN'");
  }
}

}  // namespace filecsv

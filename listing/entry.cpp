#include "listing/entry.h"

#include <charconv>
#include <cstring>
#include <string>

namespace filecsv {

namespace {

// Room for a comma and any 64-bit number.
constexpr std::size_t NUMBER_ROOM = 21;

char* put_number(char* at, std::int64_t value) {
  *at++ = ',';
  return std::to_chars(at, at + NUMBER_ROOM - 1, value).ptr;
}

}  // namespace

Opened open_measured(const SearchState& search, const Found& found, File& file, FileInfo& info,
                     EntryMeasures& measures) {
  // One open gives all of a record, so it describes one state of its file. An entry that is not a
  // regular file, or cannot be opened, shows size 0 and no time.
  measures = EntryMeasures{};
  measures.opened = open_entry(search, found, file, info, measures.open_error);
  if (measures.opened == Opened::file) keep_opened(measures, info);
  return measures.opened;
}

void keep_opened(EntryMeasures& measures, const FileInfo& info) {
  measures.status = file_status(info);
  format_time_stamp(measures.status.last_write_time, measures.time_text);
}

void write_entry(Output& out, const SearchState& search, const Found& found,
                 const EntryMeasures& measures) {
  if (measures.opened == Opened::error)
    say("cannot open '" + entry_path(search, found) + "': " + error_text(measures.open_error));
  else if (measures.text.read_error != 0)
    say("cannot read '" + entry_path(search, found) + "': " + error_text(measures.text.read_error));
  // Only the name may hold an LF; the rest of the line is made in one go.
  char rest[3 * NUMBER_ROOM + TIME_TEXT_SIZE + 1];
  char* at = put_number(rest, measures.status.size);
  *at++ = ',';
  const std::size_t time_size = strnlen(measures.time_text, TIME_TEXT_SIZE - 1);
  std::memcpy(at, measures.time_text, time_size);
  at += time_size;
  at = put_number(at, measures.text.lines);
  at = put_number(at, measures.text.width);
  *at++ = '\n';
  const PuttingRecord putting(out);
  put_text(out, found.name);
  put_text(out, std::string_view(rest, static_cast<std::size_t>(at - rest)));
}

}  // namespace filecsv

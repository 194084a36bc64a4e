#include "listing/listing.h"

#include <charconv>
#include <memory>
#include <string>

#include "listing/output.h"
#include "measures/file_status.h"
#include "measures/text_measures.h"
#include "platform/platform.h"

namespace filecsv {

namespace {

void put_number(Output& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put_text(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Tells the user on standard error, the listing's own output untouched.
void say(const std::string& what) { write_standard_error("filecsv: " + what + "\n"); }

void put_record(Output& out, const std::string& name, std::int32_t size, const char* time_text,
                int lines, int width) {
  put_text(out, name);
  put_text(out, ",");
  put_number(out, size);
  put_text(out, ",");
  put_text(out, time_text);
  put_text(out, ",");
  put_number(out, lines);
  put_text(out, ",");
  put_number(out, width);
  put_text(out, "\n");
}

}  // namespace

int run_listing(const char* pattern) {
  prepare_standard_output();
  Output out;
  put_text(out, HEADER);
  put_text(out, "\n");

  const std::unique_ptr<ReadBlock> block = new_read_block();
  Found found;
  std::string search_error;
  char time_text[TIME_TEXT_SIZE];
  Search search = find_first(pattern, found, search_error);
  if (!search_error.empty()) say(search_error);
  for (; search && out.error.empty();) {
    // One open gives all of a record, so it describes one state of its file. An entry that is not a
    // regular file, or cannot be opened, shows size 0 and no time, never the last entry's.
    File file;
    FileInfo info;
    FileStatus status;
    TextMeasures text;
    std::string error;
    time_text[0] = '\0';
    if (open_entry(*search, found, file, info, error)) {
      status = file_status(info);
      format_time_stamp(status.last_write_time, time_text);
      text = measure_text(file, info.size, *block);
      if (!text.read_error.empty())
        error = "cannot read '" + entry_path(*search, found) + "': " + text.read_error;
    } else if (!error.empty()) {
      error = "cannot open '" + entry_path(*search, found) + "': " + error;
    }
    if (!error.empty()) say(error);
    put_record(out, found.name, status.size, time_text, text.lines, text.width);
    if (!find_next(*search, found)) break;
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

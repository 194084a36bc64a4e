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
  char time_text[TIME_TEXT_SIZE];
  for (Search search = find_first(pattern, found); search && out.error.empty();) {
    // One open gives all of a record, so it describes one state of its file. An entry that is not a
    // regular file, or cannot be opened, shows size 0 and no time, never the last entry's.
    File file;
    FileInfo info;
    FileStatus status;
    TextMeasures text;
    time_text[0] = '\0';
    if (open_entry(*search, found, file, info)) {
      status = file_status(info);
      format_time_stamp(status.last_write_time, time_text);
      text = measure_text(file, info.size, *block);
    }
    put_record(out, found.name, status.size, time_text, text.lines, text.width);
    if (!find_next(*search, found)) break;
  }

  if (!finish_output(out)) {
    write_standard_error("filecsv: write error: " + out.error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace filecsv

#include "listing/listing.h"

#include <charconv>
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

  // Names come bare; the measures reach them through the pattern's directory.
  const std::string prefix = directory_prefix(pattern);
  std::string name;
  std::string path;
  FileStatus status;
  char time_text[TIME_TEXT_SIZE];
  for (Search search = find_first(pattern, name); search && out.error.empty();) {
    path.assign(prefix).append(name);
    // A status that cannot be read shows as size 0 and no time, never the last entry's.
    const bool has_status = read_file_status(path.c_str(), status);
    if (has_status)
      format_time_stamp(status.last_write_time, time_text);
    else
      time_text[0] = '\0';
    const int width = first_line_width(path.c_str());
    const int lines = count_lines(path.c_str());
    put_record(out, name, has_status ? status.size : 0, time_text, lines, width);
    if (!find_next(*search, name)) break;
  }

  if (!finish_output(out)) {
    write_standard_error("filecsv: write error: " + out.error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace filecsv

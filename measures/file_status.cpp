#include "measures/file_status.h"

#include <climits>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace filecsv {

FileStatus file_status(const FileInfo& info) {
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(info.size)), info.last_write_time};
}

bool read_file_status(const char* name, FileStatus& status) {
  File file;
  FileInfo info;
  if (!open_regular_file(name, file, info)) return false;
  status = file_status(info);
  return true;
}

void format_time_stamp(std::int64_t last_write_time, char* time_text) {
  std::tm local{};
  // A year past what an int holds has no text either.
  if (!local_time(last_write_time, local) || local.tm_year > INT_MAX - 1900) {
    time_text[0] = '\0';
    return;
  }
  std::snprintf(time_text, TIME_TEXT_SIZE, "%4d/%02d/%02d %02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

}  // namespace filecsv

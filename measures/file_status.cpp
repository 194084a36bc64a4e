#include "measures/file_status.h"

#include <climits>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace filecsv {

FileStatus file_status(const FileInfo& info) {
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(info.size)), info.last_write_time};
}

void format_time_stamp(std::int64_t last_write_time, char* time_text) {
  std::tm local{};
  // A year past what an int holds has no text either.
  if (!local_time(last_write_time, local) || local.tm_year > INT_MAX - 1900) {
    time_text[0] = '\0';
    return;
  }
  const int year = local.tm_year + 1900;
  if (year < 1000 || year > 9999) {
    std::snprintf(time_text, TIME_TEXT_SIZE, "%4d/%02d/%02d %02d:%02d", year, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return;
  }
  // Four-digit years, nearly every stamp, by hand: snprintf is a tenth of a cached listing's
  // user time.
  const auto two = [](char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  two(time_text, year / 100);
  two(time_text + 2, year % 100);
  time_text[4] = '/';
  two(time_text + 5, local.tm_mon + 1);
  time_text[7] = '/';
  two(time_text + 8, local.tm_mday);
  time_text[10] = ' ';
  two(time_text + 11, local.tm_hour);
  time_text[13] = ':';
  two(time_text + 14, local.tm_min);
  time_text[16] = '\0';
}

}  // namespace filecsv

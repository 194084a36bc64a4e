// A file's size and last-write time, and the local time stamp text of the listing.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace filecsv {

// Room for the time stamp text and its terminating zero.
inline constexpr int TIME_TEXT_SIZE = 50;

struct FileStatus {
  std::int32_t size = 0;             // low 32 bits of the size in bytes, taken as signed
  std::int64_t last_write_time = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

// The status record of an open file's INFO.
FileStatus file_status(const FileInfo& info);

// Writes LAST_WRITE_TIME as local time, "YYYY/MM/DD hh:mm" (year right-aligned in 4 places, seconds
// dropped), into TIME_TEXT of TIME_TEXT_SIZE characters; the empty text when it has no local time.
void format_time_stamp(std::int64_t last_write_time, char* time_text);

}  // namespace filecsv

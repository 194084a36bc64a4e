// POSIX local time without the C library's lock on every stamp. glibc's localtime_r takes one
// process-wide lock on each call, which every measuring thread queues on. A zone's offset from UTC
// changes only at its transitions, a few a year: the offset of each UTC day with one offset all
// through is kept in a table that threads share without a lock, and the calendar is worked out from
// it. A day with a transition in it, and a time past the table's reach, go to the C library.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/platform.h"

namespace filecsv {

namespace {

constexpr std::int64_t DAY = 86400;

// Days within this many of 1970 are kept; beyond, every stamp goes to the C library.
constexpr std::int64_t MOST_DAYS = std::int64_t{1} << 30;

// Each slot: 0 while empty; else the day (biased, from bit 26 up), whether it is daylight saving
// time (bit 25), whether the day has a transition in it (bit 24) and its offset (biased, bits 0-23).
constexpr std::size_t SLOTS = 4096;
constexpr std::int64_t OFFSET_BIAS = std::int64_t{1} << 23;
constexpr std::uint64_t MIXED = std::uint64_t{1} << 24;
constexpr std::uint64_t DAYLIGHT = std::uint64_t{1} << 25;
std::atomic<std::uint64_t> days[SLOTS];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::int64_t floor_div(std::int64_t value, std::int64_t by) {
  const std::int64_t quotient = value / by;
  return quotient * by > value ? quotient - 1 : quotient;
}

bool library_local_time(std::int64_t seconds, std::tm& parts) {
  const auto clock = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(clock) != seconds) return false;
  return localtime_r(&clock, &parts) != nullptr;
}

// What the slot for DAY says of it: the C library's offset at its start and end, or MIXED where
// they differ; 0 where the C library cannot tell.
std::uint64_t day_entry(std::int64_t day) {
  std::tm first{};
  std::tm last{};
  if (!library_local_time(day * DAY, first) || !library_local_time(day * DAY + DAY - 1, last))
    return 0;
  const auto key = static_cast<std::uint64_t>(day + MOST_DAYS + 1) << 26;
  if (first.tm_gmtoff != last.tm_gmtoff || first.tm_isdst != last.tm_isdst) return key | MIXED;
  return key | (first.tm_isdst > 0 ? DAYLIGHT : 0) |
         static_cast<std::uint64_t>(first.tm_gmtoff + OFFSET_BIAS);
}

// The calendar of LOCAL seconds since 1970 in a zone OFFSET seconds east of UTC.
bool civil_time(std::int64_t local, long offset, bool daylight, std::tm& parts) {
  const std::int64_t days_since = floor_div(local, DAY);
  const std::int64_t second = local - days_since * DAY;
  // Days to year, month and day, counting from 0000-03-01 in 400-year eras.
  const std::int64_t z = days_since + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const std::int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted = (5 * of_year + 2) / 153;  // March is 0
  const std::int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const std::int64_t from_january = month <= 2 ? of_year - 306 : of_year + 59 + (leap ? 1 : 0);
  parts = std::tm{};
  parts.tm_year = static_cast<int>(year - 1900);
  parts.tm_mon = static_cast<int>(month - 1);
  parts.tm_mday = static_cast<int>(of_year - (153 * shifted + 2) / 5 + 1);
  parts.tm_yday = static_cast<int>(from_january);
  parts.tm_wday = static_cast<int>(days_since + 4 - floor_div(days_since + 4, 7) * 7);  // 1970-01-01 a Thursday
  parts.tm_hour = static_cast<int>(second / 3600);
  parts.tm_min = static_cast<int>(second / 60 % 60);
  parts.tm_sec = static_cast<int>(second % 60);
  parts.tm_isdst = daylight ? 1 : 0;
  parts.tm_gmtoff = offset;
  return true;
}

}  // namespace

// localtime_r need not look at TZ by itself; a zone set anew has its own offsets.
void prepare_local_time() {
  tzset();
  for (std::atomic<std::uint64_t>& slot : days) slot.store(0, std::memory_order_relaxed);
}

bool local_time(std::int64_t seconds, std::tm& parts) {
  const std::int64_t day = floor_div(seconds, DAY);
  if (day <= -MOST_DAYS || day >= MOST_DAYS) return library_local_time(seconds, parts);
  std::atomic<std::uint64_t>& slot =
      days[static_cast<std::uint64_t>(day + MOST_DAYS) * 0x9E3779B97F4A7C15u >> 52];
  std::uint64_t entry = slot.load(std::memory_order_relaxed);
  if (entry >> 26 != static_cast<std::uint64_t>(day + MOST_DAYS + 1)) {
    entry = day_entry(day);
    if (entry == 0) return library_local_time(seconds, parts);
    slot.store(entry, std::memory_order_relaxed);
  }
  if ((entry & MIXED) != 0) return library_local_time(seconds, parts);
  const long offset = static_cast<long>(static_cast<std::int64_t>(entry & (MIXED - 1)) - OFFSET_BIAS);
  return civil_time(seconds + offset, offset, (entry & DAYLIGHT) != 0, parts);
}

}  // namespace filecsv

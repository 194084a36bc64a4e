/*
 * Decides once whether the progress line is on, then redraws it at most once per interval.
 * start_progress comes first: it sets the switch the other two test and the due time show_progress
 * moves on.
 */
#include "listing/progress.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "listing/output.h"
#include "platform/platform.h"

namespace filecsv {

Progress start_progress() {
  Progress progress;
  progress.on = standard_error_is_terminal() && !standard_output_is_terminal();
  progress.due = std::chrono::steady_clock::now() + PROGRESS_AFTER;
  return progress;
}

void show_progress(Progress& progress, std::size_t written, std::size_t found,
                   const Reading& reading) {
  if (!progress.on) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < progress.due) return;
  // Counted from now, not from the old due time, so a late call brings no burst of rewrites.
  progress.due = now + PROGRESS_EVERY;
  // On the stack: the line asks for no memory, which may be short.
  char line[512];
  int used = std::snprintf(line, sizeof line, "%llu of %llu entries found so far written",
                           static_cast<unsigned long long>(written),
                           static_cast<unsigned long long>(found));
  // The name is cut at 300 bytes so that the counts after it still fit; the shift rounds down, so
  // 5767168 bytes show as 5 MiB.
  if (reading.name != nullptr && reading.size > 0 && used > 0)
    used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                          "; reading '%.300s': %llu of %llu MiB", reading.name,
                          static_cast<unsigned long long>(reading.done >> 20),
                          static_cast<unsigned long long>(reading.size >> 20));
  // snprintf returns the length it wanted, not what it stored, hence the cap at 511 characters.
  if (used > 0)
    show_line(std::string_view(line, std::min(static_cast<std::size_t>(used), sizeof line - 1)));
}

void end_progress(Progress& progress) {
  if (progress.on) erase_line();
}

}  // namespace filecsv

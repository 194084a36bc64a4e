/*
 * Queues pointers to big files, not copies, and hands out the front file's parts until none is
 * left, storing the queue's new length in waiting after each change.
 */
#include "listing/jobs.h"

#include <algorithm>

#include "listing/thread_set.h"

namespace filecsv {

void reserve_jobs(Jobs& jobs) { jobs.big_files.reserve(MOST_WORKERS + 1); }

void post_parts(Jobs& jobs, BigFile& file) {
  if (file.next < file.parts) jobs.big_files.push_back(&file);
  jobs.waiting = jobs.big_files.size();
}

void withdraw_parts(Jobs& jobs, BigFile& file) {
  const auto listed = std::find(jobs.big_files.begin(), jobs.big_files.end(), &file);
  // Not listed if next_part already took its last part; erasing end() would be undefined.
  if (listed != jobs.big_files.end()) jobs.big_files.erase(listed);
  jobs.waiting = jobs.big_files.size();
}

Job next_part(Jobs& jobs) {
  if (jobs.big_files.empty()) return {};
  BigFile& file = *jobs.big_files.front();
  const Job job{&file, file.next++, {}};
  // With 3 parts and next at 2, the job is part 2, next becomes 3 and the file leaves, so front()
  // has a part to give.
  if (file.next == file.parts) jobs.big_files.erase(jobs.big_files.begin());
  jobs.waiting = jobs.big_files.size();
  return job;
}

}  // namespace filecsv

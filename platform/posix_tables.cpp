// A descriptor table for each measuring thread (Linux): an open or close in a shared table takes
// the table's lock, and past a few threads they wait on it more than on their files. What a table
// keeps of the one it was copied from; how a big file is lent between tables is posix_lending.cpp.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix.h"

namespace filecsv {

namespace {

// Closes every descriptor from FIRST to LAST, as close_range does; false where the kernel has no
// close_range (before 5.9) or refuses it.
bool close_range_of(unsigned first, unsigned last) {
  if (first > last) return true;
#if defined(SYS_close_range)
  return syscall(SYS_close_range, first, last, 0) == 0;
#else
  return false;
#endif
}

bool kept(const unsigned* keep, std::size_t count, unsigned fd) {
  return std::find(keep, keep + count, fd) != keep + count;
}

// Closes the descriptors this thread's table holds but KEEP, as /proc lists them: a limit of a
// million descriptors would otherwise be a million calls. False where /proc cannot be read.
bool close_listed(const unsigned* keep, std::size_t count) {
  const int listing = open("/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, listing, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // linux_dirent64: inode, offset, record length, type, then the name.
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      if (*name < '0' || *name > '9') continue;
      const auto fd = static_cast<unsigned>(std::strtoul(name, nullptr, 10));
      if (static_cast<int>(fd) != listing && !kept(keep, count, fd)) close(static_cast<int>(fd));
    }
  }
  close(listing);
  return true;
}

// Closes every descriptor of this thread's table but the COUNT of KEEP, sorted.
void close_all_but(const unsigned* keep, std::size_t count) {
  unsigned first = 0;
  bool ranges = true;
  for (std::size_t k = 0; k < count && ranges; ++k) {
    if (keep[k] > first) ranges = close_range_of(first, keep[k] - 1);
    first = std::max(first, keep[k] + 1);
  }
  if (ranges && close_range_of(first, ~0U)) return;
  if (close_listed(keep, count)) return;
  // Neither: every number up to the limit.
  const long most = sysconf(_SC_OPEN_MAX);
  for (long fd = 0; fd < most; ++fd)
    if (!kept(keep, count, static_cast<unsigned>(fd))) close(static_cast<int>(fd));
}

}  // namespace

bool own_descriptor_table(const SearchState& search) {
  if (unshare(CLONE_FILES) != 0) return false;
  // The copy holds what every thread had open at this moment. Only the directory and the store
  // stay, and standard output and error: a thread that runs out of memory writes the records done
  // so far itself, and the sanitizers speak on standard error.
  // Slots not filled sort to the end, past COUNT.
  unsigned keep[5] = {1, 2, static_cast<unsigned>(search.dir), ~0U, ~0U};
  const std::size_t count = 3 + lending_descriptors(keep + 3);
  std::sort(keep, keep + 5);
  close_all_but(keep, count);
  return true;
}

}  // namespace filecsv

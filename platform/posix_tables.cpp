// A descriptor table for each measuring thread (Linux): an open or close in a shared table takes
// the table's lock, and past a few threads they wait on it more than on their files. A big file
// read by several threads stays one open file: a taker borrows the opener's descriptor through a
// pidfd of the opening thread.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "platform/posix.h"

namespace filecsv {

namespace {

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
// A pidfd for one thread rather than its process, whose table pidfd_getfd reads (Linux 6.9).
constexpr unsigned PIDFD_OF_THREAD = O_EXCL;

int thread_pidfd(std::uintptr_t holder) {
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(holder), PIDFD_OF_THREAD));
}

int fd_of(int pidfd, int theirs) {
  return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
}
#else
int thread_pidfd(std::uintptr_t) {
  errno = ENOSYS;
  return -1;
}
int fd_of(int, int) {
  errno = ENOSYS;
  return -1;
}
#endif

// Closes every descriptor from FIRST to LAST, as close_range does where the kernel has it.
void close_from(unsigned first, unsigned last) {
  if (first > last) return;
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  const long most = sysconf(_SC_OPEN_MAX);
  for (unsigned fd = first; fd <= last && static_cast<long>(fd) < most; ++fd)
    close(static_cast<int>(fd));
}

}  // namespace

bool tables_of_their_own() {
  // Borrowing from this very thread shows the calls are there and allowed.
  const int pidfd = thread_pidfd(descriptor_holder());
  if (pidfd < 0) return false;
  const int copy = fd_of(pidfd, pidfd);
  close(pidfd);
  if (copy < 0) return false;
  close(copy);
  return true;
}

bool own_descriptor_table(const SearchState& search) {
  if (unshare(CLONE_FILES) != 0) return false;
  // The copy holds what every thread had open at this moment. Only the directory stays, and
  // standard output and error: a thread that runs out of memory writes the records done so far
  // itself, and the sanitizers speak on standard error.
  unsigned kept[3] = {1, 2, static_cast<unsigned>(search.dir)};
  std::sort(kept, kept + 3);
  unsigned first = 0;
  for (const unsigned fd : kept) {
    if (fd >= first && fd > 0) close_from(first, fd - 1);
    first = std::max(first, fd + 1);
  }
  close_from(first, ~0U);
  return true;
}

std::uintptr_t descriptor_holder() { return static_cast<std::uintptr_t>(gettid()); }

bool borrow_file(std::uintptr_t holder, const File& theirs, File& mine) {
  const int pidfd = thread_pidfd(holder);
  if (pidfd < 0) return false;
  const int fd = fd_of(pidfd, static_cast<int>(theirs.handle));
  close(pidfd);
  if (fd < 0) return false;
  mine.handle = fd;
  return true;
}

}  // namespace filecsv

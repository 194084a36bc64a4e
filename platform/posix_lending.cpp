// Lending a big file's descriptor to threads of other tables (Linux), so that it stays one open
// file: through a pidfd of the opening thread where the kernel has one (6.9), else through a
// socket that every table holds, in which a copy of each lent descriptor waits (SCM_RIGHTS, on
// every kernel).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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

// How a lent descriptor reaches a thread of another table.
enum class Lending { pidfd, store };

// The store: a socket pair made in the shared table before threads copy it, so that every table
// holds both ends.
// It holds one message for each loan, its mark and a copy of the descriptor; a borrower takes the
// messages in turn and puts each back, keeping a copy of the one it came for.
struct Store {
  int in = -1;   // messages go in here
  int out = -1;  // and come out here
  std::mutex lock;
  std::size_t held = 0;    // messages in the socket
  std::uint64_t last = 0;  // the last mark given
};

Store store;

// The descriptors a process may have open for the store to be made, as for a queue of requests.
constexpr rlim_t FEWEST_TO_LEND = 1024;

// Whether borrowing from this very thread works: the calls are there and allowed.
bool pidfd_lends() {
  const int pidfd = thread_pidfd(descriptor_holder());
  if (pidfd < 0) return false;
  const int copy = fd_of(pidfd, pidfd);
  close(pidfd);
  if (copy < 0) return false;
  close(copy);
  return true;
}

Lending decide_lending() { return pidfd_lends() ? Lending::pidfd : Lending::store; }

// Decided once for the process.
Lending lending() {
  static const Lending way = decide_lending();
  return way;
}

// Makes the store where it is not yet made; with its lock held. Its ends take two descriptors of
// the table they are made in, so it is made only when threads are about to copy that table.
bool store_made() {
  if (store.in >= 0) return true;
  // Two of every table's descriptors are too many where a thread has few: there they share one.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < FEWEST_TO_LEND) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  store.in = pair[0];
  store.out = pair[1];
  return true;
}

// One message of the store: a mark, and room for one descriptor beside it.
struct Message {
  std::uint64_t mark = 0;
  iovec part{&mark, sizeof mark};
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  Message() {
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = room;
    header.msg_controllen = sizeof room;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

// Puts MARK and descriptor FD into the store without waiting: false when the socket is full.
bool put(std::uint64_t mark, int fd) {
  Message message;
  message.mark = mark;
  cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  return sendmsg(store.in, &message.header, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof mark;
}

// Takes the next message out of the store: false when none came. FD is -1 where its descriptor
// found no room in this thread's table, and the kernel closed it.
bool take(std::uint64_t& mark, int& fd) {
  Message message;
  fd = -1;
  if (recvmsg(store.out, &message.header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != sizeof mark)
    return false;
  mark = message.mark;
  const cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
  if (rights != nullptr && rights->cmsg_type == SCM_RIGHTS &&
      rights->cmsg_len == CMSG_LEN(sizeof(int)))
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
  return true;
}

// Walks the store's messages once, putting each back but the one of MARK where KEEP is false; the
// descriptor of MARK's is kept open in this thread's table when KEEP is true. A message that cannot
// go back, or whose descriptor found no room here, is lost: its loan lends no more. -1 when MARK's
// was not found. With the store's lock held.
int walk_store(std::uint64_t mark, bool keep) {
  int found = -1;
  for (std::size_t n = store.held; n > 0; --n) {
    std::uint64_t theirs = 0;
    int fd = -1;
    if (!take(theirs, fd)) {
      store.held = 0;  // none left to walk, whatever was counted
      break;
    }
    const bool mine = theirs == mark;
    // Its descriptor found no room here, it cannot go back, or it is the one taken out.
    const bool back = fd >= 0 && (!mine || keep) && put(theirs, fd);
    if (!back) --store.held;
    if (mine && keep)
      found = fd;
    else if (fd >= 0)
      close(fd);
    if (mine) break;
  }
  return found;
}

}  // namespace

// Every kernel lends one way or the other; a thread refused a table of its own shares the process's.
bool tables_of_their_own() {
  lending();  // decided here, on the listing's thread, before any worker asks
  return true;
}

bool ready_to_lend() {
  if (lending() == Lending::pidfd) return true;
  const std::lock_guard locked(store.lock);
  return store_made();
}

std::uintptr_t descriptor_holder() { return static_cast<std::uintptr_t>(gettid()); }

Loan lend_file(const File& file) {
  Loan loan{descriptor_holder(), file.handle, 0};
  if (lending() != Lending::store) return loan;
  const std::lock_guard locked(store.lock);
  if (!store_made()) return loan;
  const std::uint64_t mark = ++store.last;
  if (!put(mark, static_cast<int>(file.handle))) return loan;
  ++store.held;
  loan.mark = mark;
  return loan;
}

bool borrow_file(const Loan& loan, File& mine) {
  int fd = -1;
  if (lending() == Lending::pidfd) {
    const int pidfd = thread_pidfd(loan.holder);
    if (pidfd < 0) return false;
    fd = fd_of(pidfd, static_cast<int>(loan.handle));
    close(pidfd);
  } else if (loan.mark != 0) {
    const std::lock_guard locked(store.lock);
    fd = walk_store(loan.mark, true);
  }
  if (fd < 0) return false;
  mine.handle = fd;
  return true;
}

void end_loan(const Loan& loan) {
  if (loan.mark == 0) return;
  const std::lock_guard locked(store.lock);
  walk_store(loan.mark, false);
}

std::size_t lending_descriptors(unsigned* keep) {
  const std::lock_guard locked(store.lock);
  if (store.in < 0) return 0;
  keep[0] = static_cast<unsigned>(store.in);
  keep[1] = static_cast<unsigned>(store.out);
  return 2;
}

}  // namespace filecsv

// The floor for listing many cached small files: only the kernel work such a listing needs. The
// directory read and its names sorted on one thread, then on THREADS threads every regular file
// opened, its status taken, its text read whole (up to 64 KiB) and closed, writing nothing: with
// plain calls ("plain"), or with each batch of 64 opens, then reads, then closes made together
// through io_uring ("ring"); with "own", each thread with a descriptor table of its own, so that its
// opens and closes take no lock another thread waits on (where the system refuses one, the shared
// table, said on standard error). Usage: cached_floor DIR plain|ring THREADS [own]
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/regular_names.h"
#include "bench/ring_batch.h"

namespace {

constexpr std::size_t BATCH = 64;
constexpr std::size_t MOST_READ = 64 * 1024;

// Main fills dir and names before it starts the threads, and they only read them from then on, so
// just the two counters need to be atomic.
struct Shared {
  int dir = -1;
  std::vector<std::string> names;
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned long long> bytes{0};
};

void plain_calls(Shared& shared) {
  static thread_local char buffer[MOST_READ];
  // The atomic next++ hands each index to one thread alone, so a quicker thread simply takes more
  // files. The first index past the end stops the thread.
  for (std::size_t at; (at = shared.next++) < shared.names.size();) {
    const int fd = openat(shared.dir, shared.names[at].c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct statx status;
    statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE | STATX_MTIME, &status);
    // A file of 70,000 bytes asks for 65,536, and one of size 0 makes no read call.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(status.stx_size, MOST_READ));
    const ssize_t got = size > 0 ? pread(fd, buffer, size, 0) : 0;
    if (got > 0) shared.bytes += static_cast<unsigned long long>(got);
    close(fd);
  }
}

void ring_calls(Shared& shared) {
  io_uring ring;
  // The fallback is chosen by each thread for itself. Both kinds of loop claim from the same
  // counter, so they can share one list.
  if (io_uring_queue_init(BATCH, &ring, 0) != 0) return plain_calls(shared);
  // A slice is 65,536 / 64 * 16 = 16,384 bytes, and the 64 slices take 1 MiB a thread, kept off
  // its stack. A longer file is read here only to the end of its slice.
  static thread_local char buffers[BATCH][MOST_READ / BATCH * 16];
  constexpr std::size_t SLICE = sizeof buffers[0];
  for (;;) {
    // With 150 names the claims begin at 0, 64 and 128, the last for 22 files; a claim at 192 ends
    // the loop.
    const std::size_t first = shared.next.fetch_add(BATCH);
    if (first >= shared.names.size()) break;
    const std::size_t count = std::min(BATCH, shared.names.size() - first);
    int fds[BATCH];
    for (std::size_t i = 0; i < count; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_openat(sqe, shared.dir, shared.names[first + i].c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
      // Completions may arrive in another order than the requests, so the tag leads each result to
      // its file's place in fds: a descriptor, or a negative error.
      io_uring_sqe_set_data64(sqe, i);
    }
    carry_out(ring, count, fds);
    std::size_t reads = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i] < 0) continue;
      struct statx status;
      statx(fds[i], "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE | STATX_MTIME, &status);
      const auto size = static_cast<unsigned>(std::min<std::uint64_t>(status.stx_size, SLICE));
      if (size == 0) continue;
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_read(sqe, fds[i], buffers[i], size, 0);
      io_uring_sqe_set_data64(sqe, i);
      ++reads;
    }
    int got[BATCH];
    // A file that did not open or is empty gets no read and so no completion; its place must
    // already hold 0 when the sizes are added up.
    std::fill(got, got + BATCH, 0);
    carry_out(ring, reads, got);
    std::size_t closes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (got[i] > 0) shared.bytes += static_cast<unsigned long long>(got[i]);
      if (fds[i] < 0) continue;
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_close(sqe, fds[i]);
      io_uring_sqe_set_data64(sqe, i);
      ++closes;
    }
    int closed[BATCH];
    carry_out(ring, closes, closed);
  }
  io_uring_queue_exit(&ring);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[2], "plain") != 0 && std::strcmp(argv[2], "ring") != 0)) {
    std::fprintf(stderr, "usage: cached_floor DIR plain|ring THREADS [own]\n");
    return 2;
  }
  Shared shared;
  shared.dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!regular_names(shared.dir, shared.names)) {
    std::perror(argv[1]);
    return 1;
  }
  std::sort(shared.names.begin(), shared.names.end());
  const bool ring = std::strcmp(argv[2], "ring") == 0;
  const bool own = argc > 4 && std::strcmp(argv[4], "own") == 0;
  std::atomic<bool> refused{false};
  std::vector<std::thread> threads;
  for (long i = 0; i < std::strtol(argv[3], nullptr, 10); ++i)
    threads.emplace_back([&] {
      // A copy of the table as it is now: the directory, the standard streams, and whatever
      // another thread holds this moment, which its reads never touch.
      if (own && unshare(CLONE_FILES) != 0) refused = true;
      ring ? ring_calls(shared) : plain_calls(shared);
    });
  for (std::thread& thread : threads) thread.join();
  if (refused) std::fprintf(stderr, "cached_floor: a table of its own was refused: shared\n");
  std::printf("%zu files, %llu bytes\n", shared.names.size(), shared.bytes.load());
  return 0;
}

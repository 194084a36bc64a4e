// Where the time of a listing of many small files goes: each system call filecsv makes for them,
// timed as a phase of its own over every file, on one thread, in the order filecsv makes them. Each
// call alone, as filecsv makes them with FILECSV_IO_URING=0; with "together", the opens, reads and
// closes of each chunk of 64 made together through io_uring, as filecsv makes them by default.
// Usage: phases DIRECTORY [CHUNK] [together]   (files are opened CHUNK at a time, 256 by default)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/regular_names.h"

#if defined(PHASES_IO_URING)
#include "bench/ring_batch.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The loop over chunks adds to seconds piece by piece, so a phase's time is its sum over all
// files.
struct Phase {
  const char* name;
  double seconds = 0;
};

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: phases DIRECTORY [CHUNK]\n");
    return 2;
  }
  // The word is looked for only in third place, so a CHUNK must come before it, though its value
  // is then ignored in favour of 64.
  const bool together = argc > 3 && std::strcmp(argv[3], "together") == 0;
#if defined(PHASES_IO_URING)
  // The ring has 64 entries, as many as a chunk has files in this mode, so a whole chunk of
  // requests fits before carry_out submits it. Without "together" it is never set up, and each use
  // below is guarded by that flag.
  io_uring ring;
  if (together && io_uring_queue_init(64, &ring, 0) != 0) {
    std::fprintf(stderr, "phases: io_uring refused\n");
    return 1;
  }
#else
  if (together) {
    std::fprintf(stderr, "phases: built without liburing\n");
    return 1;
  }
#endif
  // A chunk's files are all open at once, so CHUNK has to stay under the process's limit on
  // descriptors.
  const std::size_t chunk = together ? 64 : argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  Phase read_dir{"directory read"}, sort{"sort"}, open_phase{"open"}, status{"status (statx)"},
      read_phase{"read"}, close_phase{"close"}, write_phase{"write (to /dev/null)"},
      find_like{"find's status call (fstatat), for comparison"};

  auto start = Clock::now();
  const int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  if (!regular_names(dir, names)) {
    std::perror(argv[1]);
    return 1;
  }
  read_dir.seconds = since(start);

  start = Clock::now();
  std::sort(names.begin(), names.end());
  sort.seconds = since(start);

  // Place i in both arrays belongs to names[first + i]. Each chunk overwrites the one before, and
  // a shorter last chunk uses only the front.
  std::vector<int> fds(chunk);
  std::vector<struct statx> statuses(chunk);
  std::vector<char> out;
  // Calls made alone each read into the start of the block; together, it is divided into 64 slices
  // of 4,096 bytes, since reads in flight at once cannot share a place.
  static char block[256 * 1024];
  long long checksum = 0;
  // With 600 files and chunks of 256, the counts are 256, 256 and 88.
  for (std::size_t first = 0; first < names.size(); first += chunk) {
    const std::size_t count = std::min(chunk, names.size() - first);
    start = Clock::now();
    // A name may have come to mean something else since the directory was read: O_NONBLOCK keeps
    // the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
#if defined(PHASES_IO_URING)
    if (together) {
      for (std::size_t i = 0; i < count; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_openat(sqe, dir, names[first + i].c_str(), flags, 0);
        io_uring_sqe_set_data64(sqe, i);
      }
      carry_out(ring, count, fds.data());
    }
#endif
    for (std::size_t i = 0; !together && i < count; ++i)
      fds[i] = openat(dir, names[first + i].c_str(), flags);
    open_phase.seconds += since(start);
    start = Clock::now();
    // The status calls are made one by one in both modes. They must come before the reads, which
    // take their lengths from them.
    for (std::size_t i = 0; i < count; ++i)
      statx(fds[i], "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME,
            &statuses[i]);
    status.seconds += since(start);
    start = Clock::now();
#if defined(PHASES_IO_URING)
    if (together) {
      // Each file into its own slice of the block, as filecsv's batches read.
      std::size_t reads = 0;
      int got[64];
      for (std::size_t i = 0; i < count; ++i) {
        // A file of 10,000 bytes is read only to 4,096 here but whole by the calls made alone, so
        // the checksums of the two modes can differ.
        const auto size =
            static_cast<unsigned>(std::min<std::uint64_t>(statuses[i].stx_size, sizeof block / 64));
        // An empty file gets no completion to fill its place, and the sum below reads every place
        // up to count.
        got[i] = 0;
        if (size == 0) continue;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_read(sqe, fds[i], block + i * (sizeof block / 64), size, 0);
        io_uring_sqe_set_data64(sqe, i);
        ++reads;
      }
      carry_out(ring, reads, got);
      for (std::size_t i = 0; i < count; ++i) checksum += got[i];
    }
#endif
    for (std::size_t i = 0; !together && i < count; ++i) {
      const auto size = std::min<std::uint64_t>(statuses[i].stx_size, sizeof block);
      if (size > 0) checksum += pread(fds[i], block, size, 0);
    }
    read_phase.seconds += since(start);
    start = Clock::now();
#if defined(PHASES_IO_URING)
    if (together) {
      int closed[64];
      for (std::size_t i = 0; i < count; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_close(sqe, fds[i]);
        io_uring_sqe_set_data64(sqe, i);
      }
      carry_out(ring, count, closed);
    }
#endif
    for (std::size_t i = 0; !together && i < count; ++i) close(fds[i]);
    close_phase.seconds += since(start);
    start = Clock::now();
    // Formatting the lines counts towards the write phase, as do the writes after the last chunk.
    for (std::size_t i = 0; i < count; ++i) {
      char line[512];
      const int length = std::snprintf(line, sizeof line, "%s,%lld,2001/02/03 09:05,%d,%d\r\n",
                                       names[first + i].c_str(),
                                       static_cast<long long>(statuses[i].stx_size), 1, 2);
      // This copies length bytes out of line, so the text must fit its 512; a name of 255 bytes
      // leaves 257 for the rest.
      out.insert(out.end(), line, line + length);
    }
    write_phase.seconds += since(start);
  }
  start = Clock::now();
  const int null = open("/dev/null", O_WRONLY);
  // For 150,000 bytes the writes are of 65,536, 65,536 and 18,928.
  for (std::size_t at = 0; at < out.size(); at += 65536)
    checksum += write(null, out.data() + at, std::min<std::size_t>(65536, out.size() - at));
  write_phase.seconds += since(start);
  start = Clock::now();
  for (const std::string& name : names) {
    struct stat st;
    checksum += fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  find_like.seconds = since(start);

  double total = 0;
  std::printf("%zu files, one thread, %s (checksum %lld)\n\n", names.size(),
              together ? "opens, reads and closes together" : "each call alone", checksum);
  std::printf("| phase | s | µs a file | share |\n|---|---|---|---|\n");
  // find_like is left out of the total, so the shares divide only the seven phases before it.
  for (const Phase* phase :
       {&read_dir, &sort, &open_phase, &status, &read_phase, &close_phase, &write_phase})
    total += phase->seconds;
  // Adding 0.5 before the cut to int rounds to the nearest percent: 12.5 becomes 13, so the shares
  // need not add up to exactly 100. The string made for a share lives until printf returns.
  for (const Phase* phase : {&read_dir, &sort, &open_phase, &status, &read_phase, &close_phase,
                             &write_phase, &find_like})
    std::printf(
        "| %s | %.4f | %.2f | %s |\n", phase->name, phase->seconds,
        phase->seconds * 1e6 / static_cast<double>(names.size()),
        phase == &find_like
            ? ""
            : (std::to_string(static_cast<int>(100 * phase->seconds / total + 0.5)) + "%").c_str());
  std::printf("| all of filecsv's | %.4f | %.2f | 100%% |\n", total,
              total * 1e6 / static_cast<double>(names.size()));
  return 0;
}

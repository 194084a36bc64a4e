// Where the time of a listing of many small files goes: each system call filecsv makes for them,
// timed as a phase of its own over every file, on one thread, in the order filecsv makes them.
// Usage: phases DIRECTORY [CHUNK]   (files are opened CHUNK at a time, 256 by default)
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

namespace {

using Clock = std::chrono::steady_clock;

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
  const std::size_t chunk = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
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

  std::vector<int> fds(chunk);
  std::vector<struct statx> statuses(chunk);
  std::vector<char> out;
  static char block[256 * 1024];
  long long checksum = 0;
  for (std::size_t first = 0; first < names.size(); first += chunk) {
    const std::size_t count = std::min(chunk, names.size() - first);
    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
      fds[i] = openat(dir, names[first + i].c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    open_phase.seconds += since(start);
    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
      statx(fds[i], "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME,
            &statuses[i]);
    status.seconds += since(start);
    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      const auto size = std::min<std::uint64_t>(statuses[i].stx_size, sizeof block);
      if (size > 0) checksum += pread(fds[i], block, size, 0);
    }
    read_phase.seconds += since(start);
    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) close(fds[i]);
    close_phase.seconds += since(start);
    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      char line[512];
      const int length = std::snprintf(line, sizeof line, "%s,%lld,2001/02/03 09:05,%d,%d\r\n",
                                       names[first + i].c_str(),
                                       static_cast<long long>(statuses[i].stx_size), 1, 2);
      out.insert(out.end(), line, line + length);
    }
    write_phase.seconds += since(start);
  }
  start = Clock::now();
  const int null = open("/dev/null", O_WRONLY);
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
  std::printf("%zu files, one thread (checksum %lld)\n\n", names.size(), checksum);
  std::printf("| phase | s | µs a file | share |\n|---|---|---|---|\n");
  for (const Phase* phase :
       {&read_dir, &sort, &open_phase, &status, &read_phase, &close_phase, &write_phase})
    total += phase->seconds;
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

// The floor for listing a directory with a number of requests in flight: the directory read, then
// every regular file opened, its status taken from the open, its first 64 KiB read and closed, on
// THREADS threads from the start, in no order, writing nothing. Usage: request_floor DIR THREADS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/regular_names.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: request_floor DIR THREADS\n");
    return 2;
  }
  const int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  if (!regular_names(dir, names)) {
    std::perror(argv[1]);
    return 1;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned long long> bytes{0};
  std::vector<std::thread> threads;
  for (long i = 0; i < std::strtol(argv[2], nullptr, 10); ++i)
    threads.emplace_back([&] {
      static thread_local char buffer[64 * 1024];
      for (std::size_t at; (at = next++) < names.size();) {
        const int fd = openat(dir, names[at].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct statx status;
        statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE, &status);
        const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
        if (got > 0) bytes += static_cast<unsigned long long>(got);
        close(fd);
      }
    });
  for (std::thread& thread : threads) thread.join();
  std::printf("%zu files, %llu bytes\n", names.size(), bytes.load());
  return 0;
}

/*
 * Runs a listing inside the test process with descriptor 1 pointed at a file, then reads that file
 * back as a string to compare. A search begun from a pattern goes through the same capture as one
 * already begun. Descriptor 1 belongs to the whole process, so captures must not overlap, and
 * whatever else prints meanwhile lands in the file. Thread counts come from polling the task names
 * in /proc on a separate thread.
 */
#include "driver_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "listing/output.h"
#include "platform/platform.h"

namespace filecsv::test {

int names_in(const char* path, std::vector<std::string>* names) {
  // Opened with open, which the thread sanitizer sees, not opendir, which it does not: it then
  // knows the descriptor as this thread's, whoever had its number before.
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
  // Once fdopendir succeeds, closedir closes fd too; when it fails, fd is still ours to close.
  if (!dir) {
    close(fd);
    return -1;
  }
  int count = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++count;
    if (names != nullptr) names->push_back(name);
  }
  return count;
}

int workers_of_this_process() {
  std::vector<std::string> tasks;
  if (names_in("/proc/self/task", &tasks) < 0) return -1;
  int count = 0;
  for (const std::string& task : tasks) {
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::string name;
    // A thread that ended after its directory was read has no name left to read, and is not
    // counted.
    if (std::getline(comm, name) && name == THREAD_NAME) ++count;
  }
  return count;
}

long vm_size_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::atol(line.c_str() + 7);
  return 0;
}

ThreadWatch::ThreadWatch() {
  watcher_ = std::thread([this] {
    while (watching_) {
      most_ = std::max(most_.load(), workers_of_this_process());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Those of a listing before, not yet joined: none, unless a test left a runner going.
  before_ = workers_of_this_process();
}

Caught list_with(const std::string& pattern, ThreadPlan plan, const std::string& out_path,
                 MeasureCalls calls, ThreadWatch* watch) {
  Found found;
  SearchNote error;
  const Search search = find_first(pattern.c_str(), found, error);
  if (!search) return {};
  return list_found(*search, found, plan, out_path, calls, watch);
}

Caught list_found(SearchState& search, Found& found, ThreadPlan plan, const std::string& out_path,
                  MeasureCalls calls, ThreadWatch* watch) {
  // Text still buffered from before would otherwise be written into the capture file.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int caught = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(caught, STDOUT_FILENO);
  close(caught);
  Caught listed;
  {
    Output out;
    try {
      list_entries(search, found, out, plan, calls);
    } catch (...) {
      // Held rather than passed on, so that standard output is put back first and the caller still
      // sees what was written before the failure.
      listed.thrown = std::current_exception();
    }
    if (watch != nullptr) watch->stop();
    EXPECT_TRUE(finish_output(out)) << out.error;
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::ifstream in(out_path, std::ios::binary);
  listed.out.assign(std::istreambuf_iterator<char>(in), {});
  return listed;
}

void make_mixed(const TempDir& dir, int files) {
  for (int i = 0; i < files; ++i) {
    // File 100, for example, gets 3 x's and then 9 lines of 6 bytes, 57 bytes in all; file 0 is
    // empty.
    std::string text(static_cast<std::size_t>(i % 97), 'x');
    for (int line = 0; line < i % 13; ++line) text += "line\r\n";
    std::string name = "f";  // built up: GCC 12 warns wrongly of "f" + std::to_string(i)
    name += std::to_string(i);
    dir.file(name, text);
  }
  std::string big;
  // Lines run from 0 to 599 y's and start over; the last may carry the size a little past 20 MiB.
  for (int i = 0; big.size() < (20 << 20); ++i)
    big += std::string(static_cast<std::size_t>(i % 600), 'y') + "\r\n";
  dir.file("f_big", big);
}

}  // namespace filecsv::test

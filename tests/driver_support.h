// What the listing's in-process tests share: a listing run with its output caught, a watch on the
// threads it starts, and what /proc says of this process.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner.h"
#include "listing/entry.h"
#include "test_support.h"

namespace filecsv::test {

// The listing's own threads (THREAD_NAME) this process runs now, and no one else's: not the
// system's io_uring workers, not a sanitizer's; -1 where /proc cannot tell.
int workers_of_this_process();

// How many names directory PATH holds, but "." and "..", each put in NAMES where given; -1 where it
// cannot be read.
int names_in(const char* path, std::vector<std::string>* names = nullptr);

// The address space this process holds, in KiB; 0 where /proc cannot tell.
long vm_size_kib();

// The most of the listing's threads this process ran at once while it lived, beyond those it had
// when it began, looked at every 200 microseconds.
class ThreadWatch {
 public:
  ThreadWatch();
  ~ThreadWatch() { stop(); }
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;
  int added() {
    stop();
    return most_.load() - before_;
  }
  // Stops watching: the watcher opens files, which must not take a descriptor the test is about to
  // reuse.
  void stop() {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  std::atomic<bool> watching_{true};
  std::atomic<int> most_{0};
  int before_ = 0;
  std::thread watcher_;
};

struct Caught {
  std::string out;
  std::exception_ptr thrown;
};

// Lists PATTERN in this process as the pool does under PLAN, its standard output caught in a file.
// WATCH, if any, is stopped once the listing is done and before standard output is closed, so that
// it cannot take that descriptor.
Caught list_with(const std::string& pattern, ThreadPlan plan, const std::string& out_path,
                 MeasureCalls calls = {}, ThreadWatch* watch = nullptr);

// The same for a search already begun: SEARCH, whose first entry is FOUND.
Caught list_found(SearchState& search, Found& found, ThreadPlan plan, const std::string& out_path,
                  MeasureCalls calls = {}, ThreadWatch* watch = nullptr);

// Writes FILES small files of varied lines to DIR, "f0" on, and one big one read in parts, "f_big".
void make_mixed(const TempDir& dir, int files);

}  // namespace filecsv::test

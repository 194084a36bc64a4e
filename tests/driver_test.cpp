#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "listing/output.h"
#include "listing/driver.h"
#include "listing/entry.h"
#include "listing/runner.h"
#include "listing/window.h"
#include "platform/together.h"
#include "fake_ring.h"
#include "test_support.h"

namespace filecsv {
namespace {

using test::TempDir;

int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

// The most threads this process ran at once while it lived, beyond those it had when it began.
class ThreadWatch {
 public:
  ThreadWatch() {
    watcher_ = std::thread([this] {
      while (watching_) {
        most_ = std::max(most_.load(), threads_of_this_process());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // This thread, the watcher and any a sanitizer runs, before the listing starts any.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    before_ = threads_of_this_process();
  }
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
                 Measures measures = {}, ThreadWatch* watch = nullptr) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int caught = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(caught, STDOUT_FILENO);
  close(caught);
  Caught listed;
  {
    Output out;
    Found found;
    SearchNote error;
    const Search search = find_first(pattern.c_str(), found, error);
    try {
      if (search) list_entries(*search, found, out, plan, measures);
    } catch (...) {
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

// Many small files of varied lines, and one big one read in parts.
void make_mixed(const TempDir& dir, int files) {
  for (int i = 0; i < files; ++i) {
    std::string text(static_cast<std::size_t>(i % 97), 'x');
    for (int line = 0; line < i % 13; ++line) text += "line\r\n";
    std::string name = "f";  // built up: GCC 12 warns wrongly of "f" + std::to_string(i)
    name += std::to_string(i);
    dir.file(name, text);
  }
  std::string big;
  for (int i = 0; big.size() < (20 << 20); ++i)
    big += std::string(static_cast<std::size_t>(i % 600), 'y') + "\r\n";
  dir.file("f_big", big);
}

// The records are the same, in the same order, with one thread, a few, many, and a pool that grows
// from one; the growing pool starts threads where a processor is left idle.
TEST(Driver, ListingIsTheSameAtAnyThreadCount) {
  TempDir dir;
  make_mixed(dir, 10000);
  TempDir out_dir;
  const std::string pattern = dir.path() + "/f*";
  const Caught one = list_with(pattern, {1, 1}, out_dir.path() + "/one");
  ASSERT_FALSE(one.thrown);
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 10001);
  const ThreadPlan plans[] = {{2, 2}, {8, 8}, {256, 256}, {1, MAX_THREADS}};
  for (const ThreadPlan plan : plans) {
    ThreadWatch watch;
    const Caught listed = list_with(pattern, plan, out_dir.path() + "/many", {}, &watch);
    const int added = watch.added();
    EXPECT_FALSE(listed.thrown);
    EXPECT_TRUE(listed.out == one.out) << plan.start << " to " << plan.most << " threads";
    EXPECT_LE(added, plan.most - 1) << "the listing's own thread is one of the pool";
    if (plan.start < plan.most && available_processors() > 1) {
      EXPECT_GT(added, 0);
    }
  }
}

// FILECSV_THREADS fixes the pool when it is a number from 1 to 256; anything else leaves the default.
TEST(Driver, ThreadsFromTheEnvironment) {
  const char* outside = std::getenv("FILECSV_THREADS");
  const std::string kept = outside ? outside : "";
  const ThreadPlan by_default = {std::min(MAX_THREADS, 2 * available_processors()), MAX_THREADS};
  struct PlanCase {
    const char* value;  // nullptr: unset
    ThreadPlan plan;
  };
  const PlanCase cases[] = {
      {"1", {1, 1}},       {"8", {8, 8}},         {"64", {64, 64}},
      {"256", {256, 256}}, {nullptr, by_default}, {"", by_default},
      {"0", by_default},   {"257", by_default},   {"-2", by_default},
      {"4x", by_default},  {"many", by_default},  {"99999999999999999999", by_default},
  };
  for (const PlanCase& c : cases) {
    if (c.value)
      setenv("FILECSV_THREADS", c.value, 1);
    else
      unsetenv("FILECSV_THREADS");
    const ThreadPlan plan = listing_threads();
    EXPECT_EQ(plan.start, c.plan.start) << (c.value ? c.value : "unset");
    EXPECT_EQ(plan.most, c.plan.most) << (c.value ? c.value : "unset");
  }
  if (outside)
    setenv("FILECSV_THREADS", kept.c_str(), 1);
  else
    unsetenv("FILECSV_THREADS");
}

// A big file's parts are read by the pool's threads, not by threads of their own: however many big
// files are listed, no more threads measure than the listing may run.
TEST(Driver, BigFilesStayWithinTheThreadBudget) {
  if (threads_of_this_process() == 0) GTEST_SKIP() << "no /proc/self/status here";
  TempDir dir;
  // Sparse: no disk, and zeros make a text without a line end, read in parts all the same.
  const std::string first = dir.file("big00", "");
  ASSERT_EQ(truncate(first.c_str(), 40 << 20), 0);
  for (int i = 1; i < 16; ++i)
    ASSERT_EQ(link(first.c_str(),
                   (dir.path() + "/big" + (i < 10 ? "0" : "") + std::to_string(i)).c_str()),
              0);
  TempDir out_dir;
  const std::string pattern = dir.path() + "/big*";
  ThreadWatch watch;
  const Caught eight = list_with(pattern, {8, 8}, out_dir.path() + "/eight", {}, &watch);
  EXPECT_LE(watch.added(), 7);
  const Caught one = list_with(pattern, {1, 1}, out_dir.path() + "/one");
  EXPECT_EQ(eight.out, one.out);
  EXPECT_NE(one.out.find("big15,41943040,"), std::string::npos) << one.out;
}

// Each part takes a while, so that the threads started for the parts are still there when the
// watch looks, however busy the machine.
PartCount slow_part(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return count_part(file, begin, end, block);
}

// A listing of one big file reads its parts on threads started for them, as many as the budget
// allows, where the processors are more than one.
TEST(Driver, OneBigFileIsReadOnSeveralThreads) {
  if (threads_of_this_process() == 0) GTEST_SKIP() << "no /proc/self/status here";
  TempDir dir;
  const std::string big = dir.file("big", "");
  ASSERT_EQ(truncate(big.c_str(), 40 << 20), 0);
  TempDir out_dir;
  ThreadWatch watch;
  const Caught four = list_with(dir.path() + "/big", {4, 4}, out_dir.path() + "/four",
                                Measures{.count = slow_part}, &watch);
  const int added = watch.added();
  EXPECT_GE(added, 1) << "the parts were read by the listing's thread alone";
  EXPECT_LE(added, 3);
  EXPECT_NE(four.out.find("big,41943040,"), std::string::npos) << four.out;
}

// The address space this process holds, in KiB; 0 where /proc cannot tell.
long vm_size_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::atol(line.c_str() + 7);
  return 0;
}

// Each entry waits a little, as one across a network does, so that many threads are busy at once.
Opened slow_open(const SearchState& search, const Found& found, File& file, FileInfo& info,
                 EntryMeasures& measures) {
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return open_measured(search, found, file, info, measures);
}

// Threads that leave a pool made smaller give back their stacks and read blocks while the listing
// goes on, not when it ends.
TEST(Driver, ThreadsThatLeaveGiveTheirMemoryBack) {
  if (vm_size_kib() == 0) GTEST_SKIP() << "no /proc/self/status here";
  // No 32-bit process holds 4 GiB: this is an emulator's, which keeps what its guest unmaps.
  if (sizeof(void*) == 4 && vm_size_kib() >= 4L << 20)
    GTEST_SKIP() << "the address space shown is the emulator's";
  // As the program does: read blocks outside the heap.
  prepare_memory();
  TempDir dir;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    dir.file(name, "text\n");
  }
  Found found;
  SearchNote note;
  const Search search = find_first((dir.path() + "/*").c_str(), found, note);
  ASSERT_TRUE(search);
  const auto window = std::make_unique<Window>();
  slot_to_fill(*window)->found = std::move(found);
  fill(*window);
  RunnerHandle runner = start_runner(*search, *window, Measures{.open = slow_open});
  constexpr std::size_t MANY = 48;
  resize(*runner, MANY, 1);
  const int threads_before = threads_of_this_process();
  int threads_many = 0;
  long many = 0;
  long after = 0;
  bool more = true;
  std::size_t written_so_far = 0;
  for (;;) {
    for (Slot* slot = slot_to_fill(*window); more && slot != nullptr;
         slot = slot_to_fill(*window)) {
      more = find_next(*search, slot->found);
      if (more) fill(*window);
    }
    const Range ready = next_to_write(*runner, more && slot_to_fill(*window) != nullptr, 0.01);
    ASSERT_FALSE(ready.empty() && failed(*runner));
    written(*runner, ready);
    written_so_far += ready.end - ready.first;
    if (many == 0 && written_so_far >= 500) {
      many = vm_size_kib();
      threads_many = threads_of_this_process();
      resize(*runner, 1, 1);
    }
    if (!more && all_written(*window)) break;
  }
  after = vm_size_kib();
  const int threads_after = threads_of_this_process();
  finish(std::move(runner));
  // Each thread held a stack, at least 128 KiB, and a read block; the stacks of most of them must
  // be back. (A read block may come from a heap this process's earlier tests left free, where it
  // stays; in the program each is mapped on its own.)
  const int started = threads_many - threads_before;
  ASSERT_GE(started, static_cast<int>(MANY) / 2) << "the pool did not grow";
  EXPECT_LE(threads_after - threads_before, 2);
  const long held = static_cast<long>(started) * 128;
  EXPECT_LE(after, many - held / 2)
      << "before the shrink " << many << " KiB with " << started << " threads, after " << after;
}

// What the measures in a test do: a lent part of the big file is slow, and the entry "fail" throws
// once a lent part is being read.
std::atomic<bool> part_reading{false};
std::atomic<bool> read_a_closed_file{false};
std::atomic<int> throw_kind{0};  // 0: std::bad_alloc, 1: another exception
std::atomic<std::thread::id> lender{};
std::atomic<bool> lent_to_another{false};

PartCount slow_lent_part(const File& file, std::uint64_t begin, std::uint64_t end,
                         ReadBlock& block) {
  // The first part is the lender's own. It waits until another thread has taken a part, so that
  // the lender's wait is what this test sees, however slowly the helpers come.
  if (begin == 0) {
    lender = std::this_thread::get_id();
    for (int i = 0; i < 5000 && !lent_to_another; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (begin > 0) {
    if (std::this_thread::get_id() != lender.load()) lent_to_another = true;
    part_reading = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (fcntl(static_cast<int>(file.handle), F_GETFD) < 0) read_a_closed_file = true;
  }
  return count_part(file, begin, end, block);
}

Opened failing_open(const SearchState& search, const Found& found, File& file, FileInfo& info,
                    EntryMeasures& measures) {
  if (found.name == "fail") {
    for (int i = 0; i < 5000 && !part_reading; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (throw_kind == 0) throw std::bad_alloc();
    throw std::runtime_error("a test's failure");
  }
  return open_measured(search, found, file, info, measures);
}

// A thread that lent parts of its big file waits for every one of them, whatever failed elsewhere
// meanwhile: the file and the counts they write into outlive them. The failure comes out of the
// listing as it was thrown, out of memory or not.
TEST(Driver, LenderWaitsForItsPartsWhenAThreadFails) {
  TempDir dir;
  const std::string big = dir.file("a_big", "");
  ASSERT_EQ(truncate(big.c_str(), 40 << 20), 0);
  dir.file("fail", "x\n");
  for (int i = 0; i < 40; ++i) {
    std::string name = "m";
    name += std::to_string(i);
    dir.file(name, "text\n");
  }
  TempDir out_dir;
  for (const int kind : {0, 1}) {
    part_reading = false;
    read_a_closed_file = false;
    lent_to_another = false;
    throw_kind = kind;
    const Caught listed = list_with(dir.path() + "/*", {4, 4}, out_dir.path() + "/out",
                                    Measures{failing_open, slow_lent_part});
    ASSERT_TRUE(listed.thrown) << kind;
    bool out_of_memory = false;
    try {
      std::rethrow_exception(listed.thrown);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(out_of_memory, kind == 0);
    EXPECT_TRUE(lent_to_another) << "no part was read on a thread other than the lender's";
    EXPECT_FALSE(read_a_closed_file) << "a lent part outlived its file";
    EXPECT_EQ(listed.out.find("fail,"), std::string::npos) << "nothing after a failure is written";
  }
}

}  // namespace
}  // namespace filecsv

namespace filecsv {
namespace {

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// A queue of requests that fails as a kernel under pressure may, or that does not know a request,
// leaves the listing as it is with each request made alone, at any thread count, and leaves no file
// open: every call is looked at, and a batch that cannot go on is finished alone.
TEST(Driver, FailingRequestsTogetherListAsEachAlone) {
  TempDir dir;
  make_mixed(dir, 3000);
  for (int i = 0; i < 20; ++i) {
    std::string target = "f";  // built up: GCC 12 warns wrongly of "f" + std::to_string(i)
    target += std::to_string(i * 7);
    std::string link = dir.path();
    link += "/f_link";
    link += std::to_string(i);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  }
  TempDir out_dir;
  const std::string pattern = dir.path() + "/f*";
  const Caught alone = list_with(pattern, {1, 1}, out_dir.path() + "/alone", {.ring = nullptr});
  ASSERT_FALSE(alone.thrown);
  const test::RingFaults cases[] = {
      {"every 3rd call EINTR", 3, EINTR},
      {"every 3rd call EAGAIN", 3, EAGAIN},
      {"every 3rd call EBUSY", 3, EBUSY},
      {"every 3rd call ENOMEM", 3, ENOMEM},
      {"every 50th call EAGAIN", 50, EAGAIN},
      {"every call EPERM", 1, EPERM},
      {"half taken", 0, 0, true},
      {"half taken, every 7th call EINTR", 7, EINTR, true},
      {"opens refused", 0, 0, false, true, RingRequest::Op::open},
      {"reads refused", 0, 0, false, true, RingRequest::Op::read},
      {"closes refused", 0, 0, false, true, RingRequest::Op::close},
      {"nothing fails", 0, 0},
  };
  const ThreadPlan plans[] = {{1, 1}, {2, 2}, {8, 8}, {256, 256}};
  for (const test::RingFaults& faults : cases) {
    for (const ThreadPlan plan : plans) {
      const int before = open_descriptors();
      const Caught listed =
          list_with(pattern, plan, out_dir.path() + "/faulty", {.ring = test::fake_ring(faults)});
      EXPECT_FALSE(listed.thrown) << faults.label;
      EXPECT_TRUE(listed.out == alone.out) << faults.label << ", " << plan.start << " threads";
      EXPECT_EQ(open_descriptors(), before) << faults.label << ", " << plan.start << " threads";
    }
  }
}

}  // namespace
}  // namespace filecsv

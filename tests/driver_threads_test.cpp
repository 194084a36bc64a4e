// The pool's threads over a listing's life: those that leave give their memory back, and a thread
// that lent parts of its file waits for them whatever fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "driver_support.h"
#include "listing/runner.h"
#include "listing/window.h"

namespace filecsv {
namespace {

using test::Caught;
using test::list_with;
using test::TempDir;
using test::vm_size_kib;
using test::workers_of_this_process;

// Each entry waits a little, as one across a network does, so that many threads are busy at once.
Opened slow_open(const SearchState& search, const Found& found, File& file, FileInfo& info,
                 EntryMeasures& measures) {
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return open_measured(search, found, file, info, measures);
}

// A directory of small files, its search begun and its first entry in a window, with the output
// and the progress line a runner started over them writes to.
struct Begun {
  TempDir dir;
  Search search;
  std::unique_ptr<Window> window = std::make_unique<Window>();
  std::unique_ptr<Output> out = std::make_unique<Output>();
  Progress progress;
};

// FILES small files begun so; null where the search could not begin.
std::unique_ptr<Begun> begin_listing(int files) {
  auto begun = std::make_unique<Begun>();
  for (int i = 0; i < files; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    begun->dir.file(name, "text\n");
  }
  Found found;
  SearchNote note;
  begun->search = find_first((begun->dir.path() + "/*").c_str(), found, note);
  if (!begun->search) return nullptr;
  slot_to_fill(*begun->window)->found = std::move(found);
  fill(*begun->window);
  return begun;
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
#if defined(__GLIBC__)
  // A thread's first allocation may give it a heap of its own, tens of MiB of address space,
  // whenever that comes, under load after the pool has shrunk: one heap for every thread, so that
  // what the address space shows is the stacks.
  mallopt(M_ARENA_MAX, 1);
#endif
  const std::unique_ptr<Begun> begun = begin_listing(3000);
  ASSERT_TRUE(begun);
  const Search& search = begun->search;
  const std::unique_ptr<Window>& window = begun->window;
  RunnerHandle runner =
      start_runner(*search, *window, *begun->out, begun->progress, MeasureCalls{.open = slow_open});
  constexpr std::size_t MANY = 48;
  resize(*runner, MANY, 1);
  const int threads_before = workers_of_this_process();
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
    hand_out(*runner);
    const Range ready = next_to_write(*runner, more && slot_to_fill(*window) != nullptr, 0.01);
    ASSERT_FALSE(ready.empty() && failed(*runner));
    mark_written(*window, ready);
    written_so_far += ready.end - ready.first;
    if (many == 0 && written_so_far >= 500) {
      many = vm_size_kib();
      threads_many = workers_of_this_process();
      resize(*runner, 1, 1);
    }
    if (!more && all_written(*window)) break;
  }
  after = vm_size_kib();
  const int threads_after = workers_of_this_process();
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

// Memory refused to the listing's thread once every worker has left, before they were joined: their
// stacks are what there is to give back, and they are given back.
TEST(Driver, MemoryRefusedWithNoWorkerLeftGivesBackThoseThatLeft) {
  if (vm_size_kib() == 0) GTEST_SKIP() << "no /proc/self/status here";
  if (sizeof(void*) == 4 && vm_size_kib() >= 4L << 20)
    GTEST_SKIP() << "the address space shown is the emulator's";
  prepare_memory();
  const std::unique_ptr<Begun> begun = begin_listing(200);
  ASSERT_TRUE(begun);
  Window& window = *begun->window;
  for (Slot* slot = slot_to_fill(window); slot != nullptr && find_next(*begun->search, slot->found);
       slot = slot_to_fill(window))
    fill(window);
  const int threads_before = workers_of_this_process();
  RunnerHandle runner = start_runner(*begun->search, window, *begun->out, begun->progress,
                                     MeasureCalls{.open = slow_open});
  constexpr int THREADS = 8;
  resize(*runner, THREADS, 1);
  hand_out(*runner);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (workers_of_this_process() - threads_before < THREADS &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(workers_of_this_process() - threads_before, THREADS) << "the workers did not start";
  // All leave, and none is joined: the listing's thread does not hand out again.
  resize(*runner, 1, 1);
  while (workers_of_this_process() > threads_before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(workers_of_this_process(), threads_before) << "the workers did not leave";
  const long before = vm_size_kib();
  EXPECT_TRUE(give_back_threads(*runner)) << "nothing given back with every worker gone";
  EXPECT_LE(vm_size_kib(), before - THREADS * 128 / 2) << "their stacks are still mapped";
  finish(std::move(runner));
}

// What the measures in a test do: a lent part of the big file is slow, and the entry "fail" throws
// once a lent part is being read.
std::atomic<bool> part_reading{false};
std::atomic<bool> read_a_closed_file{false};
std::atomic<int> throw_kind{0};  // 0: std::bad_alloc, 1: another exception
std::atomic<std::thread::id> lender{};
std::atomic<bool> lent_to_another{false};
std::atomic<ino_t> big_file{
    0};  // the big file's inode: a descriptor closed and reused shows another

PartCount slow_lent_part(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block,
                         const std::atomic<bool>* stop) {
  // Whoever reads the big file's first part waits until a thread other than the lender has taken
  // one, so that the lender's wait is what this test sees, however slowly the helpers come. (The
  // small files, read whole, go on: a thread held on one would be a helper the less.)
  if (begin == 0 && end >= (1 << 20)) {
    for (int i = 0; i < 5000 && !lent_to_another; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (begin > 0) {
    if (std::this_thread::get_id() != lender.load()) lent_to_another = true;
    part_reading = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct stat now {};
    if (fstat(static_cast<int>(file.handle), &now) != 0 || now.st_ino != big_file.load())
      read_a_closed_file = true;
  }
  return count_part(file, begin, end, block, stop);
}

Opened failing_open(const SearchState& search, const Found& found, File& file, FileInfo& info,
                    EntryMeasures& measures) {
  // The thread that opens the big file lends its parts.
  if (found.name == "a_big") lender = std::this_thread::get_id();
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
  struct stat status {};
  ASSERT_EQ(stat(big.c_str(), &status), 0);
  big_file = status.st_ino;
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
                                    MeasureCalls{failing_open, slow_lent_part});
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
    // Only the entry before the failing one may have been written: none from it on.
    for (std::size_t at = 0; at < listed.out.size(); at = listed.out.find('\n', at) + 1) {
      EXPECT_TRUE(listed.out.compare(at, 6, "a_big,") == 0)
          << kind << ": a record from the failing entry on: " << listed.out.substr(at, 40);
      if (listed.out.find('\n', at) == std::string::npos) break;
    }
  }
}

}  // namespace
}  // namespace filecsv

// Records go out as they are ready, whoever reads the big file after them, and a reader gone is
// seen between read blocks; the default pool starts threads only where the work pays for them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "driver_support.h"
#include "runner/pool_rule.h"

namespace filecsv {
namespace {

using test::Caught;
using test::list_with;
using test::TempDir;
using test::ThreadWatch;

constexpr int SMALL = 20;

std::string out_path;            // the listing's output, as a reader sees it
std::atomic<long> out_size{-1};  // its size when the big file was first read
std::atomic<long> expected_before{0};

long size_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

// The count, which first waits a while for the records before the big file to reach the reader:
// on the listing's own thread they are out already, beside workers they come within moments.
PartCount watching_count(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block,
                         const std::atomic<bool>* stop) {
  if (end - begin >= READ_BLOCK && out_size.load() < 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (size_of(out_path) < expected_before.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long expected = -1;
    out_size.compare_exchange_strong(expected, size_of(out_path));
  }
  return count_part(file, begin, end, block, stop);
}

TEST(Driver, RecordsBeforeABigFileReachTheReaderBeforeItIsRead) {
  TempDir dir;
  TempDir out_dir;
  for (int i = 0; i < SMALL; ++i) {
    std::string name = "a";  // built up: GCC 12 warns wrongly of "a" + std::to_string(i)
    name += std::to_string(10 + i);
    dir.file(name, "x\n");
  }
  dir.file("z_big", std::string(20 << 20, 'y'));
  const Caught one = list_with(dir.path() + "/*", {1, 1}, out_dir.path() + "/one");
  // Everything but the big file's record.
  expected_before = static_cast<long>(one.out.rfind("z_big"));
  out_path = out_dir.path() + "/out";
  const ThreadPlan plans[] = {{1, 1}, {4, 4}, {available_processors(), MAX_THREADS}};
  for (const ThreadPlan& plan : plans) {
    out_size = -1;
    const Caught listed =
        list_with(dir.path() + "/*", plan, out_path, MeasureCalls{.count = watching_count});
    const std::string label = std::to_string(plan.start) + " to " + std::to_string(plan.most);
    EXPECT_EQ(listed.out, one.out) << label;
    EXPECT_EQ(out_size.load(), expected_before.load())
        << label << ": the records before the big file had not gone out when it was read";
  }
}

// A listing that one thread measures sooner alone starts no other; one with work waiting for
// longer than threads take to start starts them.
TEST(Driver, TheDefaultPoolStartsThreadsOnlyWhereTheyPay) {
  TempDir small;
  TempDir many;
  TempDir out_dir;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "m";
    name += std::to_string(i);
    many.file(name, "line\nline\n");
    if (i < 10) small.file(name, "x\n");
  }
  const ThreadPlan growing{std::max(2, available_processors()), MAX_THREADS};
  // Measured one by one, the work the first entry shows waiting depends on how fast that one was.
  if (const std::string why = test::why_no_requests_together(small.path() + "/*", system_ring());
      !why.empty())
    test::case_not_run("ten files", why);
  else {
    ThreadWatch watch;
    list_with(small.path() + "/*", growing, out_dir.path() + "/small", {}, &watch);
    EXPECT_EQ(watch.added(), 0) << "threads started for ten files";
  }
  ThreadWatch watch;
  list_with(many.path() + "/*", growing, out_dir.path() + "/many", {}, &watch);
  EXPECT_GT(watch.added(), 0) << "no thread started for 3,000 files";
}

std::atomic<std::uint64_t> counted_bytes{0};

PartCount counting(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block,
                   const std::atomic<bool>* stop) {
  counted_bytes += end - begin;
  return count_part(file, begin, end, block, stop);
}

// Alone, the listing's thread looks for its reader between the read blocks of a file below the
// split size: a reader gone stops it within one block, however slow the file would be.
TEST(Driver, AReaderGoneStopsTheListingsThreadWithinABlock) {
  TempDir dir;
  dir.file("m", std::string(4 << 20, 'x'));
  Found found;
  SearchNote note;
  const Search search = find_first((dir.path() + "/*").c_str(), found, note);
  ASSERT_TRUE(search);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);  // the reader has gone before the first record
  const auto was = signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(ends[1], STDOUT_FILENO);
  close(ends[1]);
  counted_bytes = 0;
  bool written = true;
  {
    Output out;
    list_entries(*search, found, out, {1, 1}, MeasureCalls{.count = counting});
    written = finish_output(out);
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  signal(SIGPIPE, was);
  EXPECT_FALSE(written);
  EXPECT_LE(counted_bytes.load(), READ_BLOCK) << "read on after the reader had gone";
}

}  // namespace
}  // namespace filecsv

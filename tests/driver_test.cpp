// The listing in this process at any thread count: the same records, within the thread budget,
// and with requests made together that fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "driver_support.h"
#include "fake_ring.h"
#include "runner/pool_rule.h"
#include "runner/runner.h"
#include "platform/together.h"

namespace filecsv {
namespace {

using test::Caught;
using test::list_with;
using test::make_mixed;
using test::TempDir;
using test::ThreadWatch;
using test::workers_of_this_process;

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
    EXPECT_EQ(test::first_difference(one.out, listed.out), "")
        << plan.start << " to " << plan.most << " threads";
    EXPECT_LE(added, plan.most) << "more measured than the pool holds";
    if (plan.start < plan.most && available_processors() > 1) {
      EXPECT_GT(added, 0);
    }
  }
}

// FILECSV_THREADS fixes the pool when it is a number from 1 to 256; anything else leaves the default.
TEST(Driver, ThreadsFromTheEnvironment) {
  const char* outside = std::getenv("FILECSV_THREADS");
  const std::string kept = outside ? outside : "";
  const ThreadPlan by_default = {std::min(MAX_THREADS, first_threads(available_processors())),
                                 MAX_THREADS};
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
  if (workers_of_this_process() < 0) GTEST_SKIP() << "no /proc/self/task here";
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
  EXPECT_LE(watch.added(), 8);
  const Caught one = list_with(pattern, {1, 1}, out_dir.path() + "/one");
  EXPECT_EQ(eight.out, one.out);
  EXPECT_NE(one.out.find("big15,41943040,"), std::string::npos) << one.out;
}

// Each part takes a while, so that the threads started for the parts are still there when the
// watch looks, however busy the machine.
PartCount slow_part(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block,
                    const std::atomic<bool>* stop) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return count_part(file, begin, end, block, stop);
}

// A listing of one big file reads its parts on threads started for them, as many as the budget
// allows, where the processors are more than one.
TEST(Driver, OneBigFileIsReadOnSeveralThreads) {
  if (workers_of_this_process() < 0) GTEST_SKIP() << "no /proc/self/task here";
  TempDir dir;
  const std::string big = dir.file("big", "");
  ASSERT_EQ(truncate(big.c_str(), 40 << 20), 0);
  TempDir out_dir;
  ThreadWatch watch;
  const Caught four = list_with(dir.path() + "/big", {4, 4}, out_dir.path() + "/four",
                                MeasureCalls{.count = slow_part}, &watch);
  const int added = watch.added();
  EXPECT_GE(added, 1) << "the parts were read by the listing's thread alone";
  EXPECT_LE(added, 4);
  EXPECT_NE(four.out.find("big,41943040,"), std::string::npos) << four.out;
}

int open_descriptors() { return test::names_in("/proc/self/fd"); }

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
  if (const std::string why = test::why_no_requests_together(pattern, test::fake_ring({}));
      !why.empty())
    GTEST_SKIP() << why;
  const Caught alone = list_with(pattern, {1, 1}, out_dir.path() + "/alone", {.ring = nullptr});
  ASSERT_FALSE(alone.thrown);
  const test::RingFaults cases[] = {
      {"every 3rd call EINTR", 3, EINTR},
      {"every 3rd call EAGAIN", 3, EAGAIN},
      {"every 3rd call EBUSY", 3, EBUSY},
      {"every 3rd call ENOMEM", 3, ENOMEM},
      {"every 50th call EAGAIN", 50, EAGAIN},
      {"every queue refused, EPERM", 1, EPERM},
      {"every submit and wait EPERM", 1, EPERM, false, false, RingRequest::Op::open, true},
      {"half taken", 0, 0, true},
      {"half taken, every 7th call EINTR", 7, EINTR, true},
      {"opens refused", 0, 0, false, true, RingRequest::Op::open},
      {"reads refused", 0, 0, false, true, RingRequest::Op::read},
      {"closes refused", 0, 0, false, true, RingRequest::Op::close},
      {"nothing fails", 0, 0},
  };
  const ThreadPlan plans[] = {{1, 1}, {2, 2}, {8, 8}, {64, 64}, {256, 256}};
  for (const test::RingFaults& faults : cases) {
    for (const ThreadPlan plan : plans) {
      const int before = open_descriptors();
      const Caught listed =
          list_with(pattern, plan, out_dir.path() + "/faulty", {.ring = test::fake_ring(faults)});
      EXPECT_FALSE(listed.thrown) << faults.label;
      // The stand-in was asked for queues, and where one was made and batches hold more than one
      // entry (not at 256 threads), to carry requests.
      const test::RingTally tally = test::ring_tally();
      EXPECT_GT(tally.asked, 0) << faults.label << ", " << plan.start << " threads";
      const bool batches = batch_for(static_cast<std::size_t>(plan.start), true) > 1;
      if ((faults.every != 1 || faults.queues_made) && batches) {
        EXPECT_GT(tally.queued, 0) << faults.label << ", " << plan.start << " threads";
      }
      EXPECT_EQ(test::first_difference(alone.out, listed.out), "")
          << faults.label << ", " << plan.start << " threads";
      EXPECT_EQ(open_descriptors(), before) << faults.label << ", " << plan.start << " threads";
    }
  }
}

// An entry of a batch whose open finds no descriptor left is measured alone once the batch holds no
// file; no record from it on is written before then, though a big file after it in the batch is
// read first and marks the entries before it. Alone, the listing's thread writes nothing meanwhile.
TEST(Driver, AnEntryShortOfDescriptorsInABatchWaitsForItsMeasures) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) {
    const std::string number = std::to_string(100 + i);
    dir.file("n" + number + "a", std::string(static_cast<std::size_t>(i + 1), 'x') + "\n");
    ASSERT_EQ(truncate(dir.file("n" + number + "b", "").c_str(), 20 << 20), 0);
  }
  TempDir out_dir;
  const std::string pattern = dir.path() + "/n*";
  if (const std::string why = test::why_no_requests_together(pattern, test::fake_ring({}));
      !why.empty())
    GTEST_SKIP() << why;
  const Caught alone = list_with(pattern, {1, 1}, out_dir.path() + "/alone", {.ring = nullptr});
  ASSERT_FALSE(alone.thrown);
  test::RingFaults faults;
  faults.label = "EMFILE just before each big file";
  faults.emfile = [](const char* name) { return std::string_view(name).ends_with('a'); };
  for (const ThreadPlan plan : {ThreadPlan{1, 1}, ThreadPlan{4, 4}, ThreadPlan{8, 8}}) {
    const Caught listed =
        list_with(pattern, plan, out_dir.path() + "/short", {.ring = test::fake_ring(faults)});
    EXPECT_FALSE(listed.thrown);
    EXPECT_GT(test::ring_tally().queued, 0) << "no batch was made together";
    EXPECT_EQ(test::first_difference(alone.out, listed.out), "") << plan.start << " threads";
  }
}

}  // namespace
}  // namespace filecsv

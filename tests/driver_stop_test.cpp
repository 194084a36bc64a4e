// A listing that stops, by a write error or a job's failure, ends the reads under way within a read
// block and starts no more; and no queue of requests is made where requests do not go together.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "driver_support.h"
#include "fake_ring.h"
#include "listing/output.h"
#include "platform/posix.h"

namespace filecsv {
namespace {

using test::TempDir;

// What the measures below share with the test.
std::thread::id listing_thread;
std::atomic<int> lenders_waiting{0};   // lenders on other threads waiting for the stop
std::atomic<int> stop_never_came{0};   // lenders that gave up waiting for it
std::atomic<bool> small_fails{false};  // a small entry fails its job, once lenders wait

constexpr auto LONG_ENOUGH = std::chrono::seconds(30);

// Waits until CONDITION holds, for at most LONG_ENOUGH: false when it never did.
template <typename Condition>
bool wait_for(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + LONG_ENOUGH;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A big file's first part, read by its lender on a thread other than the listing's, ends only when
// the listing stops. The small entries are measured once such a lender waits, so that a read is
// under way when the listing stops.
PartCount part_until_stopped(const File& file, std::uint64_t begin, std::uint64_t end,
                             ReadBlock& block, const std::atomic<bool>* stop) {
  const bool big = end >= (1 << 20);
  if (!big) {
    wait_for([] { return lenders_waiting.load() > 0; });
    if (small_fails) throw std::runtime_error("a small entry's job failed");
  } else if (begin == 0 && std::this_thread::get_id() != listing_thread) {
    ++lenders_waiting;
    if (!wait_for([&] { return stop != nullptr && stop->load(); })) ++stop_never_came;
  }
  return count_part(file, begin, end, block, stop);
}

// Standard output as a reader that went away leaves it: a pipe nobody reads, SIGPIPE ignored, as
// a parent's `trap '' PIPE` leaves it.
class BrokenPipeOut {
 public:
  BrokenPipeOut() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_action_);
    int ends[2];
    if (pipe(ends) != 0) return;
    close(ends[0]);
    std::fflush(stdout);
    kept_ = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
  }
  ~BrokenPipeOut() {
    if (kept_ >= 0) {
      dup2(kept_, STDOUT_FILENO);
      close(kept_);
    }
    sigaction(SIGPIPE, &saved_action_, nullptr);
  }
  BrokenPipeOut(const BrokenPipeOut&) = delete;
  BrokenPipeOut& operator=(const BrokenPipeOut&) = delete;

 private:
  struct sigaction saved_action_ {};
  int kept_ = -1;
};

TEST(Driver, AStoppedListingEndsItsReadsUnderWay) {
  TempDir dir;
  // A batch's entries are ready together: the small ones fill a batch of their own.
  for (int i = 10; i < 26; ++i) {
    std::string name = "a";  // built up: GCC 12 warns wrongly of "a" + std::to_string(i)
    name += std::to_string(i);
    dir.file(name, "x\n");
  }
  for (int i = 1; i <= 5; ++i) {
    std::string name = "b";  // built up: GCC 12 warns wrongly of "b" + std::to_string(i)
    name += std::to_string(i);
    const std::string big = dir.file(name, "");
    ASSERT_EQ(truncate(big.c_str(), 64 << 20), 0);
  }
  struct StopCase {
    const char* label;
    bool job_fails;  // else the first record's write fails
  };
  const StopCase cases[] = {{"a write error", false}, {"a job's failure", true}};
  for (const StopCase& c : cases) {
    listing_thread = std::this_thread::get_id();
    lenders_waiting = 0;
    stop_never_came = 0;
    small_fails = c.job_fails;
    std::string write_error;
    bool thrown = false;
    {
      const BrokenPipeOut broken;
      const auto out = std::make_unique<Output>();
      // A full block: the first record written sends it, and that write fails.
      if (!c.job_fails) out->used = OUTPUT_BLOCK;
      Found found;
      SearchNote note;
      const Search search = find_first((dir.path() + "/*").c_str(), found, note);
      if (search) {
        try {
          list_entries(*search, found, *out, {4, 4}, Measures{.count = part_until_stopped});
        } catch (const std::runtime_error&) {
          thrown = true;
        }
      }
      out->used = 0;
      finish_output(*out);
      write_error = out->error;
    }
    EXPECT_GT(lenders_waiting.load(), 0) << c.label << ": no read was under way at the stop";
    EXPECT_EQ(stop_never_came.load(), 0) << c.label << ": a read under way went on after the stop";
    EXPECT_EQ(thrown, c.job_fails) << c.label;
    if (!c.job_fails) {
      EXPECT_NE(write_error, "") << c.label << ": the write did not fail";
    }
  }
}

// Where the directory's files are looked at before they are opened, no thread makes a queue for
// requests together; where they are opened plainly, queues are made and used.
TEST(Driver, NoQueueWhereRequestsDoNotGoTogether) {
  TempDir dir;
  test::make_mixed(dir, 600);
  TempDir out_dir;
  struct QueueCase {
    const char* label;
    bool careful;
    bool queues;
  };
  const QueueCase cases[] = {{"every entry looked at first", true, false},
                             {"regular files opened plainly", false, true}};
  const std::string pattern = dir.path() + "/f*";
  if (const std::string why = test::why_no_requests_together(pattern, test::fake_ring({}));
      !why.empty())
    GTEST_SKIP() << why;
  for (const QueueCase& c : cases) {
    Found found;
    SearchNote note;
    const Search search = find_first(pattern.c_str(), found, note);
    ASSERT_TRUE(search);
    search->careful = c.careful;
    const test::Caught listed = test::list_found(*search, found, {8, 8}, out_dir.path() + "/out",
                                                 Measures{.ring = test::fake_ring({})});
    EXPECT_FALSE(listed.thrown) << c.label;
    const test::RingTally tally = test::ring_tally();
    EXPECT_EQ(tally.made > 0, c.queues) << c.label << ": " << tally.made << " queues";
    EXPECT_EQ(tally.carried > 0, c.queues) << c.label << ": " << tally.carried << " requests";
  }
}

}  // namespace
}  // namespace filecsv

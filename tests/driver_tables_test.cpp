// Each measuring thread opens its files in a descriptor table of its own: no file another thread
// holds is in it, and a big file's parts are still read from the one open file, borrowed from its
// opener or, where that fails, read by the opener itself.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_support.h"
#include "runner/pool_rule.h"

namespace filecsv {
namespace {

using test::Caught;
using test::list_with;
using test::TempDir;

constexpr char HELD[] = "held-by-the-test-";

// Why workers here share one descriptor table; null when they each have their own.
const char* why_no_own_tables() {
  if (!OWN_TABLES)
    return "the thread sanitizer takes one descriptor number open in two tables for a race: "
           "this build shares one table";
  if (!tables_of_their_own())
    return "threads here cannot have descriptor tables of their own and borrow files";
  // A thread of its own to ask: the answer changes the table of the thread that asks.
  bool unshared = false;
  std::thread([&] { unshared = unshare(CLONE_FILES) == 0; }).join();
  if (!unshared) return "the system refuses a thread a descriptor table of its own (unshare)";
  return nullptr;
}

std::thread::id test_thread;
std::atomic<int> opens_elsewhere{0};
std::atomic<int> held_seen{0};

// How many of the files the test holds open are in the calling thread's table.
int held_in_this_table() {
  const std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir("/proc/thread-self/fd"), closedir);
  if (!fds) return -1;
  int held = 0;
  const std::string where = "/proc/thread-self/fd/";
  while (const dirent* entry = readdir(fds.get())) {
    char target[4096];
    const ssize_t got = readlink((where + entry->d_name).c_str(), target, sizeof target - 1);
    if (got <= 0) continue;
    target[got] = '\0';
    if (std::strstr(target, HELD) != nullptr) ++held;
  }
  return held;
}

Opened looking_open(const SearchState& search, const Found& found, File& file, FileInfo& info,
                    EntryMeasures& measures) {
  if (std::this_thread::get_id() != test_thread) {
    ++opens_elsewhere;
    const int held = held_in_this_table();
    if (held > 0) held_seen += held;
  }
  return open_measured(search, found, file, info, measures);
}

TEST(Driver, AMeasuringThreadsTableHoldsNoFileOfAnother) {
  if (const char* why = why_no_own_tables()) GTEST_SKIP() << why;
  TempDir dir;
  TempDir held_dir;
  test::make_mixed(dir, 300);
  // Files the listing's thread holds while workers start, as a caller's open files would be.
  std::vector<std::unique_ptr<File>> held;
  for (int i = 0; i < 8; ++i) {
    auto file = std::make_unique<File>();
    file->handle = open(held_dir.file(HELD + std::to_string(i), "x").c_str(), O_RDONLY);
    ASSERT_GE(file->handle, 0);
    held.push_back(std::move(file));
  }
  test_thread = std::this_thread::get_id();
  ASSERT_EQ(held_in_this_table(), 8) << "the test cannot see its own files";
  struct Case {
    bool own_tables;
    bool held_seen;
  };
  const Case cases[] = {{true, false}, {false, true}};
  TempDir out_dir;
  for (const Case& c : cases) {
    opens_elsewhere = 0;
    held_seen = 0;
    MeasureCalls calls{looking_open};
    calls.own_tables = c.own_tables;
    const Caught listed = list_with(dir.path() + "/f*", {4, 4}, out_dir.path() + "/out", calls);
    EXPECT_FALSE(listed.thrown) << c.own_tables;
    EXPECT_GT(opens_elsewhere.load(), 0) << c.own_tables << ": no worker opened a file";
    EXPECT_EQ(held_seen.load() > 0, c.held_seen) << "tables of their own: " << c.own_tables;
  }
}

std::atomic<int> borrows{0};
int refuse_every = 0;

bool sometimes_borrow(const Loan& loan, File& mine) {
  const int n = ++borrows;
  if (refuse_every > 0 && n % refuse_every == 0) return false;
  return borrow_file(loan, mine);
}

// Parts whose file cannot be borrowed go back to the opener: the records are the one-thread
// listing's whatever is refused.
TEST(Driver, BigFilesPartsAreBorrowedOrReadByTheirOpener) {
  if (const char* why = why_no_own_tables()) GTEST_SKIP() << why;
  TempDir dir;
  test::make_mixed(dir, 200);
  for (const char* name : {"f_sparse1", "f_sparse2"})
    ASSERT_EQ(truncate(dir.file(name, "head\nline\r\n").c_str(), 96 << 20), 0);
  TempDir out_dir;
  const std::string pattern = dir.path() + "/f*";
  const Caught alone = list_with(pattern, {1, 1}, out_dir.path() + "/out");
  ASSERT_FALSE(alone.thrown);
  struct Case {
    int refuse_every;  // 0: none refused, 1: every one
    ThreadPlan plan;
  };
  const Case cases[] = {{0, {4, 4}}, {2, {4, 4}}, {1, {4, 4}}, {0, {8, 8}}, {3, {8, 8}}};
  for (const Case& c : cases) {
    const std::string label =
        "refusing every " + std::to_string(c.refuse_every) + ", " + std::to_string(c.plan.start);
    borrows = 0;
    refuse_every = c.refuse_every;
    MeasureCalls calls;
    calls.borrow = sometimes_borrow;
    const Caught listed = list_with(pattern, c.plan, out_dir.path() + "/out", calls);
    EXPECT_FALSE(listed.thrown) << label;
    EXPECT_EQ(listed.out, alone.out) << label;
    EXPECT_GT(borrows.load(), 0) << label << ": no part was taken by another thread";
  }
}

}  // namespace
}  // namespace filecsv

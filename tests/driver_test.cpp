#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "listing/output.h"
#include "listing/driver.h"
#include "platform/platform.h"
#include "test_support.h"

namespace filecsv {
namespace {

using test::TempDir;

struct Caught {
  std::string out;
  int threads = 0;
};

// Lists PATTERN in this process as the pool does under PLAN, its standard output caught in a file.
Caught list_with(const std::string& pattern, ThreadPlan plan, const std::string& out_path) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int caught = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(caught, STDOUT_FILENO);
  close(caught);
  Caught listed;
  {
    Output out;
    Found found;
    std::string error;
    const Search search = find_first(pattern.c_str(), found, error);
    if (search) listed.threads = list_entries(*search, found, out, plan).threads;
    EXPECT_TRUE(finish_output(out)) << out.error;
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::ifstream in(out_path, std::ios::binary);
  listed.out.assign(std::istreambuf_iterator<char>(in), {});
  return listed;
}

// A pool that starts with one thread leaves a processor idle and grows while it runs; the records
// are those of a pool of fixed size, in the same order.
TEST(Driver, GrowingPoolListsAsAFixedOne) {
  TempDir dir;
  for (int i = 0; i < 10000; ++i) {
    std::string text(static_cast<std::size_t>(i % 97), 'x');
    for (int line = 0; line < i % 13; ++line) text += "line\r\n";
    std::string name = "f";
    name += std::to_string(i);
    dir.file(name, text);
  }
  TempDir out_dir;
  const std::string pattern = dir.path() + "/f*";
  const Caught grown = list_with(pattern, {1, MAX_THREADS}, out_dir.path() + "/grown");
  const Caught fixed = list_with(pattern, {4, 4}, out_dir.path() + "/fixed");
  EXPECT_EQ(fixed.threads, 4);
  ASSERT_EQ(grown.out.size(), fixed.out.size());
  EXPECT_TRUE(grown.out == fixed.out);
  EXPECT_EQ(std::count(grown.out.begin(), grown.out.end(), '\n'), 10000);
  if (available_processors() > 1) {
    EXPECT_GT(grown.threads, 1);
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

int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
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
  std::atomic<bool> listing{true};
  std::atomic<bool> counting{false};
  std::atomic<int> most{0};
  std::thread watch([&] {
    while (listing) {
      if (counting) most = std::max(most.load(), threads_of_this_process());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // This thread, the watcher and any a sanitizer runs, before the listing starts any.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int before = threads_of_this_process();
  counting = true;
  const Caught eight = list_with(pattern, {8, 8}, out_dir.path() + "/eight");
  listing = false;
  watch.join();
  const Caught one = list_with(pattern, {1, 1}, out_dir.path() + "/one");
  EXPECT_EQ(one.threads, 0);
  EXPECT_LE(eight.threads, 8);
  EXPECT_LE(most.load(), before + 8);
  EXPECT_EQ(eight.out, one.out);
  EXPECT_NE(one.out.find("big15,41943040,"), std::string::npos) << one.out;
}

}  // namespace
}  // namespace filecsv

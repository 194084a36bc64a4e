#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "listing/output.h"
#include "listing/workers.h"
#include "platform/platform.h"
#include "test_support.h"

namespace filecsv {
namespace {

using test::TempDir;

struct Listed {
  std::string out;
  int threads = 0;
};

// Lists PATTERN in this process as the pool does under PLAN, its standard output caught in a file.
Listed list_with(const std::string& pattern, ThreadPlan plan, const std::string& out_path) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int caught = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(caught, STDOUT_FILENO);
  close(caught);
  Listed listed;
  {
    Output out;
    Found found;
    std::string error;
    const Search search = find_first(pattern.c_str(), found, error);
    if (search) listed.threads = list_in_parallel(*search, found, out, plan);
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
TEST(Workers, GrowingPoolListsAsAFixedOne) {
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
  const Listed grown = list_with(pattern, {1, MAX_THREADS}, out_dir.path() + "/grown");
  const Listed fixed = list_with(pattern, {4, 4}, out_dir.path() + "/fixed");
  EXPECT_EQ(fixed.threads, 4);
  ASSERT_EQ(grown.out.size(), fixed.out.size());
  EXPECT_TRUE(grown.out == fixed.out);
  EXPECT_EQ(std::count(grown.out.begin(), grown.out.end(), '\n'), 10000);
  if (available_processors() > 1) {
    EXPECT_GT(grown.threads, 1);
  }
}

// FILECSV_THREADS fixes the pool when it is a number from 1 to 64; anything else leaves the default.
TEST(Workers, ThreadsFromTheEnvironment) {
  const char* outside = std::getenv("FILECSV_THREADS");
  const std::string kept = outside ? outside : "";
  const ThreadPlan by_default = {std::min(MAX_THREADS, 2 * available_processors()), MAX_THREADS};
  struct PlanCase {
    const char* value;  // nullptr: unset
    ThreadPlan plan;
  };
  const PlanCase cases[] = {
      {"1", {1, 1}},          {"8", {8, 8}},          {"64", {64, 64}},
      {nullptr, by_default},  {"", by_default},       {"0", by_default},
      {"65", by_default},     {"-2", by_default},     {"4x", by_default},
      {"many", by_default},   {"99999999999999999999", by_default},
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

}  // namespace
}  // namespace filecsv

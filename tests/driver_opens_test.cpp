// Every entry is opened once, at any number of threads, with requests made together or each alone:
// counted by the kernel's own notice of each open (inotify), not by a hook of the listing's, which
// would leave the requests made together untested.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "driver_support.h"
#include "fake_ring.h"
#include "runner/pool_rule.h"

namespace filecsv {
namespace {

using test::TempDir;

// The opens of files in the watched directory since the last call, by name; -1 when the kernel
// dropped notices.
std::map<std::string, int> opens_since(int notices, bool& dropped) {
  std::map<std::string, int> opens;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(notices, buffer, sizeof buffer);
    if (got <= 0) return opens;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) dropped = true;
      // The directory's own open, by the search, has no name.
      if ((event->mask & IN_OPEN) != 0 && (event->mask & IN_ISDIR) == 0 && event->len > 0)
        ++opens[event->name];
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST(Driver, EveryEntryIsOpenedOnce) {
  TempDir dir;
  // Small files read together, and files past a slice of the read block read after them, mixed.
  constexpr int FILES = 3000;
  for (int i = 0; i < FILES; ++i) {
    const std::size_t size = 100 + static_cast<std::size_t>(i) * 7919 % 100000;
    std::string text(size, 'x');
    for (std::size_t at = 60; at < size; at += 61) text[at] = '\n';
    std::string name = "f";
    name += std::to_string(10000 + i);
    dir.file(name, text);
  }
  const int notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notices < 0) GTEST_SKIP() << "no inotify here";
  if (inotify_add_watch(notices, dir.path().c_str(), IN_OPEN) < 0) {
    close(notices);
    GTEST_SKIP() << "inotify cannot watch the test's directory";
  }
  struct Way {
    const char* label;
    const RingCalls* ring;
    bool own_tables = OWN_TABLES;
  };
  const Way ways[] = {
      {"requests together", system_ring()},
      {"through the stand-in queue", test::fake_ring({})},
      {"each alone", nullptr},
      {"requests together, one table shared", system_ring(), false},
  };
  const ThreadPlan plans[] = {{1, 1},  {2, 2},   {4, 4},
                              {8, 8},  {15, 15}, {available_processors(), MAX_THREADS}};
  TempDir out_dir;
  const std::string pattern = dir.path() + "/f*";
  for (const Way& way : ways) {
    if (way.ring == nullptr && way.label != ways[2].label) {
      test::case_not_run(way.label, "the system takes no requests together here");
      continue;
    }
    for (const ThreadPlan plan : plans) {
      const std::string label = std::string(way.label) + ", " + std::to_string(plan.start) +
                                " to " + std::to_string(plan.most) + " threads";
      bool dropped = false;
      opens_since(notices, dropped);
      const test::Caught listed =
          test::list_with(pattern, plan, out_dir.path() + "/out",
                          {.ring = way.ring, .own_tables = way.own_tables});
      EXPECT_FALSE(listed.thrown) << label;
      const std::map<std::string, int> opens = opens_since(notices, dropped);
      if (dropped) {
        test::case_not_run(label, "the kernel dropped notices of opens");
        continue;
      }
      std::string twice;
      for (const auto& [name, count] : opens)
        if (count != 1 && twice.size() < 200) twice += " " + name + " x" + std::to_string(count);
      EXPECT_EQ(opens.size(), static_cast<std::size_t>(FILES)) << label;
      EXPECT_EQ(twice, "") << label << ": opened more than once";
    }
  }
  close(notices);
}

}  // namespace
}  // namespace filecsv

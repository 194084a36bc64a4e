// End-to-end tests of the program. Limits on the program: address space, descriptors, stack, processes and
// memory refused; the listing is the one a single thread gives, or ends in a word.
#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listing/listing.h"
#include "platform/platform.h"
#include "listing_support.h"
#include "test_support.h"
#include "text_corpus.h"
#include "text_model.h"

namespace filecsv {
namespace {

// Limits on threads, descriptors, memory and stack leave the listing as one thread gives it: the
// threads there are measure every entry, those that cannot open a file wait for one to close.
TEST(Listing, LimitsLeaveTheListingAsOneThreadGivesIt) {
  if (test::testing_windows() || test::testing_through_a_command())
    GTEST_SKIP() << "the limits would fall on the program's host (Wine, an emulator) too";
  struct LimitCase {
    const char* label;
    std::vector<test::Limit> limits;
    const char* threads;    // FILECSV_THREADS, "" for the default
    bool stranger = false;  // as user nobody, whom limits on processes bind
  };
  std::vector<LimitCase> cases = {
      {"address space for a few threads", {{RLIMIT_AS, 1000000 << 10}}, "64"},
      {"a 48 KiB stack", {{RLIMIT_STACK, 48 << 10}}, ""},
      {"a 48 KiB stack, one thread", {{RLIMIT_STACK, 48 << 10}}, "1"},
      {"processes for a few threads", {{RLIMIT_NPROC, 4}}, "64", true},
  };
  // Descriptors for one file to a few, at any number of threads: each thread short of them in a
  // table of its own has only itself to wait for, in the shared one the others.
  std::vector<std::string> labels;
  labels.reserve(64);
  constexpr std::uint64_t FEW[] = {5, 6, 7, 8, 10, 12, 16};
  for (const std::uint64_t files : FEW) {
    for (const char* threads : {"2", "8", "64", ""}) {
      std::string label = "descriptors for ";  // built up: GCC 12 warns wrongly of a sum
      label += std::to_string(files);
      label += " at ";
      label += *threads != '\0' ? threads : "the default";
      label += " threads";
      labels.push_back(std::move(label));
      cases.push_back({labels.back().c_str(), {{RLIMIT_NOFILE, test::descriptors(files)}}, threads});
    }
  }
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    while (text.size() < 64 * 1024)
      text += std::string(static_cast<std::size_t>(i % 300), 'x') + "\r\n";
    std::string name = "f";
    name += std::to_string(1000 + i);
    dir.file(name, text);
  }
  std::string big;
  while (big.size() < (24u << 20)) big += std::string(big.size() % 263, 'b') + "\n";
  dir.file("f9999", big);
  const RunResult one = run_filecsv({"*"}, {.cwd = dir.path(), .env = {"FILECSV_THREADS=1"}});
  ASSERT_EQ(one.exit_status, 0) << test::describe(one);
  ASSERT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 302) << test::describe(one);
  for (const LimitCase& c : cases) {
    if (c.limits[0].resource == RLIMIT_AS && test::testing_sanitized()) {
      test::case_not_run(c.label, "the sanitizers reserve more address space than the limit");
      continue;
    }
    if (c.stranger && getuid() != 0) {
      test::case_not_run(c.label, "a run as user nobody needs root");
      continue;
    }
    RunOptions options = {.cwd = dir.path(), .as_stranger = c.stranger, .limits = c.limits};
    if (*c.threads != '\0') options.env = {std::string("FILECSV_THREADS=") + c.threads};
    const RunResult run = run_filecsv({"*"}, options);
    if (c.stranger && run.exit_status == 127) {
      test::case_not_run(c.label, "user nobody cannot reach the program here");
      continue;
    }
    EXPECT_EQ(test::first_difference(one.out, run.out), "")
        << c.label << ": " << test::describe(run);
    EXPECT_EQ(run.err, "") << c.label;
    EXPECT_EQ(run.exit_status, 0) << c.label;
  }
}

// Threads are given back where the listing's own thread needs their memory: at every address-space
// limit at which one thread lists everything, many threads list everything too. The names grow
// longer down the listing, so the listing asks for memory after its threads have started.
TEST(Listing, EveryAddressSpaceThatListsOnOneThreadListsOnMany) {
  if (test::testing_windows() || test::testing_through_a_command() || test::testing_sanitized())
    GTEST_SKIP() << "an address-space limit would fall on the program's host or sanitizer too";
  if (std::getenv("FILECSV_THREADS") != nullptr || std::getenv("FILECSV_IO_URING") != nullptr)
    GTEST_SKIP() << "the sweep sets the threads itself, and is long enough run once";
  TempDir dir;
  for (int i = 0; i < 3000; ++i) {
    std::string name = std::to_string(10000 + i);
    name += std::string(static_cast<std::size_t>(i / 13), 'n');
    dir.file(name, std::string(static_cast<std::size_t>(i % 50), 'x'));
  }
  std::string big;
  while (big.size() < (17u << 20)) big += std::string(big.size() % 263, 'b') + "\n";
  dir.file("big1", big);
  dir.file("big2", big);
  // THREADS "": the default.
  const auto listed = [&](std::uint64_t kib, const char* threads) {
    RunOptions options = {.cwd = dir.path(), .limits = {{RLIMIT_AS, kib << 10}}};
    if (*threads != '\0') options.env = {std::string("FILECSV_THREADS=") + threads};
    return run_filecsv({"*"}, options);
  };
  const RunResult unlimited = run_filecsv({"*"}, {.cwd = dir.path()});
  ASSERT_EQ(unlimited.exit_status, 0) << test::describe(unlimited);
  std::uint64_t lowest = 4096;
  while (lowest < (64 << 10) && listed(lowest, "1").out != unlimited.out) lowest += 256;
  ASSERT_LT(lowest, 64u << 10) << "one thread lists nothing under 64 MiB";
  // A limit that fails lies in a band narrower than a thread's stack: every step is tried.
  for (std::uint64_t kib = lowest; kib < lowest + (64 << 10); kib += 256) {
    for (const char* threads : {"", "256"}) {
      const RunResult run = listed(kib, threads);
      const std::string label =
          std::to_string(kib) + " KiB, FILECSV_THREADS=" + threads + ": " + test::describe(run);
      EXPECT_EQ(test::first_difference(unlimited.out, run.out), "") << label;
      EXPECT_EQ(run.exit_status, 0) << label;
      EXPECT_EQ(run.err, "") << label;
    }
  }
}

// Memory refused at any step, from the program's first allocation on, or by any limit at which it
// loads at all: the whole listing and exit status 0, or the records listed so far, "filecsv: out of
// memory" and exit status 1; never an abort.
TEST(Listing, MemoryRefusedAnywhereEndsInAWord) {
  if (test::testing_windows() || test::testing_through_a_command() || test::testing_sanitized())
    GTEST_SKIP() << "a limit or a preloaded library would fall on the program's host or sanitizer";
  if (std::getenv("FILECSV_THREADS") != nullptr || std::getenv("FILECSV_IO_URING") != nullptr)
    GTEST_SKIP() << "the sweep sets the threads itself, and is long enough run once";
  TempDir dir;
  for (int i = 0; i < 60; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    dir.file(name, std::string(static_cast<std::size_t>(i * 37), 'x') + "\n");
  }
  ASSERT_EQ(truncate(dir.file("big", "").c_str(), 20 << 20), 0);  // read in parts
  ASSERT_EQ(symlink("f1", (dir.path() + "/link").c_str()), 0);
  std::filesystem::create_directory(dir.path() + "/sub");
  const RunResult whole = run_filecsv({"*"}, {.cwd = dir.path()});
  ASSERT_EQ(whole.exit_status, 0) << test::describe(whole);
  int said = 0;        // runs that ran out of memory and said so
  int said_after = 0;  // those among them that wrote records first, the header at least
  const auto expect_sound = [&](const RunResult& run, const std::string& label) {
    if (run.exit_status == 0) {
      EXPECT_EQ(run.out, whole.out) << label << ": " << test::describe(run);
      return;
    }
    // Below the least memory the program loads in, the loader's or the C library's own failure.
    if (run.exit_status == 127 && (run.err.find("error while loading") != std::string::npos ||
                                   run.err.starts_with("Fatal glibc error")))
      return;
    EXPECT_EQ(run.exit_status, 1) << label << ": " << test::describe(run);
    EXPECT_TRUE(run.err.ends_with("filecsv: out of memory\n")) << label << ": " << run.err;
    EXPECT_TRUE(whole.out.starts_with(run.out) && (run.out.empty() || run.out.ends_with("\r\n")))
        << label << ": " << test::describe(run);
    if (run.exit_status == 1 && run.err.ends_with("filecsv: out of memory\n")) {
      ++said;
      if (run.out.starts_with(HEADER_LINE)) ++said_after;
    }
  };
  const std::string why_not = test::why_no_preload();
  if (!why_not.empty()) test::case_not_run("each of the first 1,000 allocations refused", why_not);
  // Below the least memory the program starts in, the kernel's exec, the loader or the C library's
  // own start fails before the program runs (a static program's may end by a signal): the sweep
  // begins a step above it.
  std::uint64_t least = 1000;
  while (least < 14000 && !test::starts_within(least)) least += 100;
  least += 100;
  for (const char* threads : {"1", "4"}) {
    const std::string set_threads = std::string("FILECSV_THREADS=") + threads;
    for (int n = 1; n <= 1000 && why_not.empty(); ++n) {
      const RunResult run = run_filecsv(
          {"*"}, {.cwd = dir.path(),
                  .env = {set_threads, "LD_PRELOAD=" + test::fail_allocation_library(),
                          "FAIL_ALLOCATION=" + std::to_string(n)}});
      expect_sound(run, "allocation " + std::to_string(n) + ", " + set_threads);
    }
    for (std::uint64_t kib = least; kib <= 14000; kib += 100) {
      const RunResult run = run_filecsv(
          {"*"}, {.cwd = dir.path(), .env = {set_threads}, .limits = {{RLIMIT_AS, kib << 10}}});
      expect_sound(run, std::to_string(kib) + " KiB, " + set_threads);
    }
  }
  // Memory was refused at all, and in some runs once the listing had begun.
  EXPECT_GT(said, 0) << "no run ran out of memory: nothing was refused";
  EXPECT_GT(said_after, 0) << "no run ran out of memory after writing the header";
}

// Out of memory, the listing stops with a word and exit status 1, never an abort: here the names of
// a large directory do not fit, where one of them alone does.
TEST(Listing, OutOfMemoryIsSaid) {
  if (test::testing_windows() || test::testing_through_a_command() || test::testing_sanitized())
    GTEST_SKIP() << "an address-space limit would fall on the program's host or sanitizer too";
  TempDir dir;
  for (int i = 0; i < 40000; ++i) {
    const std::string number = std::to_string(100000 + i);
    dir.file(number + std::string(245, 'n'), "");
  }
  const RunOptions small = {.cwd = dir.path(), .limits = {{RLIMIT_AS, 16000 << 10}}};
  RunResult run = run_filecsv({"*"}, small);
  EXPECT_EQ(run.out, HEADER_LINE) << test::describe(run);
  EXPECT_EQ(run.err, "filecsv: out of memory\n");
  EXPECT_EQ(run.exit_status, 1);
  run = run_filecsv({"100007n*"}, small);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << test::describe(run);
  EXPECT_EQ(run.exit_status, 0);
}

// Short of descriptors, links (each opened through two) list as one thread lists them, with the
// same messages, at any number of threads.
TEST(Listing, LinksShortOfDescriptorsListAsOneThread) {
  if (test::testing_windows() || test::testing_through_a_command())
    GTEST_SKIP() << "the limit would fall on the program's host too";
  TempDir dir;
  TempDir targets;
  for (int i = 0; i < 200; ++i) {
    std::string name = "l";
    name += std::to_string(1000 + i);
    const std::string target = targets.file(name, std::string(static_cast<std::size_t>(i), 'x'));
    ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/" + name).c_str()), 0);
  }
  for (const std::uint64_t descriptors : {5u, 6u, 7u, 8u}) {
    const auto listed = [&](const char* threads) {
      return run_filecsv({"*"}, {.cwd = dir.path(),
                                 .env = {std::string("FILECSV_THREADS=") + threads},
                                 .limits = {{RLIMIT_NOFILE, test::descriptors(descriptors)}}});
    };
    const RunResult one = listed("1");
    ASSERT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 201) << test::describe(one);
    for (const char* threads : {"2", "8", "256"}) {
      const RunResult run = listed(threads);
      const std::string label = std::to_string(descriptors) + " descriptors, " + threads +
                                " threads: " + test::describe(run);
      EXPECT_EQ(run.out, one.out) << label;
      EXPECT_EQ(run.err, one.err) << label;
      EXPECT_EQ(run.exit_status, one.exit_status) << label;
    }
  }
}

}  // namespace
}  // namespace filecsv

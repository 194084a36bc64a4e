// End-to-end tests of the program. Standard output that fails, closes or does not block: nothing is lost,
// and a failure is said.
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
#include <fstream>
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

// A pipe left non-blocking by its reader fills up; the listing waits for room instead of giving up.
TEST(Listing, NonBlockingOutputLosesNothing) {
  if (test::testing_windows()) GTEST_SKIP() << "no non-blocking pipes there";
  TempDir dir;
  std::string expected = HEADER_LINE;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i)
    names.push_back("entry-with-a-name-long-enough-" + std::to_string(i));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    dir.file(name, "");
    dir.set_time(name, 0);
    expected += name + ",0,1970/01/01 00:00,0,0\r\n";
  }
  const RunResult run =
      run_filecsv({"*"}, {.cwd = dir.path(), .nonblocking_stdout = true, .read_pause_ms = 50});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, expected) << test::describe(run);
}

// A listing that runs for more than a second, into a pipe, with a person at the terminal of
// standard error: one line there says how far it is, rewritten in place and erased at the end.
// Never where standard error is no terminal, nor for a short run; the listing is the same.
TEST(Listing, ProgressOnATerminalForLongWork) {
  if (test::testing_windows()) GTEST_SKIP() << "Wine's console writes its own codes to a terminal";
  TempDir dir;
  // About a megabyte of records, which a reader pausing before each read takes seconds for.
  for (int i = 0; i < 4000; ++i) {
    std::string name = std::to_string(10000 + i);
    name += std::string(230, 'n');
    dir.file(name, "");
  }
  const RunResult whole = run_filecsv({"*"}, {.cwd = dir.path()});
  TempDir few;
  few.file("a", "x\n");
  struct ProgressCase {
    const char* label;
    RunOptions options;
    bool shown;
  };
  const ProgressCase cases[] = {
      {"slow reader, terminal", {.read_pause_ms = 150, .stderr_terminal = true}, true},
      {"slow reader, no terminal", {.read_pause_ms = 150}, false},
      {"quick run, terminal", {.cwd = few.path(), .stderr_terminal = true}, false},
  };
  for (const ProgressCase& c : cases) {
    RunOptions options = c.options;
    if (options.cwd == ".") options.cwd = dir.path();
    const RunResult run = run_filecsv({"*"}, options);
    if (options.cwd == dir.path()) {
      EXPECT_EQ(run.out, whole.out) << c.label << ": " << test::describe(run);
    }
    EXPECT_EQ(run.exit_status, 0) << c.label;
    if (!c.shown) {
      EXPECT_EQ(run.err, "") << c.label;
      continue;
    }
    EXPECT_TRUE(run.err.starts_with("\rfilecsv: ")) << c.label << ": " << run.err;
    EXPECT_NE(run.err.find(" entries found so far written\033[K"), std::string::npos)
        << c.label << ": " << run.err;
    EXPECT_TRUE(run.err.ends_with("\r\033[K")) << c.label << ": not erased: " << run.err;
    EXPECT_EQ(run.err.find('\n'), std::string::npos) << c.label << ": " << run.err;
  }
}

TEST(Listing, WriteFailureIsReported) {
  struct FailCase {
    RunOptions options;
    const char* message;
  };
  const FailCase cases[] = {
      {{.stdout_path = "/dev/full"}, "filecsv: write error: No space left on device"},
      {{.close_stdout = true}, "filecsv: write error: Bad file descriptor"},
  };
  TempDir dir;
  dir.file("a", "a\n");
  for (const FailCase& c : cases) {
    RunOptions options = c.options;
    options.cwd = dir.path();
    const RunResult run = run_filecsv({"*"}, options);
    EXPECT_EQ(run.exit_status, 1) << c.message;
    // Standard error keeps the system's own line end.
    EXPECT_EQ(run.err, std::string(c.message) + (test::testing_windows() ? "\r\n" : "\n"));
  }
}

// A reader that stops early ends the run instead of letting it measure every file for nothing: the
// last file is never read. Its access time, set back before each run, tells whether it was; a
// reader that reads to the end shows that a read does move it here.
TEST(Listing, ClosedPipeEndsTheRun) {
  TempDir dir;
  for (int i = 0; i < 20000; ++i) {
    std::string name = "file-with-a-longish-name-";
    name += std::to_string(100000 + i);
    dir.file(name, "x\n");
  }
  const std::string last = dir.path() + "/file-with-a-longish-name-119999";
  set_access_time_back(last);
  const RunResult whole = run_filecsv({"*"}, {.cwd = dir.path()});
  EXPECT_EQ(whole.exit_status, 0) << test::describe(whole);
  if (!read_since_set_back(last)) GTEST_SKIP() << "this file system keeps no access times";

  set_access_time_back(last);
  const RunResult closed = run_filecsv({"*"}, {.cwd = dir.path(), .read_limit = 1});
  EXPECT_FALSE(closed.timed_out);
  EXPECT_TRUE(closed.signal == SIGPIPE || closed.exit_status == 1) << test::describe(closed);
  EXPECT_FALSE(read_since_set_back(last)) << "kept measuring after the reader left";
}

// A reader that stops early ends the run while big files wait after the records it was given,
// SIGPIPE ignored (as a parent's `trap '' PIPE` leaves it) or not, at a fixed number of threads or
// one: the records before the big files go out while they are read, and the write that fails stops
// every read; alone, the listing's thread looks for its reader between a big file's parts. The
// last big file, whose access time is set back before each run, is never read.
TEST(Listing, ClosedPipeEndsTheRunBeforeBigFiles) {
  TempDir dir;
  // Records for a block of output and part of a second: the reader takes the first, the rest is
  // held while the big files are read, until the reader is seen gone. Windows tells no reader gone:
  // there the second block fills, and its write fails.
  const int records = test::testing_windows() ? 600 : 400;
  for (int i = 0; i < records; ++i)
    dir.file(std::to_string(1000 + i) + std::string(200, 'n'), "x\n");
  std::string last;
  // The first big file takes a while even on many threads, which the others then wait behind.
  for (int i = 1; i <= 8; ++i) {
    last = dir.file("big" + std::to_string(i), "");
    ASSERT_EQ(truncate(last.c_str(), std::int64_t{1} << (i == 1 ? 34 : 30)), 0);
  }
  set_access_time_back(last);
  {
    char byte = 0;
    const int file = open(last.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    EXPECT_EQ(read(file, &byte, 1), 1);
    close(file);
  }
  if (!read_since_set_back(last)) GTEST_SKIP() << "this file system keeps no access times";
  struct PipeCase {
    const char* label;
    std::vector<std::string> wrapper;
  };
  const PipeCase cases[] = {
      {"SIGPIPE as it comes", {}},
      {"SIGPIPE ignored", {"/bin/sh", "-c", "trap '' PIPE; exec \"$@\"", "sh"}},
  };
  for (const PipeCase& c : cases) {
    for (const char* threads : {"FILECSV_THREADS=1", "FILECSV_THREADS=2", "FILECSV_THREADS=8"}) {
      const std::string label = std::string(c.label) + ", " + threads;
      set_access_time_back(last);
      const RunResult closed = run_filecsv(
          {"*"}, {.cwd = dir.path(), .read_limit = 1, .env = {threads}, .wrapper = c.wrapper});
      EXPECT_FALSE(closed.timed_out) << label;
      EXPECT_TRUE(closed.signal == SIGPIPE || closed.exit_status == 1)
          << label << ": " << test::describe(closed);
      EXPECT_FALSE(read_since_set_back(last))
          << label << ": kept reading big files after the reader left";
    }
  }
}

}  // namespace
}  // namespace filecsv

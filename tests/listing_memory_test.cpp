// End-to-end tests of the program. Memory refused on the measuring threads: the listing so far goes
// out whole, whichever thread was refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "listing/listing.h"
#include "platform/platform.h"
#include "platform/together.h"
#include "listing_support.h"
#include "test_support.h"

namespace filecsv {
namespace {

// Memory refused on a measuring thread, with the C++ runtime's reserve for the exception that says
// so refused at the start too, ends the run on that thread: the header and the records put so far
// still go out whole, then "filecsv: out of memory" and exit status 1.
TEST(Listing, MemoryRefusedOnAMeasuringThreadKeepsTheRecords) {
  const std::string why_no_preload = test::why_no_preload();
  if (!why_no_preload.empty()) GTEST_SKIP() << why_no_preload;
  if (std::getenv("FILECSV_THREADS") != nullptr || std::getenv("FILECSV_IO_URING") != nullptr)
    GTEST_SKIP() << "the test sets the threads itself, and needs their requests made together";
  if (test::testing_32bit_program())
    GTEST_SKIP() << "the 32-bit build makes no requests together, where its threads ask for memory";
  TempDir dir;
  for (int i = 0; i < 600; ++i) {
    const std::string name = std::to_string(1000 + i) + std::string(200, 'n');
    dir.file(name, std::string(static_cast<std::size_t>(i % 90), 'x') + "\n");
  }
  // A measuring thread asks for memory when it makes its queue of requests together.
  const std::string why_not = test::why_no_requests_together(dir.path() + "/*", system_ring());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const RunResult whole = run_filecsv({"*"}, {.cwd = dir.path()});
  ASSERT_EQ(whole.exit_status, 0) << test::describe(whole);
  int refused = 0;
  for (int n = 0; n < 20; ++n) {
    const RunResult run = run_filecsv(
        {"*"}, {.cwd = dir.path(),
                .env = {"FILECSV_THREADS=4", "LD_PRELOAD=" + test::fail_allocation_library(),
                        std::string("FAIL_ALLOCATION_ON=") + THREAD_NAME}});
    const std::string label = "run " + std::to_string(n) + ": " + test::describe(run);
    if (run.exit_status == 0) {
      EXPECT_EQ(test::first_difference(whole.out, run.out), "") << label;
      continue;
    }
    ++refused;
    EXPECT_EQ(run.exit_status, 1) << label;
    EXPECT_TRUE(run.err.ends_with("filecsv: out of memory\n")) << label;
    EXPECT_TRUE(run.out.starts_with(HEADER_LINE)) << label;
    EXPECT_TRUE(whole.out.starts_with(run.out) && run.out.ends_with("\r\n")) << label;
  }
  EXPECT_GT(refused, 0) << "no measuring thread was refused memory";
  // Refused its memory while standard output refuses every write: the word that the write failed
  // asks for no memory, so the listing still ends, and says why.
  for (int n = 0; n < 10; ++n) {
    const RunResult run = run_filecsv(
        {"*"}, {.cwd = dir.path(),
                .stdout_path = "/dev/full",
                .env = {"FILECSV_THREADS=4", "LD_PRELOAD=" + test::fail_allocation_library(),
                        std::string("FAIL_ALLOCATION_ON=") + THREAD_NAME}});
    const std::string label = "to /dev/full, run " + std::to_string(n) + ": " + test::describe(run);
    EXPECT_FALSE(run.timed_out) << label;
    EXPECT_EQ(run.exit_status, 1) << label;
    EXPECT_TRUE(run.err.starts_with("filecsv: ")) << label;
  }
}

}  // namespace
}  // namespace filecsv

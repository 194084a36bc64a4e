// End-to-end tests of the program. Threads and batches: the listing is the same on any number of threads,
// with requests made together or each alone.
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
#include "platform/together.h"
#include "listing_support.h"
#include "test_support.h"
#include "text_corpus.h"
#include "text_model.h"

namespace filecsv {
namespace {

// Big files are read in parts on several threads; the counts are those of one pass, whatever the
// number of threads, a Ctrl-Z late in the text included.
TEST(Listing, BigFilesCountTheSameOnAnyNumberOfThreads) {
  TempDir dir;
  std::string unit;
  for (int i = 0; i < 40; ++i)
    unit += std::string(static_cast<std::size_t>(i * 13 % 97), 'a') + "\n";
  unit += std::string(300, 'L') + "\r\n" + std::string(254, 'M') + "\r\r\n" + "cr\ralone\n";
  std::string text;
  while (text.size() < (34u << 20)) text += unit;
  std::string stopped = text;
  stopped[stopped.size() / 4 * 3] = '\x1A';
  std::string expected = HEADER_LINE;
  for (const auto& [name, bytes] : {std::pair{"big", &text}, std::pair{"stopped", &stopped}}) {
    dir.file(name, *bytes);
    dir.set_time(name, 0);
    expected += std::string(name) + "," + std::to_string(bytes->size()) + ",1970/01/01 00:00," +
                std::to_string(model::count_lines(*bytes)) + "," +
                std::to_string(model::first_line_width(*bytes)) + "\r\n";
  }
  for (const char* threads : {"1", "3", "8"}) {
    const RunOptions options = {.cwd = dir.path(),
                                .env = {std::string("FILECSV_THREADS=") + threads}};
    expect_listing(run_filecsv({"*"}, options), expected, threads);
    expect_listing(run_filecsv({"stopped"}, options),
                   HEADER_LINE + expected.substr(expected.find("stopped")), threads);
  }
}

// Entries of every kind and size list the same whether their requests are made together (io_uring,
// where the system takes them) or each on its own, on one thread or many: small files read in one
// request, files just past that, big ones in parts, links, FIFOs, directories.
TEST(Listing, RequestsTogetherListAsEachAlone) {
  if (test::testing_windows()) GTEST_SKIP() << "requests are made together on Linux only";
  if (test::testing_through_a_command())
    GTEST_SKIP()
        << "the program runs inside another (an emulator), which takes no requests together";
  if (!start_together(MOST_IN_RING, system_ring()))
    GTEST_SKIP() << "no requests together here (no io_uring, no liburing, or FILECSV_IO_URING=0)";
  TempDir dir;
  TempDir elsewhere;
  const std::size_t sizes[] = {0, 1, 1000, 4095, 4096, 4097, 8192, 300000, 20u << 20};
  for (const std::size_t size : sizes) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
      text += std::string(i % 300, 'a') + (i % 2 ? "\r\n" : "\n");
    text.resize(size);
    // A CR LF split across the edge of the first read.
    if (size > 4096) text.replace(4095, 2, "\r\n");
    std::string name = "s";
    name += std::to_string(size);
    dir.file(name, text);
  }
  for (int i = 0; i < 100; ++i) {
    std::string name = "m";
    name += std::to_string(100 + i);
    dir.file(name, std::string(static_cast<std::size_t>(i) * 37, 'x') + "\n");
  }
  ASSERT_EQ(symlink(elsewhere.file("target", "linked\n").c_str(), (dir.path() + "/link").c_str()),
            0);
  ASSERT_EQ(symlink("nowhere", (dir.path() + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir.path() + "/sub");
  if (const std::string why = test::why_no_requests_together(dir.path() + "/*", system_ring());
      !why.empty())
    GTEST_SKIP() << why;
  const RunResult alone =
      run_filecsv({"*"}, {.cwd = dir.path(), .env = {"FILECSV_THREADS=1", "FILECSV_IO_URING=0"}});
  ASSERT_EQ(alone.exit_status, 0) << test::describe(alone);
  for (const char* threads : {"1", "2", "8"}) {
    for (const char* together : {"1", "0"}) {
      const RunResult run =
          run_filecsv({"*"}, {.cwd = dir.path(),
                              .env = {std::string("FILECSV_THREADS=") + threads,
                                      std::string("FILECSV_IO_URING=") + together}});
      EXPECT_EQ(test::first_difference(alone.out, run.out), "")
          << threads << " threads, together " << together << ": " << test::describe(run);
      EXPECT_EQ(run.err, alone.err) << threads << " threads, together " << together;
    }
  }
}

}  // namespace
}  // namespace filecsv

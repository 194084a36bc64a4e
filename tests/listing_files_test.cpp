// End-to-end tests of the program. Entries that are not plain files, or that change under the listing:
// FIFOs, devices, sockets, links, directories that cannot be searched.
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

// None of these is a regular file: none is read, none may hold the run up.
TEST(Listing, SpecialFilesMeasureNothingAndNeverBlock) {
  if (test::testing_windows()) GTEST_SKIP() << "no such files there";
  TempDir dir;
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir.path() + "/zero").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir.path() + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("/", (dir.path() + "/root").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir.path() + "/sock";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const RunResult run = run_filecsv({"*"}, {.cwd = dir.path()});
  close(sock);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, HEADER_LINE +
                         "dangling,0,,0,0\r\n"
                         "fifo,0,,0,0\r\n"
                         "root,0,,0,0\r\n"
                         "sock,0,,0,0\r\n"
                         "zero,0,,0,0\r\n")
      << test::describe(run);
}

// Windows opens a device for these names wherever they stand; there they are never read.
TEST(Listing, DeviceNames) {
  TempDir dir;
  const std::vector<std::string> names = {"aux", "com1", "con", "con.txt", "nul"};
  std::string expected = HEADER_LINE;
  for (const std::string& name : names) {
    dir.file(name, "text\n");
    dir.set_time(name, 0);
    expected += name + (test::testing_windows() ? ",0,,0,0\r\n" : ",5,1970/01/01 00:00,1,4\r\n");
  }
  const RunResult run = run_filecsv({"*"}, {.cwd = dir.path()});
  EXPECT_FALSE(run.timed_out);
  expect_listing(run, expected);
}

// A listing only looks at what is not a regular file: a writer waiting on a FIFO keeps waiting for its
// reader, and its message reaches that reader.
TEST(Listing, WriterOnAFifoIsLeftAlone) {
  if (test::testing_windows()) GTEST_SKIP() << "no FIFOs there";
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const pid_t writer = start_fifo_writer(fifo);
  usleep(100 * 1000);  // let the writer reach its open
  const RunResult run = run_filecsv({"*"}, {.cwd = dir.path()});
  EXPECT_EQ(run.out, HEADER_LINE + "fifo,0,,0,0\r\n") << test::describe(run);

  expect_writer_undisturbed(fifo, writer);
}

// A link to a FIFO put in the place of a regular file after the directory was read is never
// opened: the FIFO's writer keeps waiting for a reader of its own. (A FIFO itself renamed over the
// file is opened without blocking and closed unread: the one thing left to chance, for speed.)
TEST(Listing, LinkSwappedInIsNotFollowedIntoAFifo) {
  if (test::testing_windows()) GTEST_SKIP() << "no FIFOs there";
  TempDir dir;
  TempDir elsewhere;
  const std::string fifo = elsewhere.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Enough entries before it that the listing is still far from it when its output begins.
  for (int i = 0; i < 20000; ++i) {
    std::string name = "f";
    name += std::to_string(100000 + i);
    dir.file(name, "x\n");
  }
  dir.file("zzz", "regular\n");
  const pid_t writer = start_fifo_writer(fifo);
  const auto swap = [&] {
    const std::string link = dir.path() + "/zzz.new";
    if (symlink(fifo.c_str(), link.c_str()) != 0 ||
        rename(link.c_str(), (dir.path() + "/zzz").c_str()) != 0)
      ADD_FAILURE() << "cannot swap the link in";
  };
  const RunResult run = run_filecsv({"*"}, {.cwd = dir.path(), .on_first_output = swap});
  EXPECT_TRUE(run.out.ends_with("\r\nzzz,0,,0,0\r\n")) << test::describe(run);
  EXPECT_EQ(run.err, "");

  expect_writer_undisturbed(fifo, writer);
}

// What the careful way cannot open is said as a plain open's failure is, unless the entry is gone:
// a link into a directory its user may not search, a loop of links.
TEST(Listing, WhatLinksCannotReachIsSaid) {
  if (test::testing_windows()) GTEST_SKIP() << "links differ there";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  TempDir shut;
  shut.file("target", "text\n");
  shut.set_time("target", 0);
  chmod(shut.path().c_str(), 0700);
  ASSERT_EQ(symlink((shut.path() + "/target").c_str(), (dir.path() + "/shut").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir.path() + "/loop").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir.path() + "/gone").c_str()), 0);
  RunResult run = run_filecsv({"*"}, {.cwd = dir.path()});
  EXPECT_EQ(run.out, HEADER_LINE + "gone,0,,0,0\r\nloop,0,,0,0\r\nshut,5,1970/01/01 00:00,1,4\r\n")
      << test::describe(run);
  EXPECT_EQ(run.err, "filecsv: cannot open 'loop': Too many levels of symbolic links\n");
  if (getuid() != 0) GTEST_SKIP() << "the run as user nobody needs root; the rest passed";
  run = run_filecsv({"*"}, {.cwd = dir.path(), .as_stranger = true});
  if (run.exit_status == 127) GTEST_SKIP() << "nobody cannot reach the program here";
  EXPECT_EQ(run.out, HEADER_LINE + "gone,0,,0,0\r\nloop,0,,0,0\r\nshut,0,,0,0\r\n")
      << test::describe(run);
  EXPECT_EQ(run.err,
            "filecsv: cannot open 'loop': Too many levels of symbolic links\n"
            "filecsv: cannot open 'shut': Permission denied\n");
}

// A directory whose names may be read but whose entries may not be reached: each name is listed,
// and the reason is said once.
TEST(Listing, DirectoryReadButNotSearched) {
  if (test::testing_windows()) GTEST_SKIP() << "permissions are the system's own there";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string shut = dir.path() + "/shut";
  std::filesystem::create_directory(shut);
  dir.file("shut/a.txt", "a\n");
  dir.file("shut/b.txt", "b\n");
  chmod(shut.c_str(), 0444);
  const RunOptions stranger = {.cwd = dir.path(), .as_stranger = true};
  if (run_filecsv({}, stranger).exit_status == 127)
    GTEST_SKIP() << "user nobody cannot reach the program under test here";
  const std::string said = "filecsv: cannot search directory 'shut': Permission denied\n";
  RunResult run = run_filecsv({"shut/*"}, stranger);
  EXPECT_EQ(run.out, HEADER_LINE + "a.txt,0,,0,0\r\nb.txt,0,,0,0\r\n") << test::describe(run);
  EXPECT_EQ(run.err, said);
  run = run_filecsv({"shut/b.txt"}, stranger);
  EXPECT_EQ(run.out, HEADER_LINE + "b.txt,0,,0,0\r\n") << test::describe(run);
  EXPECT_EQ(run.err, said);
  chmod(shut.c_str(), 0755);
}

}  // namespace
}  // namespace filecsv

// End-to-end tests of the program. Mounts and leases: a FIFO mounted over a file, a directory of another
// mount namespace, a leased file.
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

// A FIFO mounted over a regular file's name: the directory shows the file beneath, the name leads
// to the FIFO. Names something is mounted on take the careful way, and every name does where the
// mount table cannot tell: the FIFO's writer keeps waiting.
TEST(Listing, FifoMountedOverAFileIsNotOpened) {
  if (test::testing_windows()) GTEST_SKIP() << "no FIFOs there";
  if (in_own_mounts("true").empty()) GTEST_SKIP() << "no mount namespace of its own here";
  struct MountCase {
    const char* label;
    std::string before;  // more shell commands after the FIFO is mounted over dir/file
    bool deep = false;   // the listed directory's path is longer than the system's path limit
  };
  const MountCase cases[] = {
      {"mounted over", ""},
      {"no /proc", "mount -t tmpfs none /proc"},
      {"a path past 4096 bytes", "", true},
  };
  for (const MountCase& c : cases) {
    if (c.before.find("/proc") != std::string::npos && test::testing_sanitized()) {
      test::case_not_run(c.label, "the sanitizers' runtime needs /proc");
      continue;
    }
    TempDir top;
    TempDir elsewhere;
    const std::string fifo = elsewhere.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The deep directory is reached step by step from the top: no call takes its whole path.
    std::string steps = "cd '" + top.path() + "'";
    ASSERT_EQ(chdir(top.path().c_str()), 0);
    for (int level = 0; c.deep && level < 20; ++level) {
      const std::string step(250, static_cast<char>('a' + level));
      ASSERT_EQ(mkdirat(AT_FDCWD, step.c_str(), 0755) == 0 || errno == EEXIST, true);
      ASSERT_EQ(chdir(step.c_str()), 0) << step;
      steps += " && cd " + step;
    }
    const int file = open("file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "beneath\n", 8), 8);
    close(file);
    ASSERT_EQ(chdir("/"), 0);
    std::string command = steps + " && mount --no-canonicalize --bind '" + fifo + "' file";
    if (!c.before.empty()) command += " && " + c.before;
    const pid_t writer = start_fifo_writer(fifo);
    usleep(100 * 1000);  // let the writer reach its open
    std::vector<std::string> wrapper = in_own_mounts(command);
    // bash, whose cd goes on past the path limit where sh's stops.
    if (c.deep) wrapper[2] = "/bin/bash";
    const RunResult run = run_filecsv({"*"}, {.cwd = top.path(), .wrapper = wrapper});
    EXPECT_EQ(run.out, HEADER_LINE + "file,0,,0,0\r\n") << c.label << ": " << test::describe(run);
    EXPECT_EQ(run.err, "") << c.label;
    expect_writer_undisturbed(fifo, writer);
    // Removed by a command that walks a tree of any depth.
    if (c.deep) {
      EXPECT_EQ(std::system(("rm -rf '" + top.path() + "'/a*").c_str()), 0);
    }
  }
}

// A directory reached through /proc/PID/root of a process in another mount namespace: this
// process's mount table does not hold that namespace's mounts, so every name there is looked at
// first, and the FIFO mounted over a file's name there keeps its writer waiting.
TEST(Listing, FifoMountedInAnotherNamespaceIsNotOpened) {
  if (test::testing_windows()) GTEST_SKIP() << "no FIFOs there";
  if (in_own_mounts("true").empty()) GTEST_SKIP() << "no mount namespace of its own here";
  TempDir dir;
  TempDir elsewhere;
  const std::string fifo = elsewhere.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  dir.file("file", "beneath\n");
  const std::string pid_file = elsewhere.path() + "/pid";
  ASSERT_EQ(std::system(("unshare -m sh -c \"mount --bind '" + fifo + "' '" + dir.path() +
                         "/file' && echo \\$\\$ > '" + pid_file + "' && exec sleep 60\" &")
                            .c_str()),
            0);
  std::string pid;
  for (int tries = 0; tries < 500 && pid.empty(); ++tries) {
    usleep(10000);
    std::ifstream(pid_file) >> pid;
  }
  ASSERT_FALSE(pid.empty()) << "the other namespace did not start";
  const pid_t writer = start_fifo_writer(fifo);
  usleep(100 * 1000);  // let the writer reach its open
  const RunResult run = run_filecsv({"/proc/" + pid + "/root" + dir.path() + "/*"});
  kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  EXPECT_EQ(run.out, HEADER_LINE + "file,0,,0,0\r\n") << test::describe(run);
  EXPECT_EQ(run.err, "");
  expect_writer_undisturbed(fifo, writer);
}

// A file another process holds a lease on is read once the holder lets it go, as any reader would
// wait; the holder here lets go as soon as it is told.
std::atomic<int> leased_fd{-1};
std::atomic<bool> lease_broken{false};
void let_go_of_lease(int) {
  fcntl(leased_fd.load(), F_SETLEASE, F_UNLCK);
  lease_broken = true;
}

TEST(Listing, LeasedFileIsWaitedFor) {
  if (test::testing_windows()) GTEST_SKIP() << "no leases there";
  TempDir dir;
  dir.file("leased", "two\nlines\n");
  dir.set_time("leased", 0);
  struct sigaction told = {};
  told.sa_handler = let_go_of_lease;
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGIO, &told, &before), 0);
  const int fd = open((dir.path() + "/leased").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  leased_fd = fd;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    close(fd);
    sigaction(SIGIO, &before, nullptr);
    GTEST_SKIP() << "no lease here: " << std::strerror(errno);
  }
  // Also where /proc is missing, which the careful way reopens a file through (the sanitizers'
  // runtime cannot do without it).
  std::vector<std::vector<std::string>> wrappers = {{}};
  if (auto no_proc = in_own_mounts("mount -t tmpfs none /proc");
      !no_proc.empty() && !test::testing_sanitized())
    wrappers.push_back(no_proc);
  for (const auto& wrapper : wrappers) {
    lease_broken = false;
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) ADD_FAILURE() << std::strerror(errno);
    const RunResult run = run_filecsv({"leased"}, {.cwd = dir.path(), .wrapper = wrapper});
    EXPECT_TRUE(lease_broken.load()) << (wrapper.empty() ? "" : "without /proc");
    EXPECT_EQ(run.out, HEADER_LINE + "leased,10,1970/01/01 00:00,2,3\r\n")
        << (wrapper.empty() ? "" : "without /proc: ") << test::describe(run);
    EXPECT_EQ(run.err, "");
  }
  close(fd);
  sigaction(SIGIO, &before, nullptr);
}

}  // namespace
}  // namespace filecsv

// What the end-to-end tests share: the header line, a listing compared as the Windows search orders
// it, the file system that fails a read, a FIFO's writer, a mount namespace of the program's own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "listing/listing.h"
#include "test_support.h"

namespace filecsv {

using test::run_filecsv;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

inline const std::string HEADER_LINE = std::string(HEADER) + "\r\n";

// The Windows search gives entries in its own order: there, records are compared as a set.
inline void expect_listing(const RunResult& run, const std::string& expected,
                           const std::string& label = "") {
  if (!test::testing_windows()) {
    EXPECT_EQ(run.out, expected) << label << ": " << test::describe(run);
    return;
  }
  EXPECT_EQ(test::sorted_records(run.out), test::sorted_records(expected))
      << label << ": " << test::describe(run);
}

// A file system mounted for a test, unmounted when the value goes.
struct Mount {
  std::string point;
  bool mounted = false;
  Mount(const std::string& command, const std::string& at) : point(at) {
    mounted = std::system(command.c_str()) == 0;
  }
  ~Mount() {
    // Lazily: a program still inside cannot keep it, nor the test's directory, from going.
    if (mounted && std::system(("fusermount3 -u -z '" + point + "' 2>/dev/null").c_str()) != 0)
      ADD_FAILURE() << "could not unmount " << point;
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
};

// The file system that fails a read, where the build has it.
#ifdef FILECSV_FAILING_FS
inline const std::string FAILING_FS = FILECSV_FAILING_FS;
#else
inline const std::string FAILING_FS;
#endif

// Why the file system that fails a read cannot be mounted here; null when it can.
inline const char* why_no_failing_fs() {
  if (FAILING_FS.empty()) return "built without libfuse3, for the file system that fails a read";
  if (test::testing_windows()) return "the mount is a Linux one";
  if (access("/dev/fuse", R_OK | W_OK) != 0 ||
      std::system("command -v fusermount3 >/dev/null") != 0)
    return "/dev/fuse or fusermount3 cannot be used here";
  return nullptr;
}

// Sets PATH's access time back to the epoch, so that a read of it from now on shows.
inline void set_access_time_back(const std::string& path) {
  const timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Whether PATH was read since its access time was set back.
inline bool read_since_set_back(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 && st.st_atime != 0;
}

// A process that waits in its open of FIFO for a reader, then writes "message" to it.
inline pid_t start_fifo_writer(const std::string& fifo) {
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 && write(fd, "message", 7) == 7 ? 0 : 1);
  }
  return writer;
}

// The WRITER on FIFO was left waiting for a reader: a reader that comes now gets its whole message,
// and the writer ends well (one woken by an earlier reader finds it gone, and its message is lost).
inline void expect_writer_undisturbed(const std::string& fifo, pid_t writer) {
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string received;
  for (int tries = 0; tries < 500 && received.size() < 7; ++tries) {
    pollfd ready = {reader, POLLIN, 0};
    if (poll(&ready, 1, 10) <= 0) continue;
    char buffer[16];
    const ssize_t got = read(reader, buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  close(reader);
  int status = 0;
  for (int tries = 0; tries < 500 && waitpid(writer, &status, WNOHANG) == 0; ++tries) usleep(10000);
  if (waitpid(writer, &status, WNOHANG) == 0) {
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
  }
  EXPECT_EQ(received, "message");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer was disturbed";
}

// Words that run the program in a mount namespace of its own after COMMAND (sh), where the test
// runs as root and unshare can make one; empty otherwise.
inline std::vector<std::string> in_own_mounts(const std::string& command) {
  if (getuid() != 0 || test::testing_through_a_command() ||
      std::system("unshare -m true 2>/dev/null") != 0)
    return {};
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", command + " && exec \"$@\"", "sh"};
}

}  // namespace filecsv

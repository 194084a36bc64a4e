// End-to-end tests of the program. What the user is told: messages on standard error, entries that cannot
// be read, read errors, a directory read cut short.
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

// What a user should know goes to standard error; the listing stays as it is, and the exit status
// says only whether the directory could be listed.
TEST(Listing, MessagesOnStandardError) {
  struct MessageCase {
    std::vector<std::string> args;
    RunOptions options;
    std::string records;                // after the header
    std::vector<std::string> messages;  // the start of each line of standard error
    int exit_status = 0;                // 1 where the directory could not be listed
  };
  TempDir dir;
  dir.file("a.txt", "x\n");
  dir.set_time("a.txt", 0);
  dir.file("b.txt", "");
  dir.file("c.txt", "");
  std::filesystem::create_directory(dir.path() + "/sub");
  dir.file("sub/x.log", "");
  dir.set_time("sub/x.log", 0);
  dir.file("sub/y.log", "");
  const std::string a = "a.txt,2,1970/01/01 00:00,1,1\r\n";
  const bool windows = test::testing_windows();
  const std::string quote = windows ? "\"" : "'";
  const std::string expand = "; quote the pattern: filecsv " + quote + "*.txt" + quote;
  const std::string none = "' matches nothing: ";
  const MessageCase cases[] = {
      // A pattern the shell expanded: every argument names an entry.
      {{"a.txt", "b.txt", "c.txt"},
       {},
       a,
       {"filecsv: 2 arguments after the pattern 'a.txt' were ignored" + expand}},
      {{"a.txt", "b.txt"},
       {},
       a,
       {"filecsv: 1 argument after the pattern 'a.txt' was ignored" + expand}},
      // The pattern shown is one for the names the shell gave.
      {{"sub/x.log", "sub/y.log"},
       {},
       "x.log,0,1970/01/01 00:00,0,0\r\n",
       {"filecsv: 1 argument after the pattern 'sub/x.log' was ignored; quote the pattern: "
        "filecsv " + quote + "sub/*.log" + quote}},
      {{"a.txt", "sub"},
       {},
       a,
       {"filecsv: 1 argument after the pattern 'a.txt' was ignored; quote the pattern: filecsv " +
        quote + "*" + quote}},
      // A second argument meant as such.
      {{"a.txt", "--verbose", "x"},
       {},
       a,
       {"filecsv: ignored '--verbose' 'x': the pattern is the one argument"}},
      // A directory that cannot be listed fails the run; a name that names nothing does not.
      {{"missing/*"}, {}, "", {"filecsv: cannot open directory 'missing': "}, 1},
      {{"missing/a.txt"}, {}, "", {"filecsv: cannot open directory 'missing': "}, 1},
      {{"a.txt/*"}, {}, "", {"filecsv: cannot open directory 'a.txt': "}, 1},
      {{"missing.txt"}, {}, "", {"filecsv: 'missing.txt" + none + "there is no entry of that name"}},
      {{},
       {.stderr_terminal = true},
       "",
       {"filecsv: no pattern given; usage: filecsv " + quote + "PATTERN" + quote}},
      // Nothing matched, and the pattern looks like a mistake.
      {{"--help"},
       {},
       "",
       {"filecsv: '--help" + none + "there are no options, the one argument is a pattern, " +
        "as in filecsv " + quote + "*.txt" + quote}},
      {{""}, {}, "", {"filecsv: '" + none + "the pattern is empty; for every entry here, write"}},
      {{"sub/"},
       {},
       "",
       {"filecsv: 'sub/" + none + "a pattern names the entries in a directory; for those of this " +
        "one, write filecsv " + quote + "sub/*" + quote}},
      {{"[a-c]*"}, {}, "", {"filecsv: '[a-c]*" + none + "brackets match themselves"}},
      {{"*.{c,h}"},
       {},
       "",
       {"filecsv: '*.{c,h}" + none + "braces match themselves, and filecsv takes one pattern: " +
        "filecsv " + quote + "*.c" + quote + ", then filecsv " + quote + "*.h" + quote}},
      // A hint names a pattern that lists something, or says why none can.
      {{"*/"}, {}, "", {"filecsv: '*/" + none + "wildcards match in the last part of a pattern"}},
      {{"a.txt/"}, {}, "", {"filecsv: 'a.txt/" + none + "'a.txt' is not a directory"}},
      {{"missing/"}, {}, "", {"filecsv: 'missing/" + none + "there is no directory 'missing'"}},
      {{"*/a.txt"},
       {},
       "",
       {"filecsv: cannot open directory '*': ",
        "filecsv: '*/a.txt" + none + "wildcards match in the last part of a pattern only"},
       1},
      {{"'a.txt'"},
       {},
       "",
       windows
           ? std::vector<std::string>{"filecsv: ''a.txt''" + none.substr(1) +
                                      "cmd.exe passes single quotes on; write filecsv \"a.txt\""}
           : std::vector<std::string>{"filecsv: ''a.txt''" + none.substr(1) +
                                      "there is no entry of that name"}},
      // Nothing that looks like a mistake: nothing said.
      {{"*.none"}, {}, "", {}},
      {{"a.txt"}, {.env = {"FILECSV_THREADS=8"}}, a, {}},
      {{"a.txt"}, {.env = {"FILECSV_THREADS="}}, a, {}},
      // Threads that are no number from 1 to 256.
      {{"a.txt"},
       {.env = {"FILECSV_THREADS=0"}},
       a,
       {"filecsv: FILECSV_THREADS: '0' is not a number from 1 to 256; the default is used"}},
      {{"a.txt"}, {.env = {"FILECSV_THREADS=abc"}}, a, {"filecsv: FILECSV_THREADS: 'abc' is not"}},
      // A terminal's controls in what is said go out as escapes, C1 ones in UTF-8 too.
      {{"a.txt"},
       {.env = {"FILECSV_THREADS=\x1b[2J"}},
       a,
       {"filecsv: FILECSV_THREADS: '\\033[2J' is not"}},
      {{"x\x1b]0;x\x07\t\xc2\x9b\xc3\xa9/*"},
       {},
       "",
       // Windows writes the name in its ANSI code page, where U+009B is a '?'.
       {windows ? "filecsv: cannot open directory 'x\\033]0;x\\a\\t"
                : "filecsv: cannot open directory 'x\\033]0;x\\a\\t\\302\\233\xc3\xa9': "},
       1},
      {{"a.txt"}, {.env = {"FILECSV_THREADS=999"}}, a, {"filecsv: FILECSV_THREADS: '999' is not"}},
  };
  for (const MessageCase& c : cases) {
    // Wine's console writes its own codes to a terminal.
    if (c.options.stderr_terminal && windows) {
      test::case_not_run(c.args.empty() ? "no argument" : c.args[0],
                         "Wine's console writes its own codes to a terminal");
      continue;
    }
    RunOptions options = c.options;
    options.cwd = dir.path();
    const RunResult run = run_filecsv(c.args, options);
    const std::string label = c.args.empty() ? "no argument" : c.args[0];
    EXPECT_EQ(run.out, HEADER_LINE + c.records) << label << ": " << test::describe(run);
    EXPECT_EQ(run.exit_status, c.exit_status) << label;
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), c.messages.size()) << label << ": " << run.err;
    for (std::size_t i = 0; i < std::min(lines.size(), c.messages.size()); ++i)
      EXPECT_TRUE(lines[i].starts_with(c.messages[i]))
          << label << ": line " << i + 1 << " should begin \"" << c.messages[i] << "\", got \""
          << lines[i] << "\"";
  }
}

// Run by a user the files do not let in; entries that are not files stay silent.
TEST(Listing, UnreadableEntriesAreSaid) {
  if (test::testing_windows()) GTEST_SKIP() << "permissions are the system's own there";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  dir.file("open.txt", "x\n");
  dir.set_time("open.txt", 0);
  chmod(dir.file("secret.txt", "x\n").c_str(), 0);
  std::filesystem::create_directory(dir.path() + "/locked");
  chmod((dir.path() + "/locked").c_str(), 0700);
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0), 0);
  const RunOptions stranger = {.cwd = dir.path(), .as_stranger = true};
  if (run_filecsv({}, stranger).exit_status == 127)
    GTEST_SKIP() << "user nobody cannot reach the program under test here";

  RunResult run = run_filecsv({"*"}, stranger);
  EXPECT_EQ(run.out, HEADER_LINE +
                         "fifo,0,,0,0\r\nlocked,0,,0,0\r\n"
                         "open.txt,2,1970/01/01 00:00,1,1\r\nsecret.txt,0,,0,0\r\n")
      << test::describe(run);
  EXPECT_EQ(run.err, "filecsv: cannot open 'secret.txt': Permission denied\n");
  EXPECT_EQ(run.exit_status, 0);

  run = run_filecsv({"locked/*"}, stranger);
  EXPECT_EQ(run.out, HEADER_LINE) << test::describe(run);
  EXPECT_EQ(run.err, "filecsv: cannot open directory 'locked': Permission denied\n");
  EXPECT_EQ(run.exit_status, 1);
}

// A read that fails ends the text where that read began, whatever the number of threads: reads
// keep to blocks at fixed offsets from the file's start, however a big file is cut into parts.
TEST(Listing, ReadErrorIsTheSameAtAnyThreadCount) {
  if (const char* why = why_no_failing_fs()) GTEST_SKIP() << why;
  TempDir source;
  std::string text;
  for (std::size_t i = 0; text.size() < (40u << 20); ++i)
    text += std::string(i % 700, 'x') + (i % 3 == 0 ? "\r\n" : "\n");
  source.file("big.txt", text);
  source.file("small.txt", "one\ntwo\n");
  TempDir mount;
  const std::size_t failing = 23456789;
  const Mount mounted(FAILING_FS + " '" + source.path() + "' " + std::to_string(failing) + " '" +
                          mount.path() + "'",
                      mount.path());
  if (!mounted.mounted) GTEST_SKIP() << "the failing file system could not be mounted";
  const RunResult one = run_filecsv({"*"}, {.cwd = mount.path(), .env = {"FILECSV_THREADS=1"}});
  ASSERT_EQ(one.err, "filecsv: cannot read 'big.txt': Input/output error\n") << test::describe(one);
  // The text ends in the read block that holds the failing byte, before that byte.
  const std::size_t block = failing / READ_BLOCK * READ_BLOCK;
  const std::string lines = one.out.substr(0, one.out.find("\r\nsmall.txt"));
  const long counted = std::atol(lines.substr(lines.rfind(',', lines.rfind(',') - 1) + 1).c_str());
  EXPECT_GE(counted, static_cast<long>(model::count_lines(text.substr(0, block))));
  EXPECT_LE(counted, static_cast<long>(model::count_lines(text.substr(0, failing))));
  for (const char* threads : {"3", "8", "256"}) {
    const RunResult run = run_filecsv(
        {"*"}, {.cwd = mount.path(), .env = {std::string("FILECSV_THREADS=") + threads}});
    EXPECT_EQ(run.out, one.out) << threads << " threads: " << test::describe(run);
    EXPECT_EQ(run.err, one.err) << threads << " threads";
  }
}

// A directory whose read fails part way, as a share that drops does: the entries read until then
// are listed, the failure is said and the run fails, at any thread count.
TEST(Listing, DirectoryReadFailingPartWayIsSaid) {
  if (const char* why = why_no_failing_fs()) GTEST_SKIP() << why;
  TempDir source;
  for (int i = 0; i < 300; ++i) source.file(std::to_string(1000 + i), "line\n");
  TempDir mount;
  const Mount mounted(FAILING_FS + " '" + source.path() + "' -1 '" + mount.path() + "' 126",
                      mount.path());
  if (!mounted.mounted) GTEST_SKIP() << "the failing file system could not be mounted";
  for (const char* threads : {"1", "8"}) {
    const RunResult run = run_filecsv(
        {"*"}, {.cwd = mount.path(), .env = {std::string("FILECSV_THREADS=") + threads}});
    const auto records = std::count(run.out.begin(), run.out.end(), '\n') - 1;
    // The 126 entries given may include "." and "..".
    EXPECT_GE(records, 124) << test::describe(run);
    EXPECT_LE(records, 126) << test::describe(run);
    EXPECT_EQ(run.err, "filecsv: cannot read directory '.': Input/output error\n");
    EXPECT_EQ(run.exit_status, 1) << threads << " threads";
  }
}

}  // namespace
}  // namespace filecsv

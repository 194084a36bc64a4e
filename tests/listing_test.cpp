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
#include "test_support.h"
#include "text_corpus.h"
#include "text_model.h"

namespace filecsv {
namespace {

using test::run_filecsv;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

const std::string HEADER_LINE = std::string(HEADER) + "\r\n";

TEST(Listing, HeaderIsTheShiftJisBytes) {
  const unsigned char expected[48] = {0x83, 0x74, 0x83, 0x40, 0x83, 0x43, 0x83, 0x8B, 0x96, 0xBC,
                                      0x2C, 0x83, 0x74, 0x83, 0x40, 0x83, 0x43, 0x83, 0x8B, 0x83,
                                      0x54, 0x83, 0x43, 0x83, 0x59, 0x2C, 0x8D, 0xC5, 0x8F, 0x49,
                                      0x8D, 0x58, 0x90, 0x56, 0x93, 0xFA, 0x8E, 0x9E, 0x2C, 0x8D,
                                      0x73, 0x90, 0x94, 0x2C, 0x8C, 0x85, 0x90, 0x94};
  ASSERT_EQ(sizeof HEADER - 1, sizeof expected);
  EXPECT_EQ(std::memcmp(HEADER, expected, sizeof expected), 0);
}

TEST(Listing, HeaderAloneWhenNothingMatches) {
  TempDir dir;
  dir.file("a.txt", "x\n");
  std::filesystem::create_directory(dir.path() + "/sub");
  const std::vector<std::vector<std::string>> runs = {
      {}, {"*.none"}, {""}, {"."}, {".."}, {"sub/"}, {"/"}, {"sub/*"}, {"nothing.txt"},
  };
  for (const auto& args : runs) {
    const RunResult run = run_filecsv(args, {.cwd = dir.path()});
    EXPECT_EQ(run.out, HEADER_LINE)
        << (args.empty() ? "no argument" : args[0]) << ": " << test::describe(run);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
  }
}

// What a user should know goes to standard error; the listing and the exit status stay as they are.
TEST(Listing, MessagesOnStandardError) {
  struct MessageCase {
    std::vector<std::string> args;
    RunOptions options;
    std::string records;                // after the header
    std::vector<std::string> messages;  // the start of each line of standard error
  };
  TempDir dir;
  dir.file("a.txt", "x\n");
  dir.set_time("a.txt", 0);
  dir.file("b.txt", "");
  dir.file("c.txt", "");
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
      // A second argument meant as such.
      {{"a.txt", "--verbose", "x"},
       {},
       a,
       {"filecsv: ignored '--verbose' 'x': the pattern is the one argument"}},
      {{"missing/*"}, {}, "", {"filecsv: cannot open directory 'missing': "}},
      {{"missing/a.txt"}, {}, "", {"filecsv: cannot open directory 'missing': "}},
      {{},
       {.stderr_terminal = true},
       "",
       {"filecsv: no pattern given; usage: filecsv " + quote + "PATTERN" + quote}},
      // Nothing matched, and the pattern looks like a mistake.
      {{"--help"},
       {},
       "",
       {"filecsv: '--help" + none + "there are no options, the one argument is a pattern"}},
      {{"*/a.txt"},
       {},
       "",
       {"filecsv: cannot open directory '*': ",
        "filecsv: '*/a.txt" + none + "wildcards match in the last part of a pattern only"}},
      {{"'a.txt'"},
       {},
       "",
       windows
           ? std::vector<std::string>{"filecsv: ''a.txt''" + none.substr(1) +
                                      "cmd.exe passes single quotes on; write filecsv \"a.txt\""}
           : std::vector<std::string>{}},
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
                : "filecsv: cannot open directory 'x\\033]0;x\\a\\t\\302\\233\xc3\xa9': "}},
      {{"a.txt"}, {.env = {"FILECSV_THREADS=999"}}, a, {"filecsv: FILECSV_THREADS: '999' is not"}},
  };
  for (const MessageCase& c : cases) {
    // Wine's console writes its own codes to a terminal.
    if (c.options.stderr_terminal && windows) continue;
    RunOptions options = c.options;
    options.cwd = dir.path();
    const RunResult run = run_filecsv(c.args, options);
    const std::string label = c.args.empty() ? "no argument" : c.args[0];
    EXPECT_EQ(run.out, HEADER_LINE + c.records) << label << ": " << test::describe(run);
    EXPECT_EQ(run.exit_status, 0) << label;
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), c.messages.size()) << label << ": " << run.err;
    for (std::size_t i = 0; i < std::min(lines.size(), c.messages.size()); ++i)
      EXPECT_TRUE(lines[i].starts_with(c.messages[i])) << label << ": " << run.err;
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
  EXPECT_EQ(run.exit_status, 0);
}

// The Windows search gives entries in its own order: there, records are compared as a set.
void expect_listing(const RunResult& run, const std::string& expected,
                    const std::string& label = "") {
  if (!test::testing_windows()) {
    EXPECT_EQ(run.out, expected) << label << ": " << test::describe(run);
    return;
  }
  EXPECT_EQ(test::sorted_records(run.out), test::sorted_records(expected))
      << label << ": " << test::describe(run);
}

TEST(Listing, OneRecordPerEntryInOrder) {
  TempDir dir;
  dir.file("a.txt", "abc\r\nde");
  dir.set_time("a.txt", 981158759);  // 2001-02-03 09:05:59 in Japan
  dir.file("b.txt", "");
  dir.set_time("b.txt", 981126000);  // midnight
  dir.file("c,d.txt", "x\n");
  dir.set_time("c,d.txt", 981126000);
  dir.file("e.txt", std::string(255, 'e') + "\n");
  dir.set_time("e.txt", 2208956400);  // after 2038
  dir.file(".hidden.txt", "h\n");
  dir.set_time(".hidden.txt", 0);
  std::filesystem::create_directory(dir.path() + "/sub.txt");
  dir.file("other.csv", "not listed\n");

  const std::string expected = HEADER_LINE +
                               ".hidden.txt,2,1970/01/01 09:00,1,1\r\n"
                               "a.txt,7,2001/02/03 09:05,2,3\r\n"
                               "b.txt,0,2001/02/03 00:00,0,0\r\n"
                               "c,d.txt,2,2001/02/03 00:00,1,1\r\n"
                               "e.txt,256,2040/01/01 00:00,2,255\r\n"
                               "sub.txt,0,,0,0\r\n";
  const RunOptions japan = {.cwd = dir.path(), .tz = "JST-9"};
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"*.txt"}, {"*.txt", "*.csv", "x"}}) {
    const RunResult run = run_filecsv(args, japan);
    expect_listing(run, expected, std::to_string(args.size()) + " arguments");
    EXPECT_EQ(run.exit_status, 0);
  }
}

// Names go out as the bytes the system gives, in no code page of filecsv's own; an LF in a name goes
// out as CR LF like every other LF of the listing.
TEST(Listing, NamesAreWrittenByteForByte) {
  if (test::testing_windows()) GTEST_SKIP() << "names are in the system's code page there";
  TempDir dir;
  const std::string names[] = {"\x83\x65.txt", "\xC3\xA9t\xC3\xA9.txt", "\xFF\xFE.txt",
                               "nl\nname.txt", "cr\rname.txt"};
  for (const std::string& name : names) {
    dir.file(name, "\x83\x74\x83\x40\x83\x43\r\n");
    dir.set_time(name, 0);
  }
  const RunResult run = run_filecsv({"*.txt"}, {.cwd = dir.path()});
  const std::string record = ",8,1970/01/01 00:00,1,6\r\n";
  EXPECT_EQ(run.out, HEADER_LINE + "cr\rname.txt" + record + "nl\r\nname.txt" + record +
                         "\x83\x65.txt" + record + "\xC3\xA9t\xC3\xA9.txt" + record +
                         "\xFF\xFE.txt" + record)
      << test::describe(run);
}

TEST(Listing, TimeStampFollowsTheZone) {
  struct TimeCase {
    const char* tz;
    std::int64_t written;
    const char* shown;
    const char* shown_on_windows;  // where its C runtime has no local time for it
  };
  const TimeCase cases[] = {
      {"JST-9", 981158759, "2001/02/03 09:05", nullptr},
      {"UTC0", 981158759, "2001/02/03 00:05", nullptr},
      {"EST5EDT", 981158759, "2001/02/02 19:05", nullptr},
      {"EST5EDT", 993988800, "2001/07/01 08:00", nullptr},  // daylight-saving time
      {"UTC0", 0, "1970/01/01 00:00", nullptr},
      {"UTC0", 2147483647, "2038/01/19 03:14", nullptr},
      {"UTC0", 2147483648, "2038/01/19 03:14", nullptr},
      {"JST-9", 2208956400, "2040/01/01 00:00", nullptr},
      {"JST-9", -32460, "1969/12/31 23:59", ""},
      {"UTC0", -86400 * 365, "1969/01/01 00:00", ""},
  };
  TempDir dir;
  dir.file("t", "");
  for (const TimeCase& c : cases) {
    dir.set_time("t", c.written);
    const RunResult run = run_filecsv({"t"}, {.cwd = dir.path(), .tz = c.tz});
    const char* shown =
        test::testing_windows() && c.shown_on_windows ? c.shown_on_windows : c.shown;
    EXPECT_EQ(run.out, HEADER_LINE + "t,0," + shown + ",0,0\r\n")
        << c.tz << " " << c.written << ": " << test::describe(run);
  }
}

// Long enough for the bulk line scan and every odd byte, in the program as built for this platform.
TEST(Listing, BigTextsAreCountedAsTheModelReadsThem) {
  TempDir dir;
  std::string expected = HEADER_LINE;
  for (const std::uint64_t seed : {7u, 8u, 9u}) {
    const std::string recipe = test::random_recipe(seed, 30000);
    std::string text =
        test::expand_recipe(reinterpret_cast<const unsigned char*>(recipe.data()), recipe.size());
    if (seed != 9) text.erase(std::remove(text.begin(), text.end(), '\x1A'), text.end());
    const std::string name = "big" + std::to_string(seed);
    dir.file(name, text);
    dir.set_time(name, 0);
    expected += name + "," + std::to_string(text.size()) + ",1970/01/01 00:00," +
                std::to_string(model::count_lines(text)) + "," +
                std::to_string(model::first_line_width(text)) + "\r\n";
  }
  expect_listing(run_filecsv({"big*"}, {.cwd = dir.path()}), expected);
}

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
  const LimitCase cases[] = {
      {"address space for a few threads", {{RLIMIT_AS, 1000000 << 10}}, "64"},
      {"descriptors for a few files", {{RLIMIT_NOFILE, test::descriptors(16)}}, "64"},
      {"descriptors for one file", {{RLIMIT_NOFILE, test::descriptors(5)}}, "64"},
      {"a 48 KiB stack", {{RLIMIT_STACK, 48 << 10}}, ""},
      {"a 48 KiB stack, one thread", {{RLIMIT_STACK, 48 << 10}}, "1"},
      {"processes for a few threads", {{RLIMIT_NPROC, 4}}, "64", true},
  };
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
    if (c.limits[0].resource == RLIMIT_AS && test::testing_sanitized()) continue;
    if (c.stranger && getuid() != 0) continue;
    RunOptions options = {.cwd = dir.path(), .as_stranger = c.stranger, .limits = c.limits};
    if (*c.threads != '\0') options.env = {std::string("FILECSV_THREADS=") + c.threads};
    const RunResult run = run_filecsv({"*"}, options);
    if (c.stranger && run.exit_status == 127) continue;  // nobody cannot reach the program here
    EXPECT_TRUE(run.out == one.out) << c.label << ": " << test::describe(run);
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
    std::ofstream(dir.path() + "/" + name) << std::string(static_cast<std::size_t>(i % 50), 'x');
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
      EXPECT_TRUE(run.out == unlimited.out && run.exit_status == 0 && run.err.empty())
          << kib << " KiB, FILECSV_THREADS=" << threads << ": " << test::describe(run);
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
  const auto expect_sound = [&](const RunResult& run, const std::string& label) {
    if (run.exit_status == 0) {
      EXPECT_EQ(run.out, whole.out) << label << ": " << test::describe(run);
      return;
    }
    // Below the least memory the program loads in, the loader's own failure.
    if (run.exit_status == 127 && run.err.find("error while loading") != std::string::npos) return;
    EXPECT_EQ(run.exit_status, 1) << label << ": " << test::describe(run);
    EXPECT_TRUE(run.err.ends_with("filecsv: out of memory\n")) << label << ": " << run.err;
    EXPECT_TRUE(whole.out.starts_with(run.out) && (run.out.empty() || run.out.ends_with("\r\n")))
        << label << ": " << test::describe(run);
  };
  for (const char* threads : {"1", "4"}) {
    const std::string set_threads = std::string("FILECSV_THREADS=") + threads;
#ifdef FILECSV_FAIL_ALLOCATION
    for (int n = 1; n <= 1000; ++n) {
      const RunResult run = run_filecsv(
          {"*"}, {.cwd = dir.path(),
                  .env = {set_threads, std::string("LD_PRELOAD=") + FILECSV_FAIL_ALLOCATION,
                          "FAIL_ALLOCATION=" + std::to_string(n)}});
      expect_sound(run, "allocation " + std::to_string(n) + ", " + set_threads);
    }
#endif
    for (std::uint64_t kib = 5000; kib <= 14000; kib += 100) {
      const RunResult run = run_filecsv(
          {"*"}, {.cwd = dir.path(), .env = {set_threads}, .limits = {{RLIMIT_AS, kib << 10}}});
      expect_sound(run, std::to_string(kib) + " KiB, " + set_threads);
    }
  }
}

// Entries of every kind and size list the same whether their requests are made together (io_uring,
// where the system takes them) or each on its own, on one thread or many: small files read in one
// request, files just past that, big ones in parts, links, FIFOs, directories.
TEST(Listing, RequestsTogetherListAsEachAlone) {
  if (test::testing_windows()) GTEST_SKIP() << "requests are made together on Linux only";
  if (test::testing_through_a_command())
    GTEST_SKIP() << "the program runs inside another (an emulator), which takes no requests together";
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
  const RunResult alone =
      run_filecsv({"*"}, {.cwd = dir.path(), .env = {"FILECSV_THREADS=1", "FILECSV_IO_URING=0"}});
  ASSERT_EQ(alone.exit_status, 0) << test::describe(alone);
  for (const char* threads : {"1", "2", "8"}) {
    for (const char* together : {"1", "0"}) {
      const RunResult run =
          run_filecsv({"*"}, {.cwd = dir.path(),
                              .env = {std::string("FILECSV_THREADS=") + threads,
                                      std::string("FILECSV_IO_URING=") + together}});
      EXPECT_EQ(run.out, alone.out)
          << threads << " threads, together " << together << ": " << test::describe(run);
      EXPECT_EQ(run.err, alone.err);
    }
  }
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
const std::string FAILING_FS = FILECSV_FAILING_FS;
#else
const std::string FAILING_FS;
#endif

// Why the file system that fails a read cannot be mounted here; null when it can.
const char* why_no_failing_fs() {
  if (FAILING_FS.empty()) return "built without libfuse3, for the file system that fails a read";
  if (test::testing_windows()) return "the mount is a Linux one";
  if (access("/dev/fuse", R_OK | W_OK) != 0 ||
      std::system("command -v fusermount3 >/dev/null") != 0)
    return "/dev/fuse or fusermount3 cannot be used here";
  return nullptr;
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

// Out of memory, the listing stops with a word and exit status 1, never an abort: here the names of
// a large directory do not fit, where one of them alone does.
TEST(Listing, OutOfMemoryIsSaid) {
  if (test::testing_windows() || test::testing_through_a_command() || test::testing_sanitized())
    GTEST_SKIP() << "an address-space limit would fall on the program's host or sanitizer too";
  TempDir dir;
  for (int i = 0; i < 40000; ++i) {
    const std::string number = std::to_string(100000 + i);
    std::ofstream(dir.path() + "/" + number + std::string(245, 'n'));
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

// The zone is read before the files are opened, however few descriptors are left for it.
TEST(Listing, TimeZoneIsReadBeforeTheFiles) {
  if (test::testing_windows() || test::testing_through_a_command())
    GTEST_SKIP() << "the limit would fall on the program's host too";
  if (access("/usr/share/zoneinfo/Asia/Tokyo", R_OK) != 0) GTEST_SKIP() << "no zone files here";
  TempDir dir;
  dir.file("m001", "x\n");
  dir.set_time("m001", 0);
  const RunResult run = run_filecsv({"m001"}, {.cwd = dir.path(),
                                               .tz = "Asia/Tokyo",
                                               .env = {"FILECSV_THREADS=1"},
                                               .limits = {{RLIMIT_NOFILE, test::descriptors(5)}}});
  EXPECT_EQ(run.out, HEADER_LINE + "m001,2,1970/01/01 09:00,1,1\r\n") << test::describe(run);
}

TEST(Listing, SizeIsTheLow32BitsSigned) {
  TempDir dir;
  const std::string big = dir.file("big", "");
  ASSERT_EQ(truncate(big.c_str(), 3000000000), 0);
  dir.set_time("big", 0);
  const RunResult run = run_filecsv({"big"}, {.cwd = dir.path()});
  EXPECT_EQ(run.out, HEADER_LINE + "big,-1294967296,1970/01/01 00:00,11764706,0\r\n")
      << test::describe(run);
}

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

// A process that waits in its open of FIFO for a reader, then writes "message" to it.
pid_t start_fifo_writer(const std::string& fifo) {
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 && write(fd, "message", 7) == 7 ? 0 : 1);
  }
  return writer;
}

// The WRITER on FIFO was left waiting for a reader: a reader that comes now gets its whole message,
// and the writer ends well (one woken by an earlier reader finds it gone, and its message is lost).
void expect_writer_undisturbed(const std::string& fifo, pid_t writer) {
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

// Words that run the program in a mount namespace of its own after COMMAND (sh), where the test
// runs as root and unshare can make one; empty otherwise.
std::vector<std::string> in_own_mounts(const std::string& command) {
  if (getuid() != 0 || test::testing_through_a_command() ||
      std::system("unshare -m true 2>/dev/null") != 0)
    return {};
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", command + " && exec \"$@\"", "sh"};
}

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
    // The sanitizers' runtime needs /proc.
    if (c.before.find("/proc") != std::string::npos && test::testing_sanitized()) continue;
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
  if (getuid() != 0) return;
  run = run_filecsv({"*"}, {.cwd = dir.path(), .as_stranger = true});
  if (run.exit_status == 127) GTEST_SKIP() << "nobody cannot reach the program here";
  EXPECT_EQ(run.out, HEADER_LINE + "gone,0,,0,0\r\nloop,0,,0,0\r\nshut,0,,0,0\r\n")
      << test::describe(run);
  EXPECT_EQ(run.err,
            "filecsv: cannot open 'loop': Too many levels of symbolic links\n"
            "filecsv: cannot open 'shut': Permission denied\n");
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
      EXPECT_EQ(run.out, one.out) << descriptors << " descriptors, " << threads << " threads";
      EXPECT_EQ(run.err, one.err) << descriptors << " descriptors, " << threads << " threads";
    }
  }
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

// /proc files show size 0 whatever they hold, pagemap gigabytes of it: what shows no size is not read.
TEST(Listing, FilesShowingNoSizeAreNotRead) {
  if (test::testing_windows()) GTEST_SKIP() << "no /proc there";
  TempDir dir;
  ASSERT_EQ(symlink("/proc/self/pagemap", (dir.path() + "/pagemap").c_str()), 0);
  const RunResult run = run_filecsv({"pagemap"}, {.cwd = dir.path()});
  EXPECT_FALSE(run.timed_out) << test::describe(run);
  const std::string record = run.out.substr(std::min(run.out.size(), HEADER_LINE.size()));
  EXPECT_TRUE(record.starts_with("pagemap,0,") && record.ends_with(",0,0\r\n"))
      << test::describe(run);
  EXPECT_EQ(record.size(), std::string("pagemap,0,YYYY/MM/DD hh:mm,0,0\r\n").size())
      << test::describe(run);
}

// A file rewritten while it is listed: each record holds one state of it, its lines and width never
// from bytes past the size it shows.
TEST(Listing, RecordsOfAChangingFileHoldTogether) {
  TempDir dir;
  const std::string path = dir.file("f", "");
  std::atomic<bool> done = false;
  std::thread rewriter([&] {
    const std::string line = "123456789\n";
    std::string text;
    for (int i = 0; i < 4000; ++i) text += line;
    while (!done) {
      const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) break;
      for (std::size_t at = 0; at < text.size(); at += 4000)
        if (write(fd, text.data() + at, 4000) != 4000) break;
      close(fd);
    }
  });
  for (int run_count = 0; run_count < 40; ++run_count) {
    const RunResult run = run_filecsv({"f"}, {.cwd = dir.path()});
    long size = -1, lines = -1, width = -1;
    char time[32] = "";
    const std::string record = run.out.substr(std::min(run.out.size(), HEADER_LINE.size()));
    if (std::sscanf(record.c_str(), "f,%ld,%31[^,],%ld,%ld", &size, time, &lines, &width) != 4) {
      ADD_FAILURE() << "not a record: " << record << run.err;
      break;
    }
    // Every line is 10 bytes: no more lines than SIZE holds, and the first one whole once a second
    // follows. A file cut short after its size was taken may have fewer, none at all.
    EXPECT_LE(lines * 10, size + 9) << record;
    EXPECT_LE(width, 9) << record;
    EXPECT_TRUE(lines <= 1 || width == 9) << record;
    EXPECT_TRUE(size != 0 || lines + width == 0) << record;
  }
  done = true;
  rewriter.join();
}

// Neither the directory part nor the whole path need fit in PATH_MAX: entries are reached from their
// directory.
TEST(Listing, DeepPathsAreMeasured) {
  if (test::testing_windows()) GTEST_SKIP() << "Windows has its own path limits";
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 4000) {
    deep.push_back('/');
    deep.append(std::min<std::size_t>(200, 4000 - deep.size()), 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  const std::string name(200, 'n');
  const int at = open(deep.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(at, 0);
  const int fd = openat(at, name.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "ab\ncd\n", 6), 6);
  const timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(futimens(fd, epoch), 0);
  close(fd);
  close(at);
  const RunResult run = run_filecsv({deep + "/n*"}, {.cwd = dir.path()});
  EXPECT_EQ(run.out, HEADER_LINE + name + ",6,1970/01/01 00:00,2,2\r\n") << test::describe(run);
  // The tree is deeper than the cleanup can walk by full paths: taken apart from the top.
  std::filesystem::remove_all(dir.path() + "/" + std::string(200, 'd'));
}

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

// Names that look alike in a narrow code page are still different files: each record holds its own
// file's values, and a wildcard look-alike in the pattern is no wildcard.
TEST(Listing, LookAlikeNamesAreMeasuredAsThemselves) {
  TempDir dir;
  const std::string fullwidth = "\xEF\xBD\x86\xEF\xBD\x8F\xEF\xBD\x8F.txt";  // ｆｏｏ.txt
  const std::string accented = "\xC3\xA9t\xC3\xA9.txt";                      // été.txt
  const std::string hiragana = "\xE3\x81\x82.txt";                           // あ.txt
  const std::vector<std::pair<std::string, std::string>> files = {
      {fullwidth, "fullwidth\n"}, {"foo.txt", "a\nb\nc\n"}, {accented, "accented\n"},
      {"ete.txt", "x\n"},         {hiragana, "hiragana\n"}, {"a.txt", "A\n"}};
  for (const auto& [name, text] : files) {
    dir.file(name, text);
    dir.set_time(name, 0);
  }
  const std::string time = ",1970/01/01 00:00,";
  struct CodePageCase {
    const char* label;
    std::vector<std::string> env;
    std::string fullwidth, accented, hiragana;  // as the listing writes them
  };
  std::vector<CodePageCase> cases;
  TempDir locales;
  if (!test::testing_windows()) {
    cases.push_back({"bytes", {}, fullwidth, accented, hiragana});
  } else {
    cases.push_back({"code page 1252", {"LANG=C.UTF-8"}, "???.txt", "\xE9t\xE9.txt", "?.txt"});
    const std::string made =
        "localedef -i ja_JP -f UTF-8 " + locales.path() + "/ja_JP.UTF-8 2>/dev/null";
    if (std::system(made.c_str()) == 0)
      cases.push_back({"code page 932",
                       {"LANG=ja_JP.UTF-8", "LOCPATH=" + locales.path()},
                       "\x82\x86\x82\x8F\x82\x8F.txt",
                       "?t?.txt",
                       "\x82\xA0.txt"});
  }
  for (const CodePageCase& c : cases) {
    const RunOptions options = {.cwd = dir.path(), .env = c.env};
    const std::string all = HEADER_LINE + "a.txt,2" + time + "1,1\r\n" + "ete.txt,2" + time +
                            "1,1\r\n" + "foo.txt,6" + time + "3,1\r\n" + c.fullwidth + ",10" +
                            time + "1,9\r\n" + c.accented + ",9" + time + "1,8\r\n" + c.hiragana +
                            ",9" + time + "1,8\r\n";
    const RunResult run = run_filecsv({"*.txt"}, options);
    EXPECT_EQ(test::sorted_records(run.out), test::sorted_records(all))
        << c.label << ": " << test::describe(run);
    expect_listing(run_filecsv({hiragana}, options),
                   HEADER_LINE + c.hiragana + ",9" + time + "1,8\r\n", c.label);
    expect_listing(run_filecsv({"\xEF\xBC\x8A.txt"}, options), HEADER_LINE, c.label);  // ＊.txt
  }
}

// A directory part and a name that together pass 260 characters, Windows' old limit.
TEST(Listing, LongPathsAreMeasured) {
  TempDir dir;
  const std::string parent(150, 'p');
  const std::string child(150, 'c');
  const std::string name = std::string(120, 'n') + ".txt";
  std::filesystem::create_directories(dir.path() + "/" + parent + "/" + child);
  const std::string relative = parent + "/" + child + "/" + name;
  dir.file(relative, "long\npath\n");
  dir.set_time(relative, 0);
  for (const std::string& pattern : {parent + "/" + child + "/*.txt", relative}) {
    const RunResult run = run_filecsv({pattern}, {.cwd = dir.path()});
    EXPECT_EQ(run.out, HEADER_LINE + name + ",10,1970/01/01 00:00,2,4\r\n")
        << pattern.size() << ": " << test::describe(run);
    EXPECT_EQ(run.err, "");
  }
}

TEST(Listing, PatternDirectoryIsWhereTheFilesAreMeasured) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/sub");
  dir.file("x.txt", "only here\n");
  dir.file("sub/x.txt", "1\n2\n");
  dir.set_time("sub/x.txt", 0);
  const std::string record = "x.txt,4,1970/01/01 00:00,2,1\r\n";
  const std::vector<std::string> patterns = {"sub/*.txt", "sub/x.txt", "sub//?.txt",
                                             dir.path() + "/sub/*"};
  for (const std::string& pattern : patterns) {
    const RunResult run = run_filecsv({pattern}, {.cwd = dir.path()});
    expect_listing(run, HEADER_LINE + record, pattern);
  }
  expect_listing(run_filecsv({"sub"}, {.cwd = dir.path()}), HEADER_LINE + "sub,0,,0,0\r\n");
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
  const auto set_back = [&] {
    const timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, last.c_str(), times, 0), 0);
  };
  const auto read_since = [&] {
    struct stat st = {};
    return stat(last.c_str(), &st) == 0 && st.st_atime != 0;
  };
  set_back();
  const RunResult whole = run_filecsv({"*"}, {.cwd = dir.path()});
  EXPECT_EQ(whole.exit_status, 0) << test::describe(whole);
  if (!read_since()) GTEST_SKIP() << "this file system keeps no access times";

  set_back();
  const RunResult closed = run_filecsv({"*"}, {.cwd = dir.path(), .read_limit = 1});
  EXPECT_FALSE(closed.timed_out);
  EXPECT_TRUE(closed.signal == SIGPIPE || closed.exit_status == 1) << test::describe(closed);
  EXPECT_FALSE(read_since()) << "kept measuring after the reader left";
}

// Windows' own forms of a pattern: backslashes, a drive letter, a drive's current directory, the
// \\?\ form; a directory that cannot be opened is named as the pattern names it, without the
// separator after it.
TEST(Listing, WindowsPathForms) {
  if (!test::testing_windows()) GTEST_SKIP() << "Windows' path forms";
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/sub");
  dir.file("sub/x.txt", "1\n2\n");
  dir.set_time("sub/x.txt", 0);
  // Wine's drive Z: is the root of the Unix file system.
  std::string full = "Z:" + dir.path();
  std::replace(full.begin(), full.end(), '/', '\\');
  const std::string record = HEADER_LINE + "x.txt,4,1970/01/01 00:00,2,1\r\n";
  struct FormCase {
    std::string pattern;
    std::string out;
    std::string err;
  };
  const FormCase cases[] = {
      {"sub\\*.txt", record, ""},
      {"sub\\x.txt", record, ""},
      {"sub/\\x.txt", record, ""},
      {full + "\\sub\\*.txt", record, ""},
      {full + "/sub\\?.txt", record, ""},
      {"Z:sub\\*.txt", record, ""},
      {"\\\\?\\" + full + "\\sub\\*.txt", record, ""},
      {"missing\\*", HEADER_LINE, "filecsv: cannot open directory 'missing': "},
      {full + "\\missing\\*.txt", HEADER_LINE,
       "filecsv: cannot open directory '" + full + "\\missing': "},
  };
  for (const FormCase& c : cases) {
    const RunResult run = run_filecsv({c.pattern}, {.cwd = dir.path()});
    EXPECT_EQ(run.out, c.out) << c.pattern << ": " << test::describe(run);
    EXPECT_TRUE(run.err.starts_with(c.err)) << c.pattern << ": " << run.err;
    EXPECT_EQ(run.err.empty(), c.err.empty()) << c.pattern << ": " << run.err;
  }
}

}  // namespace
}  // namespace filecsv

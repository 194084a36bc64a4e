// End-to-end tests of the program. The listing's records: the header, each entry's fields, times and zones,
// texts as the model counts them.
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

// The program's first line is the header in Shift_JIS, byte for byte, then CR LF.
TEST(Listing, HeaderIsTheShiftJisBytes) {
  const unsigned char expected[48] = {0x83, 0x74, 0x83, 0x40, 0x83, 0x43, 0x83, 0x8B, 0x96, 0xBC,
                                      0x2C, 0x83, 0x74, 0x83, 0x40, 0x83, 0x43, 0x83, 0x8B, 0x83,
                                      0x54, 0x83, 0x43, 0x83, 0x59, 0x2C, 0x8D, 0xC5, 0x8F, 0x49,
                                      0x8D, 0x58, 0x90, 0x56, 0x93, 0xFA, 0x8E, 0x9E, 0x2C, 0x8D,
                                      0x73, 0x90, 0x94, 0x2C, 0x8C, 0x85, 0x90, 0x94};
  TempDir dir;
  const RunResult run = run_filecsv({"*.none"}, {.cwd = dir.path()});
  EXPECT_EQ(run.out, std::string(reinterpret_cast<const char*>(expected), sizeof expected) + "\r\n")
      << test::describe(run);
}

TEST(Listing, HeaderAloneWhenNothingMatches) {
  TempDir dir;
  dir.file("a.txt", "x\n");
  std::filesystem::create_directory(dir.path() + "/sub");
  struct NothingCase {
    std::vector<std::string> args;
    bool hinted;  // a likely slip, said on standard error
  };
  const NothingCase cases[] = {
      {{}, false},     {{"*.none"}, false}, {{""}, true},     {{"."}, false},
      {{".."}, false}, {{"sub/"}, true},    {{"/"}, true},    {{"sub/*"}, false},
      {{"nothing.txt"}, true},
  };
  for (const NothingCase& c : cases) {
    const RunResult run = run_filecsv(c.args, {.cwd = dir.path()});
    const std::string label = c.args.empty() ? "no argument" : c.args[0];
    EXPECT_EQ(run.out, HEADER_LINE) << label << ": " << test::describe(run);
    EXPECT_EQ(run.exit_status, 0) << label;
    EXPECT_EQ(run.err.empty(), !c.hinted) << label << ": " << run.err;
  }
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

TEST(Listing, TimeStampFollowsTheZone) {
  struct TimeCase {
    const char* tz;
    std::int64_t written;
    const char* shown;
    const char* shown_on_windows;  // where its C runtime shows another time for it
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
      // A zone's name: Windows' C runtime takes its first letters for a zone at UTC with summer
      // time, an hour ahead from spring to autumn.
      {"Europe/Berlin", 1782907200, "2026/07/01 14:00", "2026/07/01 13:00"},
      {"Europe/Berlin", 1768478400, "2026/01/15 13:00", "2026/01/15 12:00"},
      {"Asia/Tokyo", 1782907200, "2026/07/01 21:00", "2026/07/01 13:00"},
  };
  TempDir dir;
  dir.file("t", "");
  for (const TimeCase& c : cases) {
    const std::string zone_file = std::string("/usr/share/zoneinfo/") + c.tz;
    if (!test::testing_windows() && std::strchr(c.tz, '/') != nullptr &&
        access(zone_file.c_str(), R_OK) != 0) {
      test::case_not_run(c.tz, "no zone file for it here (Debian's tzdata)");
      continue;
    }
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
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    // Cut mid-line, now and then to nothing, and grown again by pieces: a file system may take long
    // to empty a file, so that one emptied every time would mostly be seen empty.
    for (int cut = 0; !done; ++cut) {
      for (std::size_t at = 0; at < text.size(); at += 4000)
        if (pwrite(fd, text.data() + at, 4000, static_cast<off_t>(at)) != 4000) break;
      if (ftruncate(fd, cut % 8 == 0 ? 0 : 20005) != 0) break;
    }
    close(fd);
  });
  int sized = 0;  // runs that saw the file with bytes in it: the others test nothing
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
    if (size > 0) ++sized;
  }
  done = true;
  rewriter.join();
  EXPECT_GT(sized, 0) << "every run saw the file empty: no record held a state with lines";
}

}  // namespace
}  // namespace filecsv

// End-to-end tests of the program. Names and paths: written byte for byte, deep and long paths, names
// that look alike, the pattern's directory.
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

}  // namespace
}  // namespace filecsv

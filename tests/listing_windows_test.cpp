// End-to-end tests of the program. Windows' own path forms, through the Windows build.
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

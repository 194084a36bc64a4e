// A thread that lent parts of its file keeps it open for them whatever fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "driver_support.h"

namespace filecsv {
namespace {

using test::Caught;
using test::list_with;
using test::TempDir;

// What the measures in a test do: a lent part of the big file is slow, and the entry "fail" throws
// once a lent part is being read.
std::atomic<bool> part_reading{false};
std::atomic<bool> read_a_closed_file{false};
std::atomic<int> throw_kind{0};  // 0: std::bad_alloc, 1: another exception
std::atomic<std::thread::id> lender{};
std::atomic<bool> lent_to_another{false};
std::atomic<ino_t> big_file{
    0};  // the big file's inode: a descriptor closed and reused shows another

PartCount slow_lent_part(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block,
                         const std::atomic<bool>* stop) {
  // Whoever reads the big file's first part waits until a thread other than the lender has taken
  // one, so that the lender's wait is what this test sees, however slowly the helpers come. (The
  // small files, read whole, go on: a thread held on one would be a helper the less.)
  if (begin == 0 && end >= (1 << 20)) {
    for (int i = 0; i < 5000 && !lent_to_another; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (begin > 0) {
    if (std::this_thread::get_id() != lender.load()) lent_to_another = true;
    part_reading = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct stat now {};
    if (fstat(static_cast<int>(file.handle), &now) != 0 || now.st_ino != big_file.load())
      read_a_closed_file = true;
  }
  return count_part(file, begin, end, block, stop);
}

Opened failing_open(const SearchState& search, const Found& found, File& file, FileInfo& info,
                    EntryMeasures& measures) {
  // The thread that opens the big file lends its parts.
  if (found.name == "a_big") lender = std::this_thread::get_id();
  if (found.name == "fail") {
    for (int i = 0; i < 5000 && !part_reading; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (throw_kind == 0) throw std::bad_alloc();
    throw std::runtime_error("a test's failure");
  }
  return open_measured(search, found, file, info, measures);
}

// A thread that lent parts of its big file waits for every one of them, whatever failed elsewhere
// meanwhile: the file and the counts they write into outlive them. The failure comes out of the
// listing as it was thrown, out of memory or not.
TEST(Driver, LenderWaitsForItsPartsWhenAThreadFails) {
  TempDir dir;
  const std::string big = dir.file("a_big", "");
  ASSERT_EQ(truncate(big.c_str(), 40 << 20), 0);
  struct stat status {};
  ASSERT_EQ(stat(big.c_str(), &status), 0);
  big_file = status.st_ino;
  dir.file("fail", "x\n");
  for (int i = 0; i < 40; ++i) {
    std::string name = "m";
    name += std::to_string(i);
    dir.file(name, "text\n");
  }
  TempDir out_dir;
  for (const int kind : {0, 1}) {
    part_reading = false;
    read_a_closed_file = false;
    lent_to_another = false;
    throw_kind = kind;
    const Caught listed = list_with(dir.path() + "/*", {4, 4}, out_dir.path() + "/out",
                                    MeasureCalls{failing_open, slow_lent_part});
    ASSERT_TRUE(listed.thrown) << kind;
    bool out_of_memory = false;
    try {
      std::rethrow_exception(listed.thrown);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(out_of_memory, kind == 0);
    EXPECT_TRUE(lent_to_another) << "no part was read on a thread other than the lender's";
    EXPECT_FALSE(read_a_closed_file) << "a lent part outlived its file";
    // Only the entry before the failing one may have been written: none from it on.
    for (std::size_t at = 0; at < listed.out.size(); at = listed.out.find('\n', at) + 1) {
      EXPECT_TRUE(listed.out.compare(at, 6, "a_big,") == 0)
          << kind << ": a record from the failing entry on: " << listed.out.substr(at, 40);
      if (listed.out.find('\n', at) == std::string::npos) break;
    }
  }
}

}  // namespace
}  // namespace filecsv

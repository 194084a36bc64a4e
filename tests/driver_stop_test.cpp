// A listing that stops, by a write error or a job's failure, ends the reads under way within a read
// block and starts no more; and no queue of requests is made where requests do not go together.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "driver_support.h"
#include "fake_ring.h"
#include "listing/output.h"
#include "platform/posix.h"

namespace filecsv {
namespace {

using test::TempDir;

// What the measures below share with the test.
std::thread::id listing_thread;
std::atomic<int> parts_waiting{0};     // first parts, on workers, waiting for the stop
std::atomic<int> stop_never_came{0};   // those that gave up waiting for it
std::atomic<bool> first_fails{false};  // the first entry fails its job, once a part waits

// What was opened of each file: whether by the listing's thread, which waits for its file's parts
// (so a part of it that waited for the stop would hold the stop back), and whether it is the first
// entry, whose record the stop waits for. Known by the file's inode: each thread numbers its
// descriptors in a table of its own, and a part's descriptor is borrowed from its opener.
struct OpenedOn {
  std::atomic<bool> by_listing_thread{false};
  std::atomic<bool> first{false};
};
constexpr std::size_t MOST_FILES = 64;
OpenedOn opened_on[MOST_FILES];
std::map<ino_t, std::size_t> file_of_inode;  // made before the listing starts

constexpr auto LONG_ENOUGH = std::chrono::seconds(30);

// Waits until CONDITION holds, for at most LONG_ENOUGH: false when it never did.
template <typename Condition>
bool wait_for(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + LONG_ENOUGH;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

OpenedOn& opened_on_file(const File& file) {
  static OpenedOn unknown;
  struct stat status {};
  if (file.handle < 0 || fstat(static_cast<int>(file.handle), &status) != 0) return unknown;
  const auto known = file_of_inode.find(status.st_ino);
  return known == file_of_inode.end() ? unknown : opened_on[known->second];
}

// Opens as the listing does, and notes on the file who opened what.
Opened open_noting_thread(const SearchState& search, const Found& found, File& file, FileInfo& info,
                          EntryMeasures& measures) {
  const Opened opened = open_measured(search, found, file, info, measures);
  if (opened == Opened::file) {
    OpenedOn& on = opened_on_file(file);
    on.by_listing_thread = std::this_thread::get_id() == listing_thread;
    on.first = found.name == "a10";
  }
  return opened;
}

// A big file's first part, read on a worker, of a file a worker opened, ends only when the listing
// stops. The first entry is measured once such a part waits, so that a read is under way when its
// record is written and the listing stops; the others go on, so that workers are left to open the
// big files.
PartCount part_until_stopped(const File& file, std::uint64_t begin, std::uint64_t end,
                             ReadBlock& block, const std::atomic<bool>* stop) {
  const OpenedOn& opened = opened_on_file(file);
  if (opened.first) {
    wait_for([] { return parts_waiting.load() > 0; });
    if (first_fails) throw std::runtime_error("the first entry's job failed");
  } else if (end >= (1 << 20) && begin == 0 && std::this_thread::get_id() != listing_thread &&
             !opened.by_listing_thread) {
    ++parts_waiting;
    if (!wait_for([&] { return stop != nullptr && stop->load(); })) ++stop_never_came;
  }
  return count_part(file, begin, end, block, stop);
}

// Standard output on a device every write to fails (no space), while it shows no error until then:
// the listing stops at its first write, not before.
class FullDeviceOut {
 public:
  FullDeviceOut() {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0) return;
    std::fflush(stdout);
    kept_ = dup(STDOUT_FILENO);
    dup2(full, STDOUT_FILENO);
    close(full);
  }
  ~FullDeviceOut() {
    if (kept_ < 0) return;
    dup2(kept_, STDOUT_FILENO);
    close(kept_);
  }
  FullDeviceOut(const FullDeviceOut&) = delete;
  FullDeviceOut& operator=(const FullDeviceOut&) = delete;
  bool made() const { return kept_ >= 0; }

 private:
  int kept_ = -1;
};

TEST(Driver, AStoppedListingEndsItsReadsUnderWay) {
  TempDir dir;
  for (int i = 10; i < 26; ++i) {
    std::string name = "a";  // built up: GCC 12 warns wrongly of "a" + std::to_string(i)
    name += std::to_string(i);
    dir.file(name, "x\n");
  }
  for (int i = 1; i <= 5; ++i) {
    std::string name = "b";  // built up: GCC 12 warns wrongly of "b" + std::to_string(i)
    name += std::to_string(i);
    const std::string big = dir.file(name, "");
    ASSERT_EQ(truncate(big.c_str(), 64 << 20), 0);
  }
  file_of_inode.clear();
  for (const char* first : {"a", "b"}) {
    for (int i = 1; i < 26; ++i) {
      struct stat status {};
      const std::string path = dir.path() + "/" + first + std::to_string(i);
      if (stat(path.c_str(), &status) == 0) file_of_inode.emplace(status.st_ino, file_of_inode.size());
    }
  }
  ASSERT_EQ(file_of_inode.size(), 21U);
  struct StopCase {
    const char* label;
    bool job_fails;  // else the first record's write fails
  };
  const StopCase cases[] = {{"a write error", false}, {"a job's failure", true}};
  for (const StopCase& c : cases) {
    listing_thread = std::this_thread::get_id();
    parts_waiting = 0;
    stop_never_came = 0;
    first_fails = c.job_fails;
    std::string write_error;
    bool thrown = false;
    {
      const FullDeviceOut full;
      if (!full.made()) GTEST_SKIP() << "no /dev/full";
      const auto out = std::make_unique<Output>();
      // A full block: the first record written sends it, and that write fails.
      if (!c.job_fails) out->used = OUTPUT_BLOCK;
      Found found;
      SearchNote note;
      const Search search = find_first((dir.path() + "/*").c_str(), found, note);
      if (search) {
        try {
          // Each entry alone: one batch made together would hold them all on one thread, where
          // the first entry's count would wait for a part no other thread reads.
          list_entries(*search, found, *out, {4, 4},
                       MeasureCalls{open_noting_thread, part_until_stopped, nullptr});
        } catch (const std::runtime_error&) {
          thrown = true;
        }
      }
      out->used = 0;
      finish_output(*out);
      write_error = out->error;
    }
    EXPECT_GT(parts_waiting.load(), 0) << c.label << ": no read was under way at the stop";
    EXPECT_EQ(stop_never_came.load(), 0) << c.label << ": a read under way went on after the stop";
    EXPECT_EQ(thrown, c.job_fails) << c.label;
    if (!c.job_fails) {
      EXPECT_NE(write_error, "") << c.label << ": the write did not fail";
    }
  }
}

// Where the directory's files are looked at before they are opened, no thread makes a queue for
// requests together; where they are opened plainly, queues are made and used.
TEST(Driver, NoQueueWhereRequestsDoNotGoTogether) {
  TempDir dir;
  test::make_mixed(dir, 600);
  TempDir out_dir;
  struct QueueCase {
    const char* label;
    bool careful;
    bool queues;
  };
  const QueueCase cases[] = {{"every entry looked at first", true, false},
                             {"regular files opened plainly", false, true}};
  const std::string pattern = dir.path() + "/f*";
  if (const std::string why = test::why_no_requests_together(pattern, test::fake_ring({}));
      !why.empty())
    GTEST_SKIP() << why;
  for (const QueueCase& c : cases) {
    Found found;
    SearchNote note;
    const Search search = find_first(pattern.c_str(), found, note);
    ASSERT_TRUE(search);
    search->careful = c.careful;
    const test::Caught listed = test::list_found(*search, found, {8, 8}, out_dir.path() + "/out",
                                                 MeasureCalls{.ring = test::fake_ring({})});
    EXPECT_FALSE(listed.thrown) << c.label;
    const test::RingTally tally = test::ring_tally();
    EXPECT_EQ(tally.made > 0, c.queues) << c.label << ": " << tally.made << " queues";
    EXPECT_EQ(tally.carried > 0, c.queues) << c.label << ": " << tally.carried << " requests";
  }
}

}  // namespace
}  // namespace filecsv

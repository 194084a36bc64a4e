/*
 * Checks line counts and first-line widths against one table of texts counted by hand, and the
 * written form of time stamps. Each table text goes through a real file and through the literal
 * model, then straight into the scans, cut and shifted so that it straddles their chunks. Since
 * the table checks the model too, the read-block test can take its expected counts from the model.
 * The other tests cover paths that must measure zero and a count stopped by its flag.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "measures/file_status.h"
#include "measures/line_scan.h"
#include "measures/text_measures.h"
#include "text_corpus.h"
#include "test_support.h"
#include "text_model.h"

namespace filecsv {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct TextCase {
  const char* label;
  // May hold zero bytes: such cases give std::string a length, as a bare literal would end at the
  // first one.
  std::string bytes;
  std::uint64_t lines;
  // Of the first piece, not the longest: "short then a long one" gives 2.
  int width;
};

// A piece holds at most 255 characters, its LF included: 509 and LF is 255 + 255, so 2, while 510
// and LF leaves the LF a piece of its own, so 3. Ctrl-Z is written \032 where a hex digit follows,
// which \x1A would swallow.
const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {"empty", "", 0, 0},
      {"lone LF", "\n", 1, 0},
      {"lone CR LF", "\r\n", 1, 0},
      {"lone CR", "\r", 1, 0},
      {"CR LF then an unended line", "abc\r\nde", 2, 3},
      {"LF ended", "abc\n", 1, 3},
      {"no line end", "abc", 1, 3},
      {"starts with a line end", "\nabc\n", 2, 0},
      {"CR CR LF", "abc\r\r\n", 1, 4},
      {"CR inside the line", "abc\rdef\n", 1, 7},
      {"CR last in the file", "abc\r", 1, 3},
      {"Ctrl-Z first", "\032abc\ndef\n", 0, 0},
      {"Ctrl-Z after the first line", "abc\n\032def\nghi\n", 1, 3},
      {"Ctrl-Z mid-line", "abc\nde\032f\n", 2, 3},
      {"CR then Ctrl-Z then LF", "abc\r\x1A\n", 1, 3},
      {"zero byte in the first line", std::string("ab\0c\n", 5), 1, 2},
      {"zero byte first", std::string("\0abc\n", 5), 1, 0},
      {"CR before a zero byte", std::string("ab\r\0c\n", 6), 1, 2},
      {"Shift_JIS line", "\x83\x74\x83\x40\x83\x43\r\n", 1, 6},
      {"254 and LF", repeat('a', 254) + "\n", 1, 254},
      {"254 and CR LF", repeat('a', 254) + "\r\n", 1, 254},
      {"255 and LF", repeat('a', 255) + "\n", 2, 255},
      {"255 and CR LF", repeat('a', 255) + "\r\n", 2, 255},
      {"255 unended", repeat('a', 255), 1, 255},
      {"256 unended", repeat('a', 256), 2, 255},
      {"254 and a CR unended", repeat('a', 254) + "\r", 1, 254},
      {"CR as 255th character", repeat('a', 254) + "\rb\n", 2, 254},
      {"509 and LF", repeat('a', 509) + "\n", 2, 255},
      {"510 and LF", repeat('a', 510) + "\n", 3, 255},
      {"510 unended", repeat('a', 510), 2, 255},
      {"511 unended", repeat('a', 511), 3, 255},
      {"764 and CR LF", repeat('a', 764) + "\r\n", 3, 255},
      {"765 and LF", repeat('a', 765) + "\n", 4, 255},
      {"long line then short ones", repeat('a', 300) + "\nb\nc", 4, 255},
      {"short then a long one", "ab\n" + repeat('x', 600) + "\r\nz\n", 5, 2},
  };
  return cases;
}

using test::count_lines;
using test::first_line_width;
using test::TempDir;

// Feeds BYTES to SCAN in reads that end at each of CUTS, then at the text's end. CUTS must ascend
// and stay within the text, since cut - at is unsigned and would wrap. The one PieceCount carries
// a split CR LF or long line from read to read.
std::uint64_t pieces_fed_in_parts(LineScan scan, const std::string& bytes,
                                  std::vector<std::size_t> cuts) {
  PieceCount count;
  std::size_t at = 0;
  cuts.push_back(bytes.size());
  for (const std::size_t cut : cuts) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!count_pieces_using(scan, count, data + at, cut - at)) break;
    at = cut;
  }
  return total_pieces(count);
}

TEST(TextMeasures, FilesGiveTheirLinesAndWidth) {
  TempDir dir;
  for (const TextCase& c : text_cases()) {
    const std::string path = dir.file("case", c.bytes);
    EXPECT_EQ(count_lines(path.c_str()), static_cast<int>(c.lines)) << c.label;
    EXPECT_EQ(first_line_width(path.c_str()), c.width) << c.label;
    EXPECT_EQ(model::count_lines(c.bytes), c.lines) << c.label << " (model)";
    EXPECT_EQ(model::first_line_width(c.bytes), c.width) << c.label << " (model)";
  }
}

// Every case cut in two at every place, and placed so that it crosses a 64-byte scan chunk, through
// every scan this processor runs.
TEST(TextMeasures, BlockBoundariesChangeNothing) {
  for (const LineScan scan : test::runnable_line_scans()) {
    for (const TextCase& c : text_cases()) {
      // Cuts at 0 and at the size are included, so one of the two reads is empty.
      for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
        ASSERT_EQ(pieces_fed_in_parts(scan, c.bytes, {cut}), c.lines) << c.label << " cut " << cut;
      // The padding line takes pad + 1 bytes, so the case starts at offsets 61 to 69: with pad 62,
      // a leading CR is byte 63 and its LF byte 64. Being under 255 characters, the padding adds
      // exactly one line.
      for (std::size_t pad = 60; pad <= 68; ++pad) {
        const std::string padded = repeat('p', pad) + "\n" + c.bytes;
        ASSERT_EQ(pieces_fed_in_parts(scan, padded, {}), c.lines + 1) << c.label << " pad " << pad;
      }
    }
  }
}

TEST(TextMeasures, FilesThatCannotBeReadMeasureZero) {
  TempDir dir;
  const std::string missing = dir.file("x", "") + "-missing";
  // A directory and devices are not regular files; /dev/zero would never end if it were read.
  const char* unreadable[] = {missing.c_str(), "/", "/dev/zero", "/dev/null"};
  for (const char* path : unreadable) {
    EXPECT_EQ(count_lines(path), 0) << path;
    EXPECT_EQ(first_line_width(path), 0) << path;
  }
}

// Such files show size 0 yet give text, without end in some cases: what shows no size is not read.
TEST(TextMeasures, FilesWithoutASizeAreNotRead) {
  for (const char* path : {"/proc/kallsyms", "/proc/self/pagemap"}) {
    EXPECT_EQ(count_lines(path), 0) << path;
    EXPECT_EQ(first_line_width(path), 0) << path;
  }
}

// The reader's block is 256 KiB: line ends and a Ctrl-Z placed on its edge.
TEST(TextMeasures, ReadBlockEdge) {
  constexpr std::size_t READ_BLOCK = 256 * 1024;
  // The loop ends at 262100 bytes, which leaves 43 b's to reach 262143. It cannot pass that size,
  // so the unsigned subtraction below does not wrap.
  std::string lines;
  while (lines.size() < READ_BLOCK - 1 - 100) lines += repeat('a', 99) + "\n";
  lines += repeat('b', READ_BLOCK - 1 - lines.size());  // the next byte is the block's last
  struct EdgeCase {
    const char* label;
    std::string tail;
  };
  const EdgeCase cases[] = {
      {"CR LF across the edge", "\r\nc\n"},    {"CR alone at the edge", "\rc\n"},
      {"Ctrl-Z last in the block", "\032c\n"}, {"Ctrl-Z first in the next block", "x\032c\n"},
      {"LF last in the block", "\nc"},
  };
  TempDir dir;
  for (const EdgeCase& c : cases) {
    const std::string bytes = lines + c.tail;
    const std::string path = dir.file("edge", bytes);
    EXPECT_EQ(static_cast<std::uint64_t>(count_lines(path.c_str())), model::count_lines(bytes))
        << c.label;
  }
}

// A count told to stop reads no further block: a stopped listing's reads end within one.
TEST(TextMeasures, AStoppedCountReadsNoMore) {
  TempDir dir;
  std::string lines;
  // 600000 bytes, more than two read blocks, so the full count takes several reads.
  for (int i = 0; i < 6000; ++i) lines += repeat('a', 99) + "\n";
  const std::string path = dir.file("lines", lines);
  File file;
  FileInfo info;
  ASSERT_TRUE(test::open_path(path.c_str(), file, info));
  const auto block = new_read_block();
  const std::atomic<bool> going{false};
  const std::atomic<bool> stopped{true};
  EXPECT_EQ(count_part(file, 0, info.size, *block, &going).count.pieces, 6000u);
  // The flag is set before the call, so not even the first block is counted.
  const PartCount stopped_count = count_part(file, 0, info.size, *block, &stopped);
  EXPECT_EQ(stopped_count.count.pieces, 0u);
  EXPECT_EQ(stopped_count.count.run, 0u);
}

// Four-digit years are written by hand, others as printf writes them: the text is the same across
// the edge.
TEST(TimeStamp, YearsOfEveryWidth) {
  struct StampCase {
    std::int64_t written;
    const char* shown;
  };
  // Pairs one second apart straddle each edge. 981158759 is 00:05:59, so seconds are dropped, not
  // rounded; years under four characters are padded with spaces.
  const StampCase cases[] = {
      {-30610224001, " 999/12/31 23:59"},  {-30610224000, "1000/01/01 00:00"},
      {981158759, "2001/02/03 00:05"},     {253402300799, "9999/12/31 23:59"},
      {253402300800, "10000/01/01 00:00"}, {-62167219200, "   0/01/01 00:00"},
      {-62167219201, "  -1/12/31 23:59"},
  };
  // The expected texts are in UTC. tzset makes the C library take up the new zone, which then
  // stays set for the whole process.
  setenv("TZ", "UTC0", 1);
  tzset();
  for (const StampCase& c : cases) {
    char text[TIME_TEXT_SIZE];
    format_time_stamp(c.written, text);
    EXPECT_STREQ(text, c.shown) << c.written;
  }
}

}  // namespace
}  // namespace filecsv

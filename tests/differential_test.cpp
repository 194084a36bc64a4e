// The fast line scans against the literal model, on texts built to hit their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "measures/line_scan.h"
#include "measures/text_measures.h"
#include "platform/platform.h"
#include "test_support.h"
#include "text_corpus.h"
#include "text_model.h"

namespace filecsv {
namespace {

void expect_agrees(const std::string& text, const std::string& label) {
  const std::uint64_t lines = model::count_lines(text);
  for (const LineScan scan : test::runnable_line_scans())
    for (const std::size_t block : {std::size_t{1}, std::size_t{63}, std::size_t{4096},
                                    std::size_t{4097}, std::size_t{65536}, text.size() + 1})
      ASSERT_EQ(test::lines_in_blocks(scan, text, block), lines) << label << ", block " << block;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  ASSERT_EQ(first_piece_width(data, std::min(text.size(), FIRST_PIECE_BYTES)),
            model::first_line_width(text))
      << label;
  // A whole text read at once, as a small file is when its read is made together with others'.
  const TextMeasures whole = measure_bytes(data, text.size());
  ASSERT_EQ(whole.lines, static_cast<int>(static_cast<std::uint32_t>(lines))) << label;
  ASSERT_EQ(whole.width, model::first_line_width(text)) << label;
}

TEST(Differential, RandomTexts) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const std::string recipe = test::random_recipe(seed, static_cast<std::size_t>(50 + seed * 7));
    const std::string text =
        test::expand_recipe(reinterpret_cast<const unsigned char*>(recipe.data()), recipe.size());
    expect_agrees(text, "seed " + std::to_string(seed));
  }
}

// Short lines fill whole 4 KiB windows; one odd thing is placed at every offset around a window's
// edge and a 128-byte block's edge.
TEST(Differential, OddBytesAtWindowEdges) {
  std::string base;
  while (base.size() < 3 * 4096) base += std::string(59, 's') + "\n";
  const std::string odd_things[] = {"\r\n",
                                    "\r",
                                    "\x1A",
                                    std::string(1, '\0'),
                                    std::string(300, 'L') + "\n",
                                    std::string(255, 'L') + "\n",
                                    std::string(254, 'L') + "\r\n"};
  for (const std::string& odd : odd_things) {
    for (std::size_t at = 4096 - 140; at <= 4096 + 140; ++at) {
      std::string text = base;
      text.insert(at, odd);
      expect_agrees(text, "at " + std::to_string(at) + " odd size " + std::to_string(odd.size()));
    }
  }
}

// A text read in parts, as a big file is on several threads, counts as it does read in one pass:
// parts cut anywhere, any number of them, read in blocks of any size, Ctrl-Z anywhere.
TEST(Differential, PartsCountAsOne) {
  test::TempDir dir;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    const std::string recipe = test::random_recipe(seed, static_cast<std::size_t>(200 + seed * 31));
    const std::string text =
        test::expand_recipe(reinterpret_cast<const unsigned char*>(recipe.data()), recipe.size());
    const std::uint64_t lines = model::count_lines(text);
    const std::string path = dir.file("text", text);
    File file;
    FileInfo info;
    ASSERT_TRUE(test::open_path(path.c_str(), file, info));
    const std::unique_ptr<ReadBlock> block = new_read_block();
    test::Random random{seed};
    for (const std::size_t parts : {2u, 3u, 7u, 40u}) {
      std::vector<std::size_t> cuts;
      for (std::size_t i = 1; i < parts; ++i) {
        cuts.push_back(random.between(0, text.size()));
      }
      std::sort(cuts.begin(), cuts.end());
      const std::string label = "seed " + std::to_string(seed) + ", parts " + std::to_string(parts);
      for (const std::size_t read : {std::size_t{1}, std::size_t{97}, SIZE_MAX})
        ASSERT_EQ(test::lines_in_parts(text, cuts, read), static_cast<std::uint32_t>(lines))
            << label << ", reads of " << read;
      // The same through the file, each part from its own reads.
      std::vector<PartCount> counts;
      std::uint64_t begin = 0;
      cuts.push_back(text.size());
      for (const std::size_t cut : cuts) {
        counts.push_back(count_part(file, begin, cut, *block));
        begin = cut;
      }
      const TextMeasures joined = join_parts(counts.data(), counts.size());
      ASSERT_EQ(joined.lines, static_cast<int>(static_cast<std::uint32_t>(lines))) << label;
      // The width holds where the first part holds the first piece whole (see the next test).
      if (cuts[0] >= std::min(text.size(), FIRST_PIECE_BYTES)) {
        ASSERT_EQ(joined.width, model::first_line_width(text)) << label;
      }
    }
  }
}

// The cases a cut can split: a CR LF, a line of exactly one piece and its LF, a long line, a
// Ctrl-Z; every cut of each, alone and with the text before it.
TEST(Differential, EveryCutOfTheHardCases) {
  const std::string cases[] = {
      "ab\r\ncd\n",
      std::string(254, 'a') + "\r\n" + std::string(255, 'b') + "\n",
      std::string(600, 'a') + "\r\r\n" + std::string(509, 'b'),
      "\r\r\r\n\r",
      std::string(300, 'a') + "\x1A" + std::string(300, 'b') + "\n",
      std::string(254, 'a') + "\r",
  };
  for (const std::string& text : cases) {
    const std::uint64_t lines = model::count_lines(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ASSERT_EQ(test::lines_in_parts(text, {cut}), static_cast<std::uint32_t>(lines)) << cut;
      for (std::size_t second = cut; second <= std::min(text.size(), cut + 3); ++second)
        ASSERT_EQ(test::lines_in_parts(text, {cut, second}, 5), static_cast<std::uint32_t>(lines))
            << cut << " and " << second;
    }
  }
}

// The joined width is the first part's: right when that part holds the first piece whole, as the
// runner's parts always do, and cut short with it otherwise.
TEST(Differential, JoinedWidthIsTheFirstPartsWidth) {
  const std::string text = std::string(300, 'a') + "\n" + std::string(40, 'b') + "\n";
  test::TempDir dir;
  const std::string path = dir.file("text", text);
  File file;
  FileInfo info;
  ASSERT_TRUE(test::open_path(path.c_str(), file, info));
  const std::unique_ptr<ReadBlock> block = new_read_block();
  struct Case {
    std::size_t cut;  // where the first part ends
    int width;
  };
  const Case cases[] = {{10, 10}, {254, 254}, {255, 255}, {FIRST_PIECE_BYTES, 255}, {320, 255}};
  for (const Case& c : cases) {
    const PartCount parts[] = {count_part(file, 0, c.cut, *block),
                               count_part(file, c.cut, text.size(), *block)};
    const TextMeasures joined = join_parts(parts, 2);
    EXPECT_EQ(joined.width, c.width) << "first part of " << c.cut;
    EXPECT_EQ(joined.lines, 3) << "first part of " << c.cut;
  }
}

}  // namespace
}  // namespace filecsv

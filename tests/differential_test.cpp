// The fast line scans against the literal model, on texts built to hit their edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measures/line_scan.h"
#include "measures/text_measures.h"
#include "text_corpus.h"
#include "text_model.h"

namespace filecsv {
namespace {

void expect_agrees(const std::string& text, const std::string& label) {
  const std::uint64_t lines = model::count_lines(text);
  for (const LineScan scan : runnable_line_scans())
    for (const std::size_t block : {std::size_t{1}, std::size_t{63}, std::size_t{4096},
                                    std::size_t{4097}, std::size_t{65536}, text.size() + 1})
      ASSERT_EQ(test::lines_in_blocks(scan, text, block), lines) << label << ", block " << block;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  ASSERT_EQ(first_piece_width(data, std::min(text.size(), FIRST_PIECE_BYTES)),
            model::first_line_width(text))
      << label;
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

}  // namespace
}  // namespace filecsv

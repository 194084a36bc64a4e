// libFuzzer target: every line scan, the count of a text read in parts, and the first-piece width
// must agree with the literal model on any bytes, both as given and expanded into long texts of short
// lines (see text_corpus.h).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "measures/line_scan.h"
#include "measures/text_measures.h"
#include "text_corpus.h"
#include "text_model.h"

namespace {

using namespace filecsv;

void check(const std::string& text, std::size_t block) {
  const std::uint64_t lines = model::count_lines(text);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  static const std::vector<LineScan> scans = test::runnable_line_scans();
  for (const LineScan scan : scans) {
    const std::uint64_t counted = test::lines_in_blocks(scan, text, block);
    if (counted != lines) {
      std::fprintf(stderr, "line count %llu, model %llu, block %zu\n",
                   static_cast<unsigned long long>(counted), static_cast<unsigned long long>(lines),
                   block);
      __builtin_trap();
    }
  }
  // Cut into parts anywhere the block size says, as a big file is read on several threads, and each
  // part read in blocks of a size of its own.
  std::vector<std::size_t> cuts;
  for (std::size_t at = block; at < text.size() && cuts.size() < 16; at += block * 3)
    cuts.push_back(at);
  if (test::lines_in_parts(text, cuts, 1 + block / 7) != static_cast<std::uint32_t>(lines) ||
      test::lines_in_parts(text, cuts) != static_cast<std::uint32_t>(lines)) {
    std::fprintf(stderr, "line count in parts differs from the model, block %zu\n", block);
    __builtin_trap();
  }
  if (first_piece_width(data, std::min(text.size(), FIRST_PIECE_BYTES)) !=
      model::first_line_width(text)) {
    std::fprintf(stderr, "first-line width differs from the model\n");
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the text is cut into reads.
  const std::size_t block = 1 + std::size_t{data[0]} * 37;
  check(std::string(reinterpret_cast<const char*>(data), size), block);
  check(test::expand_recipe(data, size), block);
  return 0;
}

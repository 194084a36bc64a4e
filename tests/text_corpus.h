// Texts that stress the line scans: lines of every length around the piece size, line ends split
// across blocks and windows, stray CRs, zero bytes and Ctrl-Z; and a way to feed them to a scan.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "measures/line_scan.h"
#include "tests/random.h"

namespace filecsv::test {

// Expands RECIPE into a text: most bytes become a short line, so the scans' bulk path is taken; the
// rest become long lines and the bytes that the reading rules treat specially.
inline std::string expand_recipe(const unsigned char* recipe, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = recipe[i];
    if (b < 0xC0) {
      text.append(std::size_t{b} % 100, static_cast<char>('a' + b % 26));
      text += (b & 1) ? "\r\n" : "\n";
      continue;
    }
    switch (b & 15) {
      case 0: text.append(254, 'L'); break;
      case 1: text.append(255, 'L'); break;
      case 2: text.append(300 + std::size_t{b} / 16 * 97, 'L'); break;
      case 3: text += '\r'; break;
      case 4: text += '\n'; break;
      case 5: text += "\r\n"; break;
      case 6: text += '\0'; break;
      case 7: text += '\x1A'; break;
      case 8: text += "\r\r\n"; break;
      case 9: text.append(63, 'x'); break;
      case 10: text.append(64, 'x'); break;
      case 11: text.append(128, 'x'); break;
      default: text.append(std::size_t{b} % 16, '\r'); break;
    }
  }
  return text;
}

// A deterministic recipe of SIZE bytes from SEED.
inline std::string random_recipe(std::uint64_t seed, std::size_t size) {
  Random random{seed};
  std::string recipe;
  for (std::size_t i = 0; i < size; ++i) recipe.push_back(static_cast<char>(random.next() >> 56));
  return recipe;
}

// Every scan this processor can run, the portable one first, to hold them to each other.
inline std::vector<LineScan> runnable_line_scans() {
  std::vector<LineScan> scans;
  const LineScan fastest = fastest_line_scan();
  for (const LineScan scan : {portable_line_scan(), sse2_line_scan(), avx2_line_scan()}) {
    if (scan == nullptr) continue;
    scans.push_back(scan);
    if (scan == fastest) break;
  }
  return scans;
}

// The pieces SCAN counts in TEXT when it arrives in reads of BLOCK bytes.
inline std::uint64_t lines_in_blocks(LineScan scan, const std::string& text, std::size_t block) {
  PieceCount count;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size(); at += block)
    if (!count_pieces_using(scan, count, data + at, std::min(block, text.size() - at))) break;
  return total_pieces(count);
}

// The line count of TEXT read in parts, as a big file is: the parts are cut at CUTS (in order, each
// at most the text's size), each is counted on its own in reads of BLOCK bytes, and the parts'
// counts are joined.
inline std::uint64_t lines_in_parts(const std::string& text, const std::vector<std::size_t>& cuts,
                                    std::size_t block = SIZE_MAX) {
  std::vector<std::size_t> starts = {0};
  for (const std::size_t at : cuts)
    starts.push_back(std::max(std::min(at, text.size()), starts.back()));
  starts.push_back(text.size());
  std::vector<PartCount> parts;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    PartCount part;
    for (std::size_t at = starts[i]; at < starts[i + 1];) {
      const std::size_t size = std::min(block, starts[i + 1] - at);
      if (!count_part_bytes(part, data + at, size)) break;
      at += size;
    }
    parts.push_back(part);
  }
  return static_cast<std::uint32_t>(join_parts(parts.data(), parts.size()).lines);
}

}  // namespace filecsv::test

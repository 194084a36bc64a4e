// The LF scan behind count_pieces, built once per instruction set and chosen when the program runs.
// Internal to the text measures.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "measures/text_measures.h"

namespace filecsv {

// Adds the pieces of SIZE bytes that hold no Ctrl-Z to COUNT.
using LineScan = void (*)(PieceCount& count, const unsigned char* data, std::size_t size);

LineScan portable_line_scan();
LineScan sse2_line_scan();  // null where the build has no SSE2 scan
LineScan avx2_line_scan();  // null where the build has no AVX2 scan
// The fastest scan this processor can run.
LineScan fastest_line_scan();

// count_pieces with the given scan, for comparing the scans with each other.
bool count_pieces_using(LineScan scan, PieceCount& count, const unsigned char* data,
                        std::size_t size);

// The code below is compiled again in each scan's own source file, with that file's instruction set;
// it stays local to each so no copy built for one set can stand in for another.
namespace {

// Pieces beyond the first of a line that took SEGMENT bytes with its LF.
inline std::uint64_t extra_pieces(std::uint64_t segment, bool cr_before_lf) {
  const std::uint64_t chars = segment - (cr_before_lf ? 1 : 0);
  return (chars + PIECE_MAX - 1) / PIECE_MAX - 1;
}

// Counts a line per LF in bulk, 64 bytes at a time; only a line long enough to need a second piece
// costs more. Mask::lf(p) has bit k set where p[k] is an LF.
template <class Mask>
inline void scan_with(PieceCount& count, const unsigned char* data, std::size_t size) {
  constexpr std::size_t CHUNK = 64;
  std::uint64_t pieces = count.pieces;
  std::uint64_t run = count.run;
  std::size_t i = 0;
  for (; i + CHUNK <= size; i += CHUNK) {
    const std::uint64_t lfs = Mask::lf(data + i);
    if (lfs == 0) {
      run += CHUNK;
      continue;
    }
    pieces += static_cast<unsigned>(std::popcount(lfs));
    // Lines that start and end within the chunk are shorter than a piece; only the first can be long.
    const std::size_t first = i + static_cast<unsigned>(std::countr_zero(lfs));
    const std::uint64_t segment = run + (first - i) + 1;
    if (segment > PIECE_MAX) {
      const unsigned char before = first > 0 ? data[first - 1] : count.last_byte;
      pieces += extra_pieces(segment, before == '\r');
    }
    run = static_cast<unsigned>(std::countl_zero(lfs));
  }
  for (; i < size; ++i) {
    if (data[i] != '\n') {
      ++run;
      continue;
    }
    const std::uint64_t segment = run + 1;
    ++pieces;
    if (segment > PIECE_MAX) {
      const unsigned char before = i > 0 ? data[i - 1] : count.last_byte;
      pieces += extra_pieces(segment, before == '\r');
    }
    run = 0;
  }
  if (size > 0) count.last_byte = data[size - 1];
  count.pieces = pieces;
  count.run = run;
}

}  // namespace
}  // namespace filecsv

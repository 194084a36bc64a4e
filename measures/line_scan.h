// The LF scan behind count_pieces, built once per instruction set and chosen when the program runs.
// Internal to the text measures.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "measures/text_measures.h"

namespace filecsv {

// Adds the pieces of SIZE raw bytes to COUNT, up to the first Ctrl-Z, where it marks COUNT ended.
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

inline constexpr unsigned char CTRL_Z = 0x1A;
inline constexpr std::size_t CHUNK = 64;           // bytes per LF mask
inline constexpr std::size_t BLOCK = 128;          // bytes per step of a survey
inline constexpr std::size_t SURVEY_BYTES = 4096;  // bytes per survey

// The scan of one block of input. Mask is the instruction set's part:
//   Mask::lf(p)            bit k set where p[k] is an LF, for k < 64
//   Mask::any_ctrl_z(p)    whether p[0..63] holds a Ctrl-Z
//   Mask::any_lf_or_ctrl_z(p)  whether p[0..127] holds an LF or a Ctrl-Z
//   Mask::survey(p, n, c)  over n blocks of 128 bytes: sets c to the number of LFs and tells whether
//                          every block holds an LF and none a Ctrl-Z
template <class Mask>
struct Scan {
  const unsigned char* data;
  unsigned char last_byte;  // the byte before data[0]
  std::uint64_t pieces;
  std::uint64_t run;  // bytes since the last LF

  bool cr_before(std::size_t at) const { return (at > 0 ? data[at - 1] : last_byte) == '\r'; }

  // The LF at AT ends a line of SEGMENT bytes, which needs more than one piece when it is long.
  void long_line(std::size_t at, std::uint64_t segment) {
    pieces += extra_pieces(segment, cr_before(at));
  }

  // The 64-byte chunk at I; false when it holds a Ctrl-Z, which it leaves to the byte loop.
  bool chunk(std::size_t i) {
    if (Mask::any_ctrl_z(data + i)) return false;
    const std::uint64_t lfs = Mask::lf(data + i);
    if (lfs == 0) {
      run += CHUNK;
      return true;
    }
    pieces += static_cast<unsigned>(std::popcount(lfs));
    // Lines that start and end within the chunk are shorter than a piece; only the first can be long.
    const unsigned first = static_cast<unsigned>(std::countr_zero(lfs));
    if (run + first + 1 > PIECE_MAX) long_line(i + first, run + first + 1);
    run = static_cast<unsigned>(std::countl_zero(lfs));
    return true;
  }

  // Bytes [from, to): 128-byte blocks with neither LF nor Ctrl-Z are skipped whole, the others taken
  // a chunk at a time, the rest a byte at a time. Where the text ends at a Ctrl-Z, returns its place,
  // otherwise TO. Sets LONG_GAP when a block held no LF.
  std::size_t careful(std::size_t from, std::size_t to, bool& long_gap) {
    std::size_t i = from;
    for (; i + BLOCK <= to; i += BLOCK) {
      if (!Mask::any_lf_or_ctrl_z(data + i)) {
        run += BLOCK;
        long_gap = true;
        continue;
      }
      if (!chunk(i)) break;
      if (!chunk(i + CHUNK)) {
        i += CHUNK;
        break;
      }
    }
    for (; i + CHUNK <= to; i += CHUNK)
      if (!chunk(i)) break;
    for (; i < to; ++i) {
      if (data[i] == CTRL_Z) return i;
      if (data[i] != '\n') {
        ++run;
        continue;
      }
      ++pieces;
      if (run + 1 > PIECE_MAX) long_line(i, run + 1);
      run = 0;
    }
    return to;
  }

  // A window in which every 128-byte block has an LF holds no line that needs two pieces but the one
  // that began before it; its LFs are counted without looking at each.
  bool quick_window(std::size_t at) {
    std::uint64_t lfs = 0;
    if (!Mask::survey(data + at, SURVEY_BYTES / BLOCK, lfs)) return false;
    const std::uint64_t head = Mask::lf(data + at);
    const std::size_t first =
        head != 0 ? static_cast<unsigned>(std::countr_zero(head))
                  : CHUNK + static_cast<unsigned>(std::countr_zero(Mask::lf(data + at + CHUNK)));
    if (run + first + 1 > PIECE_MAX) long_line(at + first, run + first + 1);
    pieces += lfs;
    const std::uint64_t tail = Mask::lf(data + at + SURVEY_BYTES - CHUNK);
    run = tail != 0 ? static_cast<unsigned>(std::countl_zero(tail))
                    : CHUNK + static_cast<unsigned>(
                                  std::countl_zero(Mask::lf(data + at + SURVEY_BYTES - 2 * CHUNK)));
    return true;
  }
};

template <class Mask>
inline void scan_with(PieceCount& count, const unsigned char* data, std::size_t size) {
  Scan<Mask> scan{data, count.last_byte, count.pieces, count.run};
  std::size_t i = 0;
  std::size_t end = size;
  // Text of long lines fails every survey; it skips them until a window looks short-lined again.
  bool long_gap = false;
  for (; i + SURVEY_BYTES <= size; i += SURVEY_BYTES) {
    if (!long_gap && scan.quick_window(i)) continue;
    long_gap = false;
    end = scan.careful(i, i + SURVEY_BYTES, long_gap);
    if (end != i + SURVEY_BYTES) break;
  }
  if (i + SURVEY_BYTES > size) end = scan.careful(i, size, long_gap);
  if (end < size) count.ended = true;
  if (end > 0) count.last_byte = data[end - 1];
  count.pieces = scan.pieces;
  count.run = scan.run;
}

}  // namespace
}  // namespace filecsv

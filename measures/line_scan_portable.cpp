/*
 * Counts pieces with plain byte loops, needing no vector instructions. scan_with surveys a window
 * through PortableMask and, where that fails or is skipped, walks it by the 64-byte masks and
 * tests.
 */
#include "measures/line_scan.h"

namespace filecsv {
namespace {

struct PortableMask {
  static std::uint64_t lf(const unsigned char* p) {
    std::uint64_t mask = 0;
    // Widened before the shift, as k goes up to 63, past an int's width.
    for (unsigned k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(p[k] == '\n') << k;
    return mask;
  }
  static bool any_ctrl_z(const unsigned char* p) {
    unsigned char seen = 0;
    for (unsigned k = 0; k < 64; ++k) seen |= static_cast<unsigned char>(p[k] == CTRL_Z);
    return seen != 0;
  }
  static bool any_lf_or_ctrl_z(const unsigned char* p) {
    return any_ctrl_z(p) || any_ctrl_z(p + CHUNK) || lf(p) != 0 || lf(p + CHUNK) != 0;
  }
  static bool survey(const unsigned char* p, std::size_t blocks, std::uint64_t& lfs) {
    bool every_block = true;
    for (std::size_t b = 0; b < blocks; ++b, p += BLOCK) {
      // A Ctrl-Z gives up at once, with lfs partly raised; a block lacking an LF only clears
      // every_block.
      if (any_ctrl_z(p) || any_ctrl_z(p + CHUNK)) return false;
      const std::uint64_t low = lf(p);
      const std::uint64_t high = lf(p + CHUNK);
      lfs += static_cast<unsigned>(std::popcount(low) + std::popcount(high));
      every_block &= (low | high) != 0;
    }
    return every_block;
  }
};

void scan(PieceCount& count, const unsigned char* data, std::size_t size) {
  scan_with<PortableMask>(count, data, size);
}

}  // namespace

LineScan portable_line_scan() { return scan; }

}  // namespace filecsv

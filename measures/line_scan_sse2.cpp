// Built with SSE2 enabled.
#include <emmintrin.h>

#include "measures/line_scan.h"

namespace filecsv {
namespace {

struct Sse2Mask {
  static std::uint64_t bits(const unsigned char* p, __m128i lf) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
  }
  static std::uint64_t lf(const unsigned char* p) {
    const __m128i lf = _mm_set1_epi8('\n');
    return bits(p, lf) | bits(p + 16, lf) << 16 | bits(p + 32, lf) << 32 | bits(p + 48, lf) << 48;
  }
};

void scan(PieceCount& count, const unsigned char* data, std::size_t size) {
  scan_with<Sse2Mask>(count, data, size);
}

}  // namespace

LineScan sse2_line_scan() { return scan; }

}  // namespace filecsv

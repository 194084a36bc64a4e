// Built with AVX2, POPCNT, BMI and LZCNT enabled; used only where the processor has them all.
#include <immintrin.h>

#include "measures/line_scan.h"

namespace filecsv {
namespace {

struct Avx2Mask {
  static std::uint64_t bits(const unsigned char* p, __m256i lf) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, lf)));
  }
  static std::uint64_t lf(const unsigned char* p) {
    const __m256i lf = _mm256_set1_epi8('\n');
    return bits(p, lf) | bits(p + 32, lf) << 32;
  }
};

void scan(PieceCount& count, const unsigned char* data, std::size_t size) {
  scan_with<Avx2Mask>(count, data, size);
}

}  // namespace

LineScan avx2_line_scan() { return scan; }

}  // namespace filecsv

// Built with AVX2, POPCNT and BMI enabled; used only where the processor has them all.
#include <immintrin.h>

#include "measures/line_scan.h"

namespace filecsv {
namespace {

// The 32-byte part of Scan: two loads cover a chunk and four a block. It keeps no state of its
// own; what lasts between calls, such as the run since the last LF, stays in Scan.
struct Avx2Mask {
  // Unaligned, since a window may start at any address.
  static __m256i load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  // Bit k tells whether p[k] matches. The cast matters: with an LF at p[31] the int mask is
  // negative, and widening it as it is would set bits 32 to 63 too.
  static std::uint64_t bits(const unsigned char* p, __m256i lf) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p), lf)));
  }
  static bool any_ctrl_z(const unsigned char* p) {
    const __m256i z = _mm256_set1_epi8(static_cast<char>(CTRL_Z));
    const __m256i hits =
        _mm256_or_si256(_mm256_cmpeq_epi8(load(p), z), _mm256_cmpeq_epi8(load(p + 32), z));
    return !_mm256_testz_si256(hits, hits);
  }
  // LF (0A) and Ctrl-Z (1A) differ only in bit 4, so one compare finds both.
  static bool any_lf_or_ctrl_z(const unsigned char* p) {
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    const __m256i z = _mm256_set1_epi8(static_cast<char>(CTRL_Z));
    const auto hit = [&](int k) {
      return _mm256_cmpeq_epi8(_mm256_or_si256(load(p + 32 * k), bit4), z);
    };
    const __m256i hits =
        _mm256_or_si256(_mm256_or_si256(hit(0), hit(1)), _mm256_or_si256(hit(2), hit(3)));
    return !_mm256_testz_si256(hits, hits);
  }
  // LFs counted in byte lanes, emptied into a sum before a lane can overflow.
  static bool survey(const unsigned char* p, std::size_t blocks, std::uint64_t& lfs) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i z = _mm256_set1_epi8(static_cast<char>(CTRL_Z));
    __m256i counts = _mm256_setzero_si256();
    __m256i ctrl_z = _mm256_setzero_si256();
    int gap = 0;
    for (std::size_t b = 0; b < blocks; ++b, p += BLOCK) {
      const __m256i a0 = load(p), a1 = load(p + 32), a2 = load(p + 64), a3 = load(p + 96);
      const __m256i e0 = _mm256_cmpeq_epi8(a0, lf), e1 = _mm256_cmpeq_epi8(a1, lf);
      const __m256i e2 = _mm256_cmpeq_epi8(a2, lf), e3 = _mm256_cmpeq_epi8(a3, lf);
      // A match compares as FF, which is -1, so subtracting adds: a lane with LFs in e0 and e2
      // sums to -2 and its count rises by 2.
      counts = _mm256_sub_epi8(counts,
                               _mm256_add_epi8(_mm256_add_epi8(e0, e1), _mm256_add_epi8(e2, e3)));
      const __m256i any = _mm256_or_si256(_mm256_or_si256(e0, e1), _mm256_or_si256(e2, e3));
      // testz gives 1 when no byte matched, so one block without an LF leaves gap set for the
      // whole survey.
      gap |= _mm256_testz_si256(any, any);
      ctrl_z = _mm256_or_si256(
          ctrl_z,
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a0, z), _mm256_cmpeq_epi8(a1, z)),
                          _mm256_or_si256(_mm256_cmpeq_epi8(a2, z), _mm256_cmpeq_epi8(a3, z))));
      if ((b & 31) == 31 || b + 1 == blocks) {  // at most 4 per lane per block: 32 blocks fit
        // Each group of eight lanes becomes one 64-bit sum, four in all.
        const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
        lfs += lanes[0] + lanes[1] + lanes[2] + lanes[3];
        counts = _mm256_setzero_si256();
      }
    }
    // By now lfs has been raised even if the answer is false; quick_window then drops its count,
    // and careful counts the window anew.
    return !gap && _mm256_testz_si256(ctrl_z, ctrl_z);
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

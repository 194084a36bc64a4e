// Built with SSE2 enabled.
#include <emmintrin.h>

#include "measures/line_scan.h"

namespace filecsv {
namespace {

// The 16-byte part of Scan, four loads to a chunk and eight to a block. Whether there was a hit is
// read from movemask, because testz for these registers came only with SSE4.1.
struct Sse2Mask {
  static __m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  // Returned as 64 bits so that lf can shift the 16-bit mask by up to 48 places.
  static std::uint64_t bits(const unsigned char* p, __m128i lf) {
    return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(p), lf)));
  }
  static bool any_ctrl_z(const unsigned char* p) {
    const __m128i z = _mm_set1_epi8(static_cast<char>(CTRL_Z));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(load(p), z), _mm_cmpeq_epi8(load(p + 16), z)),
        _mm_or_si128(_mm_cmpeq_epi8(load(p + 32), z), _mm_cmpeq_epi8(load(p + 48), z)));
    return _mm_movemask_epi8(hits) != 0;
  }
  // LF (0A) and Ctrl-Z (1A) differ only in bit 4, so one compare finds both.
  static bool any_lf_or_ctrl_z(const unsigned char* p) {
    // Setting bit 4 turns 0A into 1A and leaves 1A as it is; no other byte becomes 1A.
    const __m128i bit4 = _mm_set1_epi8(0x10);
    const __m128i z = _mm_set1_epi8(static_cast<char>(CTRL_Z));
    __m128i hits = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k)
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_or_si128(load(p + 16 * k), bit4), z));
    return _mm_movemask_epi8(hits) != 0;
  }
  // LFs counted in byte lanes, emptied into a sum before a lane can overflow.
  static bool survey(const unsigned char* p, std::size_t blocks, std::uint64_t& lfs) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i z = _mm_set1_epi8(static_cast<char>(CTRL_Z));
    __m128i counts = _mm_setzero_si128();
    __m128i ctrl_z = _mm_setzero_si128();
    int gap = 0;
    for (std::size_t b = 0; b < blocks; ++b, p += BLOCK) {
      // Starts anew for each block, since each needs an LF of its own; counts and ctrl_z carry on
      // across blocks.
      __m128i any = _mm_setzero_si128();
      for (int k = 0; k < 8; ++k) {
        const __m128i bytes = load(p + 16 * k);
        const __m128i is_lf = _mm_cmpeq_epi8(bytes, lf);
        counts = _mm_sub_epi8(counts, is_lf);
        any = _mm_or_si128(any, is_lf);
        ctrl_z = _mm_or_si128(ctrl_z, _mm_cmpeq_epi8(bytes, z));
      }
      gap |= _mm_movemask_epi8(any) == 0;
      if ((b & 15) == 15 || b + 1 == blocks) {  // at most 8 per lane per block: 16 blocks fit
        // In a survey of 32 blocks this runs at b = 15 and b = 31. The sums lie in the two 64-bit
        // halves, so the upper one is shifted down 8 bytes to be read; neither exceeds 8 * 128 =
        // 1024.
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        lfs += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        counts = _mm_setzero_si128();
      }
    }
    return !gap && _mm_movemask_epi8(ctrl_z) == 0;
  }
  // The masks join in address order: an LF at p[20] is bit 4 of the second and bit 20 of the
  // result. Scan relies on this when it counts zeros from either end.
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

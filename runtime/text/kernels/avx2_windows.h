// The AVX2 kernel's window operations for the shared window template: the
// shuffle kernel compiled for AVX2 and BMI2, with windows classified 32 bytes
// a register. Latin-1 and, until their block loops replace them, the UTF
// converters use them.
#ifndef KRT_TEXT_KERNELS_AVX2_WINDOWS_H
#define KRT_TEXT_KERNELS_AVX2_WINDOWS_H
#include <immintrin.h>

#include "text/kernels/shuffle.h"
#include "text/kernels/windows.h"

namespace {

struct Avx2 : ShuffleWindows {
  static __m256i load32(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
  static __m256i bytes32(int b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  static __m256i units16(int u) { return _mm256_set1_epi16(static_cast<short>(u)); }
  // One bit a byte of the two registers, the first in the low half.
  static uint64_t mask64(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
  }
  // One bit a 16-bit lane of two registers of compare results, in order:
  // the packing works within 128-bit halves, the permutation restores it.
  static uint32_t unit_mask(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), 0xD8)));
  }

  static Utf8Window classify_utf8(const uint8_t *s) {
    const __m256i v0 = load32(s), v1 = load32(s + 32);
    auto each = [&](auto f) { return mask64(f(v0), f(v1)); };
    Utf8Window w;
    w.high = mask64(v0, v1);
    // Signed compares: 0x80..0xFF are the negative bytes.
    w.cont = each([](__m256i v) { return _mm256_cmpgt_epi8(bytes32(0xC0), v); });  // 0x80..0xBF
    w.three = each([](__m256i v) { return _mm256_cmpgt_epi8(v, bytes32(0xDF)); }) & w.high;
    w.four = each([](__m256i v) { return _mm256_cmpgt_epi8(v, bytes32(0xEF)); }) & w.high;
    uint64_t invalid = each([](__m256i v) {
      __m256i c0c1 = _mm256_cmpeq_epi8(_mm256_and_si256(v, bytes32(0xFE)), bytes32(0xC0));
      __m256i f5up = _mm256_cmpeq_epi8(_mm256_max_epu8(v, bytes32(0xF5)), v);
      return _mm256_or_si256(c0c1, f5up);
    });
    uint64_t below90 = each([](__m256i v) { return _mm256_cmpgt_epi8(bytes32(0x90), v); });  // 0x80..0x8F
    uint64_t belowA0 = each([](__m256i v) { return _mm256_cmpgt_epi8(bytes32(0xA0), v); });  // 0x80..0x9F
    uint64_t e0 = each([](__m256i v) { return _mm256_cmpeq_epi8(v, bytes32(0xE0)); });
    uint64_t ed = each([](__m256i v) { return _mm256_cmpeq_epi8(v, bytes32(0xED)); });
    uint64_t f0 = each([](__m256i v) { return _mm256_cmpeq_epi8(v, bytes32(0xF0)); });
    uint64_t f4 = each([](__m256i v) { return _mm256_cmpeq_epi8(v, bytes32(0xF4)); });
    w.bad = invalid | (e0 << 1 & belowA0) | (ed << 1 & w.cont & ~belowA0) | (f0 << 1 & below90) |
            (f4 << 1 & w.cont & ~below90);
    return w;
  }

  static Utf16Window classify_utf16(const RtChar *s) {
    const __m256i a = load32(s), b = load32(s + 16);
    auto top_is = [&](int keep, int value) {
      return unit_mask(_mm256_cmpeq_epi16(_mm256_and_si256(a, units16(keep)), units16(value)),
                       _mm256_cmpeq_epi16(_mm256_and_si256(b, units16(keep)), units16(value)));
    };
    return Utf16Window{~top_is(0xFF80, 0), ~top_is(0xF800, 0), top_is(0xFC00, 0xD800), top_is(0xFC00, 0xDC00)};
  }
};

}  // namespace

#endif

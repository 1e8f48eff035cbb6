// The AVX-512 kernel: compiled for AVX-512 F, BW, VL, VBMI and VBMI2 (and
// BMI2), used where the CPU has them. A well-formed window is decoded or
// encoded whole: every character's value is computed in its own lane from
// the bytes or units at its start, and the lanes of the characters are
// packed together with the compress instructions and written with masked
// stores, which write exactly the output and nothing past it.
// GCC 12's AVX-512 headers build some results from a deliberately
// undefined register, which its own uninitialised-use checks then report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "core/textconv_sse2.h"
#include "core/textconv_windows.h"

namespace {

struct Avx512 : Sse2 {
  static constexpr bool kDecodesWindows = true;
  static constexpr bool kEncodesWindows = true;

  static __mmask32 low_bits32(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }
  static __mmask64 low_bits64(int n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

  // 32 bytes at p widened to 16-bit lanes; bytes at or past `readable` read
  // as 0 and are not touched (a masked load does not fault on them).
  static __m512i widen32(const uint8_t *p, int64_t readable) {
    __mmask32 m = readable >= 32 ? 0xFFFFFFFFu : readable <= 0 ? 0 : low_bits32(static_cast<int>(readable));
    return _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, p));
  }
  // 16 bytes at p widened to 32-bit lanes, as widen32.
  static __m512i widen16_to32(const uint8_t *p, int64_t readable) {
    __mmask16 m = static_cast<__mmask16>(readable >= 16 ? 0xFFFF : readable <= 0 ? 0 : (1u << readable) - 1);
    return _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, p));
  }
  // 16 units at p widened to 32-bit lanes, as widen32.
  static __m512i units16_to32(const RtChar *p, int64_t readable) {
    __mmask16 m = static_cast<__mmask16>(readable >= 16 ? 0xFFFF : readable <= 0 ? 0 : (1u << readable) - 1);
    return _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, p));
  }

  // Characters of one to three bytes, 32 bytes a step: the lane of each
  // lead gets its character's unit.
  static int decode_step_16(const uint8_t *s, int k, uint32_t starts, RtChar *d, int64_t readable) {
    const __m512i b = widen32(s + k, readable - k);
    const __m512i n1 = widen32(s + k + 1, readable - k - 1);
    const __m512i n2 = widen32(s + k + 2, readable - k - 2);
    const __m512i low6 = _mm512_set1_epi16(0x3F);
    __mmask32 two = _mm512_cmpeq_epi16_mask(_mm512_and_si512(b, _mm512_set1_epi16(0xE0)), _mm512_set1_epi16(0xC0));
    __mmask32 three = _mm512_cmpeq_epi16_mask(_mm512_and_si512(b, _mm512_set1_epi16(0xF0)), _mm512_set1_epi16(0xE0));
    __m512i t1 = _mm512_and_si512(n1, low6);
    __m512i v2 = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b, _mm512_set1_epi16(0x1F)), 6), t1);
    __m512i v3 = _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi16(b, 12), _mm512_slli_epi16(t1, 6)),
                                 _mm512_and_si512(n2, low6));
    __m512i v = _mm512_mask_mov_epi16(_mm512_mask_mov_epi16(b, two, v2), three, v3);
    int count = __builtin_popcount(starts);
    _mm512_mask_storeu_epi16(d, low_bits32(count), _mm512_maskz_compress_epi16(starts, v));
    return count;
  }

  // Characters of one to four bytes, 16 bytes a step: the lane of each lead
  // gets its unit, or both units of its pair (high one first), and the
  // units are then packed twice: lanes, then the halves that are units.
  static int decode_step_32(const uint8_t *s, int k, uint32_t starts, RtChar *d, int64_t readable) {
    const __m512i b = widen16_to32(s + k, readable - k);
    const __m512i n1 = widen16_to32(s + k + 1, readable - k - 1);
    const __m512i n2 = widen16_to32(s + k + 2, readable - k - 2);
    const __m512i n3 = widen16_to32(s + k + 3, readable - k - 3);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    __mmask16 two = _mm512_cmpeq_epi32_mask(_mm512_and_si512(b, _mm512_set1_epi32(0xE0)), _mm512_set1_epi32(0xC0));
    __mmask16 three = _mm512_cmpeq_epi32_mask(_mm512_and_si512(b, _mm512_set1_epi32(0xF0)), _mm512_set1_epi32(0xE0));
    __mmask16 four = _mm512_cmpeq_epi32_mask(_mm512_and_si512(b, _mm512_set1_epi32(0xF8)), _mm512_set1_epi32(0xF0));
    __m512i t1 = _mm512_and_si512(n1, low6), t2 = _mm512_and_si512(n2, low6), t3 = _mm512_and_si512(n3, low6);
    __m512i v2 = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(b, _mm512_set1_epi32(0x1F)), 6), t1);
    __m512i v3 = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(b, _mm512_set1_epi32(0x0F)), 12), _mm512_slli_epi32(t1, 6)),
        t2);
    __m512i cp = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(b, _mm512_set1_epi32(0x07)), 18), _mm512_slli_epi32(t1, 12)),
        _mm512_or_si512(_mm512_slli_epi32(t2, 6), t3));
    cp = _mm512_sub_epi32(cp, _mm512_set1_epi32(0x10000));
    __m512i pair = _mm512_or_si512(
        _mm512_or_si512(_mm512_set1_epi32(static_cast<int>(0xDC00D800u)), _mm512_srli_epi32(cp, 10)),
        _mm512_slli_epi32(_mm512_and_si512(cp, _mm512_set1_epi32(0x3FF)), 16));
    __m512i v = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(_mm512_mask_mov_epi32(b, two, v2), three, v3), four, pair);
    __m512i lanes = _mm512_maskz_compress_epi32(static_cast<__mmask16>(starts), v);
    // Every lane's low half is a unit, its high half only for a pair.
    uint32_t pairs = _pdep_u32(_pext_u32(four, starts), 0xAAAAAAAAu);
    uint32_t halves = (_bzhi_u32(0x55555555u, 2 * __builtin_popcount(starts))) | pairs;
    int count = __builtin_popcount(halves);
    _mm512_mask_storeu_epi16(d, low_bits32(count), _mm512_maskz_compress_epi16(halves, lanes));
    return count;
  }

  static bool decode_window(const uint8_t *s, int k0, int end, const Utf8Window &w, RtChar *d, int, int64_t,
                            int64_t readable) {
    uint64_t starts = ~w.cont & bits_below(end) & ~bits_below(k0);
    int u = 0;
    if ((w.four & starts) == 0) {
      for (int k = 0; k < 64; k += 32) {
        uint32_t part = static_cast<uint32_t>(starts >> k);
        if (part != 0) u += decode_step_16(s, k, part, d + u, readable);
      }
    } else {
      for (int k = 0; k < 64; k += 16) {
        uint32_t part = static_cast<uint32_t>(starts >> k) & 0xFFFF;
        if (part != 0) u += decode_step_32(s, k, part, d + u, readable);
      }
    }
    return true;
  }

  // Units of one to three bytes and pairs, 16 units a step: each unit's
  // lane gets its sequence (a high surrogate that of its pair, the low one
  // nothing), and the bytes of the sequences are packed together.
  static int encode_step(const RtChar *s, int k, uint32_t take, char *d, int64_t readable) {
    const __m512i u = units16_to32(s + k, readable - k);
    const __m512i next = units16_to32(s + k + 1, readable - k - 1);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    const __m512i top = _mm512_and_si512(u, _mm512_set1_epi32(0xFC00));
    __mmask16 high = _mm512_cmpeq_epi32_mask(top, _mm512_set1_epi32(0xD800));
    __mmask16 ascii = _mm512_cmplt_epu32_mask(u, _mm512_set1_epi32(0x80));
    __mmask16 two = _mm512_cmplt_epu32_mask(u, _mm512_set1_epi32(0x800)) & ~ascii;
    __mmask16 three = static_cast<__mmask16>(~(ascii | two | high));
    // Two bytes: 110xxxxx 10xxxxxx; three: 1110xxxx 10xxxxxx 10xxxxxx.
    __m512i c2 = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(u, 6), _mm512_set1_epi32(0x80C0)),
                                 _mm512_slli_epi32(_mm512_and_si512(u, low6), 8));
    __m512i c3 = _mm512_or_si512(
        _mm512_or_si512(_mm512_srli_epi32(u, 12), _mm512_set1_epi32(0x8080E0)),
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(u, 6), low6), 8),
                        _mm512_slli_epi32(_mm512_and_si512(u, low6), 16)));
    __m512i cp = _mm512_add_epi32(
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(u, _mm512_set1_epi32(0x3FF)), 10),
                        _mm512_and_si512(next, _mm512_set1_epi32(0x3FF))),
        _mm512_set1_epi32(0x10000));
    __m512i c4 = _mm512_or_si512(
        _mm512_or_si512(_mm512_srli_epi32(cp, 18), _mm512_set1_epi32(static_cast<int>(0x808080F0u))),
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(cp, 12), low6), 8),
                        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(cp, 6), low6), 16),
                                        _mm512_slli_epi32(_mm512_and_si512(cp, low6), 24))));
    __m512i v = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(_mm512_mask_mov_epi32(u, two, c2), three, c3), high, c4);
    // The bytes each lane keeps: 1, 2, 3 or 4 from its low end; none for
    // lanes not taken (low surrogates, units outside the range).
    __m512i keep = _mm512_mask_mov_epi32(
        _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(_mm512_set1_epi32(1), two, _mm512_set1_epi32(0xFFFF)), three,
                              _mm512_set1_epi32(0xFFFFFF)),
        high, _mm512_set1_epi32(-1));
    keep = _mm512_maskz_mov_epi32(static_cast<__mmask16>(take), keep);
    __mmask64 bytes = _mm512_test_epi8_mask(keep, keep);
    int count = static_cast<int>(__builtin_popcountll(bytes));
    _mm512_mask_storeu_epi8(d, low_bits64(count), _mm512_maskz_compress_epi8(bytes, v));
    return count;
  }

  static bool encode_window(const RtChar *s, int k0, int end, const Utf16Window &w, char *d, int64_t,
                            int64_t readable) {
    uint32_t take = static_cast<uint32_t>(bits_below(end) & ~bits_below(k0)) & ~w.low;
    int n = 0;
    for (int k = 0; k < 32; k += 16) {
      uint32_t part = take >> k & 0xFFFF;
      if (part != 0) n += encode_step(s, k, part, d + n, readable);
    }
    return true;
  }
};

}  // namespace

extern const TextKernels textconv_avx512_kernels = make_text_kernels<Avx512>("avx512");

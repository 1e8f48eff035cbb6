// The AVX-512 kernel's window operations for the shared window template:
// Latin-1 and, until their block loops replace them, the UTF converters.
// Compiled for AVX-512 F, BW, VL, VBMI and VBMI2 (and BMI2). A well-formed window is decoded or
// encoded whole: every character's value is computed in its own lane from
// the bytes or units at its start, and the lanes of the characters are
// packed together with the compress instructions; they are written whole
// where the room allows (into places written later), else with masked
// stores, which write exactly the output and nothing past it.
// GCC 12's AVX-512 headers build some results from a deliberately
// undefined register, which its own uninitialised-use checks then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#ifndef KRT_TEXT_KERNELS_AVX512_WINDOWS_H
#define KRT_TEXT_KERNELS_AVX512_WINDOWS_H
#include <immintrin.h>

#include "text/kernels/sse2_ops.h"
#include "text/kernels/windows.h"

namespace {

struct Avx512 : Sse2 {
  static constexpr bool kDecodesWindows = true;
  static constexpr bool kEncodesWindows = true;

  static __m512i load64(const void *p) { return _mm512_loadu_si512(p); }
  static __m512i bytes64(int b) { return _mm512_set1_epi8(static_cast<char>(b)); }
  static __m512i units32(int u) { return _mm512_set1_epi16(static_cast<short>(u)); }

  // One compare a mask: 64 bytes, or 32 units, a register.
  static Utf8Window classify_utf8(const uint8_t *s) {
    const __m512i v = load64(s);
    Utf8Window w;
    w.high = _mm512_movepi8_mask(v);
    w.cont = _mm512_cmplt_epi8_mask(v, bytes64(0xC0));  // signed: 0x80..0xBF
    w.three = _mm512_cmpge_epu8_mask(v, bytes64(0xE0));
    w.four = _mm512_cmpge_epu8_mask(v, bytes64(0xF0));
    uint64_t invalid = _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, bytes64(0xFE)), bytes64(0xC0)) |
                       _mm512_cmpge_epu8_mask(v, bytes64(0xF5));
    uint64_t below90 = _mm512_cmplt_epi8_mask(v, bytes64(0x90));  // signed: 0x80..0x8F
    uint64_t belowA0 = _mm512_cmplt_epi8_mask(v, bytes64(0xA0));  // signed: 0x80..0x9F
    uint64_t e0 = _mm512_cmpeq_epi8_mask(v, bytes64(0xE0)), ed = _mm512_cmpeq_epi8_mask(v, bytes64(0xED));
    uint64_t f0 = _mm512_cmpeq_epi8_mask(v, bytes64(0xF0)), f4 = _mm512_cmpeq_epi8_mask(v, bytes64(0xF4));
    w.bad = invalid | (e0 << 1 & belowA0) | (ed << 1 & w.cont & ~belowA0) | (f0 << 1 & below90) |
            (f4 << 1 & w.cont & ~below90);
    return w;
  }

  // As in Sse2: continuation bytes exactly off the lead places, and leads in
  // E1..EC or EE..EF.
  static bool three_byte_window(const uint8_t *s, int phase) {
    const __m512i v = load64(s);
    uint64_t lead = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, bytes64(0xE1)), bytes64(0x0B)) |
                    _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, bytes64(0xFE)), bytes64(0xEE));
    uint64_t cont = _mm512_cmplt_epi8_mask(v, bytes64(0xC0));
    uint64_t leads = kEveryThird << phase;
    return cont == ~leads && lead == leads;
  }

  static Utf16Window classify_utf16(const RtChar *s) {
    const __m512i v = load64(s);
    const __m512i top = _mm512_and_si512(v, units32(0xFC00));
    return Utf16Window{_mm512_cmpge_epu16_mask(v, units32(0x80)), _mm512_cmpge_epu16_mask(v, units32(0x800)),
                       _mm512_cmpeq_epi16_mask(top, units32(0xD800)), _mm512_cmpeq_epi16_mask(top, units32(0xDC00))};
  }

  // UTF-8 bytes of the units at s, 32 a step, up to the first step with an
  // unpaired surrogate; the units counted never end inside a pair.
  static int64_t utf8_bytes(const RtChar *s, int64_t n, int64_t &bytes) {
    if (n < 32) return Sse2::utf8_bytes(s, n, bytes);
    int64_t i = 0;
    uint32_t open = 0;  // the last unit counted is a high surrogate
    for (; i + 32 <= n; i += 32) {
      Utf16Window w = classify_utf16(s + i);
      if ((w.high << 1 | open) != w.low) break;
      open = w.high >> 31;
      // 1 a unit, 1 more from 0x80, 1 more from 0x800 but for surrogates.
      bytes += 32 + __builtin_popcount(w.ge80) + __builtin_popcount(w.ge800 & ~(w.high | w.low));
    }
    bytes -= 2 * open;
    i -= open;
    int64_t more = 0;
    int64_t taken = Sse2::utf8_bytes(s + i, n - i < 32 ? n - i : 0, more);
    bytes += more;
    return i + taken;
  }

  // Writes the first `count` bytes of v at d: the whole register where
  // `room` allows (the rest is overwritten later), else a masked store.
  static void store_bytes(char *d, __m512i v, int count, int64_t room) {
    if (room >= 64) _mm512_storeu_si512(d, v);
    else _mm512_mask_storeu_epi8(d, low_bits64(count), v);
  }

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
  static int decode_step_16(const uint8_t *s, int k, uint32_t starts, RtChar *d, int64_t room, int64_t readable) {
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
    store_bytes(reinterpret_cast<char *>(d), _mm512_maskz_compress_epi16(starts, v), 2 * count, 2 * room);
    return count;
  }

  // Characters of one to four bytes, 16 bytes a step: the lane of each lead
  // gets its unit, or both units of its pair (high one first), and the
  // units are then packed twice: lanes, then the halves that are units.
  static int decode_step_32(const uint8_t *s, int k, uint32_t starts, RtChar *d, int64_t room, int64_t readable) {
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
    store_bytes(reinterpret_cast<char *>(d), _mm512_maskz_compress_epi16(halves, lanes), 2 * count, 2 * room);
    return count;
  }

  static bool decode_window(const uint8_t *s, int k0, int end, const Utf8Window &w, RtChar *d, int,
                            int64_t scratch, int64_t readable) {
    uint64_t starts = ~w.cont & bits_below(end) & ~bits_below(k0);
    int u = 0;
    if ((w.four & starts) == 0) {
      for (int k = 0; k < 64; k += 32) {
        uint32_t part = static_cast<uint32_t>(starts >> k);
        if (part != 0) u += decode_step_16(s, k, part, d + u, scratch - u, readable);
      }
    } else {
      for (int k = 0; k < 64; k += 16) {
        uint32_t part = static_cast<uint32_t>(starts >> k) & 0xFFFF;
        if (part != 0) u += decode_step_32(s, k, part, d + u, scratch - u, readable);
      }
    }
    return true;
  }

  // Units of one to three bytes and pairs, 16 units a step: each unit's
  // lane gets its sequence (a high surrogate that of its pair, the low one
  // nothing), and the bytes of the sequences are packed together.
  static int encode_step(const RtChar *s, int k, uint32_t take, char *d, int64_t room, int64_t readable) {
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
    store_bytes(d, _mm512_maskz_compress_epi8(bytes, v), count, room);
    return count;
  }

  // Units of one or two bytes, 32 a step: the first byte of each 16-bit
  // lane, and the second for units from 0x80.
  static int encode_one_or_two(const RtChar *s, uint32_t take, uint32_t wide, char *d, int64_t room) {
    const __m512i u = load64(s);
    __m512i two = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi16(u, 6), units32(0x80C0)),
                                  _mm512_slli_epi16(_mm512_and_si512(u, units32(0x3F)), 8));
    __m512i v = _mm512_mask_mov_epi16(u, wide, two);
    uint64_t keep = _pdep_u64(take, 0x5555555555555555ull) | _pdep_u64(wide & take, 0xAAAAAAAAAAAAAAAAull);
    int count = static_cast<int>(__builtin_popcountll(keep));
    store_bytes(d, _mm512_maskz_compress_epi8(keep, v), count, room);
    return count;
  }

  static bool encode_window(const RtChar *s, int k0, int end, const Utf16Window &w, char *d, int64_t scratch,
                            int64_t readable) {
    uint32_t take = static_cast<uint32_t>(bits_below(end) & ~bits_below(k0)) & ~w.low;
    if (((w.ge800 | w.high) & take) == 0) {
      encode_one_or_two(s, take, w.ge80, d, scratch);
      return true;
    }
    int n = 0;
    for (int k = 0; k < 32; k += 16) {
      uint32_t part = take >> k & 0xFFFF;
      if (part != 0) n += encode_step(s, k, part, d + n, scratch - n, readable);
    }
    return true;
  }
};

}  // namespace

#endif

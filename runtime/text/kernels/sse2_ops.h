// The SSE2 block operations and window classifiers of the SSE2 kernel; the
// wider x86 kernels take their Latin-1 converters from here too. Internal
// linkage, as in steps.h.
#ifndef KRT_TEXT_KERNELS_SSE2_OPS_H
#define KRT_TEXT_KERNELS_SSE2_OPS_H

#include <emmintrin.h>

#include "text/steps.h"

namespace {

struct Sse2 {

  static __m128i load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
  static void store(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
  static __m128i bytes(int b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static __m128i units(int u) { return _mm_set1_epi16(static_cast<short>(u)); }
  static uint64_t mask(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

  static int64_t ascii_run(const uint8_t *s, int64_t n) {
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
      __m128i any = _mm_or_si128(_mm_or_si128(load(s + i), load(s + i + 16)),
                                 _mm_or_si128(load(s + i + 32), load(s + i + 48)));
      if (mask(any) != 0) break;
    }
    for (; i + 16 <= n; i += 16)
      if (mask(load(s + i)) != 0) break;
    // A last half block, so that short texts go in bulk too.
    if (i + 8 <= n && i + 16 > n && mask(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + i))) == 0) i += 8;
    return i;
  }

  static void widen_store(RtChar *d, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    store(d, _mm_unpacklo_epi8(v, zero));
    store(d + 8, _mm_unpackhi_epi8(v, zero));
  }

  static int64_t widen_ascii(const uint8_t *s, int64_t n, RtChar *d) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
      __m128i a = load(s + i), b = load(s + i + 16);
      if (mask(_mm_or_si128(a, b)) != 0) break;
      widen_store(d + i, a);
      widen_store(d + i + 16, b);
    }
    for (; i + 16 <= n; i += 16) {
      __m128i a = load(s + i);
      if (mask(a) != 0) break;
      widen_store(d + i, a);
    }
    if (i + 8 <= n && i + 16 > n) {
      __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + i));
      if (mask(a) == 0) {
        store(d + i, _mm_unpacklo_epi8(a, _mm_setzero_si128()));
        i += 8;
      }
    }
    return i;
  }

  static void widen8(const uint8_t *s, RtChar *d) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
    store(d, _mm_unpacklo_epi8(v, _mm_setzero_si128()));
  }
  static void widen16(const uint8_t *s, RtChar *d) { widen_store(d, load(s)); }

  // Signed byte compares: 0x80..0xFF are the negative values -128..-1, and
  // max_epu8(v, b) == v holds for the bytes b and above.
  static __m128i at_least(__m128i v, int b) { return _mm_cmpeq_epi8(_mm_max_epu8(v, bytes(b)), v); }

  // The leads that are rare in any text and have rules of their own: C0, C1,
  // E0, ED and F4..FF. F0, the lead of most emoji, is checked on its own.
  static __m128i rare_leads(__m128i v) {
    __m128i c0c1 = _mm_cmpeq_epi8(_mm_and_si128(v, bytes(0xFE)), bytes(0xC0));
    __m128i e0ed = _mm_or_si128(_mm_cmpeq_epi8(v, bytes(0xE0)), _mm_cmpeq_epi8(v, bytes(0xED)));
    return _mm_or_si128(_mm_or_si128(c0c1, e0ed), at_least(v, 0xF4));
  }

  __attribute__((noinline)) static uint64_t bad_places(const __m128i *v, const Utf8Window &w) {
    uint64_t below90 = 0, belowA0 = 0, e0 = 0, ed = 0, f4 = 0, invalid = 0;
    for (int q = 0; q < 4; ++q) {
      int shift = 16 * q;
      below90 |= mask(_mm_cmplt_epi8(v[q], bytes(0x90))) << shift;  // 0x80..0x8F
      belowA0 |= mask(_mm_cmplt_epi8(v[q], bytes(0xA0))) << shift;  // 0x80..0x9F
      e0 |= mask(_mm_cmpeq_epi8(v[q], bytes(0xE0))) << shift;
      ed |= mask(_mm_cmpeq_epi8(v[q], bytes(0xED))) << shift;
      f4 |= mask(_mm_cmpeq_epi8(v[q], bytes(0xF4))) << shift;
      __m128i c0c1 = _mm_cmpeq_epi8(_mm_and_si128(v[q], bytes(0xFE)), bytes(0xC0));
      invalid |= mask(_mm_or_si128(c0c1, at_least(v[q], 0xF5))) << shift;
    }
    return invalid | (e0 << 1 & belowA0) | (ed << 1 & w.cont & ~belowA0) | (f4 << 1 & w.cont & ~below90);
  }

  // F0 followed by 0x80..0x8F: an overlong four-byte form.
  static uint64_t overlong_four(const __m128i *v) {
    uint64_t f0 = 0, below90 = 0;
    for (int q = 0; q < 4; ++q) {
      f0 |= mask(_mm_cmpeq_epi8(v[q], bytes(0xF0))) << 16 * q;
      below90 |= mask(_mm_cmplt_epi8(v[q], bytes(0x90))) << 16 * q;
    }
    return f0 << 1 & below90;
  }

  __attribute__((always_inline)) static Utf8Window classify_utf8(const uint8_t *s) {
    __m128i v[4] = {load(s), load(s + 16), load(s + 32), load(s + 48)};
    Utf8Window w = {0, 0, 0, 0, 0};
    __m128i rare = _mm_setzero_si128();
    for (int q = 0; q < 4; ++q) {
      int shift = 16 * q;
      w.high |= mask(v[q]) << shift;
      w.cont |= mask(_mm_cmplt_epi8(v[q], bytes(0xC0))) << shift;
      w.three |= mask(_mm_cmpgt_epi8(v[q], bytes(0xDF))) << shift;
      w.four |= mask(_mm_cmpgt_epi8(v[q], bytes(0xEF))) << shift;
      rare = _mm_or_si128(rare, rare_leads(v[q]));
    }
    w.three &= w.high;  // the signed compares also hold for ASCII
    w.four &= w.high;
    if (mask(rare) != 0) w.bad = bad_places(v, w);
    if (w.four != 0) w.bad |= overlong_four(v);
    return w;
  }

  // A unit of 0x80 or more plus 0x7F80 reaches the sign bit (the addition
  // saturates); the sign bits are the odd bits of the byte mask.
  static uint64_t non_ascii_units(__m128i v) {
    return mask(_mm_adds_epu16(v, units(0x7F80))) & 0xAAAA;
  }

  static int64_t ascii_units(const RtChar *s, int64_t n) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
      __m128i any = _mm_or_si128(_mm_or_si128(load(s + i), load(s + i + 8)),
                                 _mm_or_si128(load(s + i + 16), load(s + i + 24)));
      if (non_ascii_units(any) != 0) break;
    }
    for (; i + 8 <= n; i += 8)
      if (non_ascii_units(load(s + i)) != 0) break;
    if (i + 4 <= n && i + 8 > n && non_ascii_units(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + i))) == 0)
      i += 4;
    return i;
  }

  static int64_t narrow_ascii(const RtChar *s, int64_t n, char *d) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m128i a = load(s + i), b = load(s + i + 8);
      if (non_ascii_units(_mm_or_si128(a, b)) != 0) break;
      store(d + i, _mm_packus_epi16(a, b));
    }
    if (i + 8 <= n && i + 16 > n) {
      __m128i a = load(s + i);
      if (non_ascii_units(a) == 0) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + i), _mm_packus_epi16(a, a));
        i += 8;
      }
    }
    return i;
  }

  static void narrow8(const RtChar *s, char *d) {
    __m128i v = load(s);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(v, v));
  }
  static void narrow16(const RtChar *s, char *d) { store(d, _mm_packus_epi16(load(s), load(s + 8))); }

  static int64_t utf8_bytes(const RtChar *s, int64_t n, int64_t &bytes) {
    const __m128i zero = _mm_setzero_si128();
    int64_t i = 0;
    uint32_t open = 0;  // the last unit counted is a high surrogate
    bool unpaired = false;
    while (!unpaired && i + 16 <= n) {
      // Every unit counts 3 bytes less one for each of: below 0x80, below
      // 0x800, a surrogate (a compare that holds gives -1). Lanes sum at most
      // -6 per step, so they are added up at least every 4096 steps.
      __m128i lanes = zero;
      int64_t counted = 0;
      for (int steps = 0; steps < 4096 && i + 16 <= n; ++steps) {
        __m128i a = load(s + i), b = load(s + i + 8);
        __m128i top_a = _mm_and_si128(a, units(0xF800)), top_b = _mm_and_si128(b, units(0xF800));
        __m128i sur_a = _mm_cmpeq_epi16(top_a, units(0xD800)), sur_b = _mm_cmpeq_epi16(top_b, units(0xD800));
        __m128i less = _mm_add_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, units(0xFF80)), zero), _mm_cmpeq_epi16(top_a, zero)),
                          _mm_add_epi16(_mm_cmpeq_epi16(_mm_and_si128(b, units(0xFF80)), zero), _mm_cmpeq_epi16(top_b, zero))),
            _mm_add_epi16(sur_a, sur_b));
        // Every high surrogate, the one that ended the last step included,
        // is followed by a low one and every low one follows a high one. The
        // steps are fixed, so that no load waits for this test.
        __m128i high_a = _mm_cmpeq_epi16(_mm_and_si128(a, units(0xFC00)), units(0xD800));
        __m128i high_b = _mm_cmpeq_epi16(_mm_and_si128(b, units(0xFC00)), units(0xD800));
        uint32_t sur = static_cast<uint32_t>(mask(_mm_packs_epi16(sur_a, sur_b)));
        uint32_t hi = static_cast<uint32_t>(mask(_mm_packs_epi16(high_a, high_b)));
        if (((hi << 1 | open) & 0xFFFF) != (sur & ~hi)) {
          unpaired = true;
          break;
        }
        open = hi >> 15;
        lanes = _mm_add_epi16(lanes, less);
        counted += 16;
        i += 16;
      }
      __m128i sums = _mm_madd_epi16(lanes, units(1));
      sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4E));
      sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xB1));
      bytes += 3 * counted + _mm_cvtsi128_si32(sums);
    }
    // A pair left open goes back to the caller whole: its high surrogate
    // counted 2 bytes.
    bytes -= 2 * open;
    return i - open;
  }

  __attribute__((always_inline)) static Utf16Window classify_utf16(const RtChar *s) {
    const __m128i zero = _mm_setzero_si128();
    uint32_t small = 0, mid = 0, high = 0, low = 0;
    for (int h = 0; h < 2; ++h) {
      // Packing two 8-unit compares gives one byte, and one mask bit, per unit.
      __m128i a = load(s + 16 * h), b = load(s + 16 * h + 8);
      __m128i ta = _mm_and_si128(a, units(0xFC00)), tb = _mm_and_si128(b, units(0xFC00));
      int shift = 16 * h;
      small |= static_cast<uint32_t>(mask(_mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, units(0xFF80)), zero),
                                                          _mm_cmpeq_epi16(_mm_and_si128(b, units(0xFF80)), zero))))
               << shift;
      mid |= static_cast<uint32_t>(mask(_mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, units(0xF800)), zero),
                                                        _mm_cmpeq_epi16(_mm_and_si128(b, units(0xF800)), zero))))
             << shift;
      high |= static_cast<uint32_t>(mask(_mm_packs_epi16(_mm_cmpeq_epi16(ta, units(0xD800)),
                                                         _mm_cmpeq_epi16(tb, units(0xD800)))))
              << shift;
      low |= static_cast<uint32_t>(mask(_mm_packs_epi16(_mm_cmpeq_epi16(ta, units(0xDC00)),
                                                        _mm_cmpeq_epi16(tb, units(0xDC00)))))
             << shift;
    }
    return Utf16Window{~small, ~mid, high, low};
  }

  // Runs of three-byte characters: SSE2 has no byte shuffle, so the 3-byte
  // groups are lined up in 32-bit lanes with whole-register byte shifts.

  // As in Portable: continuation bytes exactly off the lead places, and
  // leads in E1..EC or EE..EF.
  static bool three_byte_window(const uint8_t *s, int phase) {
    uint64_t cont = 0, good = 0;
    for (int q = 0; q < 4; ++q) {
      __m128i v = load(s + 16 * q);
      __m128i x = _mm_sub_epi8(v, bytes(0xE1));
      __m128i lead = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, bytes(0x0B)), x),
                                  _mm_cmpeq_epi8(_mm_and_si128(v, bytes(0xFE)), bytes(0xEE)));
      cont |= mask(_mm_cmplt_epi8(v, bytes(0xC0))) << 16 * q;
      good |= mask(lead) << 16 * q;
    }
    uint64_t leads = kEveryThird << phase;
    return cont == ~leads && good == leads;
  }

  // The four groups of 3 bytes from s (16 bytes read), one per 32-bit lane,
  // whose fourth byte belongs to the next group.
  static __m128i four_groups(const uint8_t *s) {
    __m128i v = load(s);
    __m128i a = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
    __m128i b = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
    return _mm_unpacklo_epi64(a, b);
  }

  static __m128i decode3_lanes(__m128i x) {
    __m128i a = _mm_slli_epi32(_mm_and_si128(x, _mm_set1_epi32(0x0F)), 12);
    __m128i b = _mm_srli_epi32(_mm_and_si128(x, _mm_set1_epi32(0x3F00)), 2);
    __m128i c = _mm_srli_epi32(_mm_and_si128(x, _mm_set1_epi32(0x3F0000)), 16);
    return _mm_or_si128(_mm_or_si128(a, b), c);
  }

  // n characters of three bytes each from 3n bytes at s; blocks of 8 may
  // write up to `scratch` units and read up to `readable` bytes.
  static void decode_three_byte_run(const uint8_t *s, int n, RtChar *d, int64_t scratch, int64_t readable) {
    const __m128i bias = _mm_set1_epi32(0x8000);
    // Blocks of 8, the last one overshooting into scratch when it may.
    int blocks = (n + 7) / 8;
    if (8 * blocks > scratch || 24 * blocks + 4 > readable) blocks = n / 8;
    int j = 0;
    for (; j < 8 * blocks; j += 8) {
      __m128i a = decode3_lanes(four_groups(s + 3 * j));
      __m128i b = decode3_lanes(four_groups(s + 3 * j + 12));
      // The packing saturates signed values: bias to signed and back.
      __m128i packed = _mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias));
      store(d + j, _mm_add_epi16(packed, units(0x8000)));
    }
    for (; j < n; ++j) d[j] = static_cast<RtChar>(decode3(s + 3 * j));
  }

  // The 12 bytes of four units (one per 32-bit lane) in bytes 0..11.
  static __m128i encode3_lanes(__m128i u) {
    __m128i x = _mm_or_si128(_mm_or_si128(_mm_set1_epi32(0x8080E0), _mm_srli_epi32(u, 12)),
                             _mm_or_si128(_mm_and_si128(_mm_slli_epi32(u, 2), _mm_set1_epi32(0x3F00)),
                                          _mm_and_si128(_mm_slli_epi32(u, 16), _mm_set1_epi32(0x3F0000))));
    // Each 64-bit half: the 3 bytes of its low lane, then those of its high
    // lane; then the high half's 6 bytes go right behind the low half's.
    __m128i y = _mm_or_si128(_mm_and_si128(x, _mm_set1_epi64x(0xFFFFFF)),
                             _mm_and_si128(_mm_srli_epi64(x, 8), _mm_set1_epi64x(0xFFFFFF000000)));
    return _mm_or_si128(_mm_move_epi64(y), _mm_slli_si128(_mm_srli_si128(y, 8), 6));
  }

  // n units from 0x800 up without surrogates, three bytes each; writes
  // exactly 3n bytes.
  static void encode_three_byte_run(const RtChar *s, int n, char *d, int64_t) {
    const __m128i zero = _mm_setzero_si128();
    int j = 0;
    for (; j + 8 <= n; j += 8) {
      __m128i v = load(s + j);
      __m128i b = encode3_lanes(_mm_unpackhi_epi16(v, zero));
      // 16 bytes, of which the last 4 are overwritten by the exact 12 after.
      store(d + 3 * j, encode3_lanes(_mm_unpacklo_epi16(v, zero)));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 3 * j + 12), b);
      uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(b, 8)));
      memcpy(d + 3 * j + 20, &last, 4);
    }
    for (; j < n; ++j) put3(d + 3 * j, s[j]);
  }

  static int64_t below_256(const RtChar *s, int64_t n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = units(0xFF00);
    int64_t count = 0;
    int64_t i = 0;
    while (i + 8 <= n) {
      // Each lane counts its hits (a compare gives -1) in 16 bits, so the
      // lanes are added up at least every 32767 blocks.
      __m128i lanes = zero;
      int64_t end = i + 8 * min_of((n - i) / 8, 32767);
      for (; i < end; i += 8)
        lanes = _mm_sub_epi16(lanes, _mm_cmpeq_epi16(_mm_and_si128(load(s + i), top), zero));
      __m128i sums = _mm_madd_epi16(lanes, units(1));
      sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4E));
      sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xB1));
      count += _mm_cvtsi128_si32(sums);
    }
    for (; i < n; ++i) count += s[i] < 256;
    return count;
  }

  static int64_t narrow_latin1(const RtChar *s, int64_t n, char *d) {
    const __m128i zero = _mm_setzero_si128();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m128i a = load(s + i), b = load(s + i + 8);
      __m128i top = _mm_and_si128(_mm_or_si128(a, b), units(0xFF00));
      if (mask(_mm_cmpeq_epi16(top, zero)) != 0xFFFF) break;
      store(d + i, _mm_packus_epi16(a, b));
    }
    return i;
  }

  static void widen_bytes(const uint8_t *s, int64_t n, RtChar *d) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) widen_store(d + i, load(s + i));
    for (; i < n; ++i) d[i] = s[i];
  }
};

}  // namespace

#endif

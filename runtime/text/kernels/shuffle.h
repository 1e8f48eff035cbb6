// Whole-window decoding and encoding with byte shuffles (SSSE3 and SSE4.1):
// the SSE4.1 and AVX2 kernels build on it, each compiled for its own
// instruction set. Every character's value is computed in its own lane from
// the bytes or units at its start; a table lookup by the mask of the lanes
// that hold characters gives the shuffle that packs them together.
// Internal linkage, as in textconv_steps.h.
#ifndef KRT_TEXT_KERNELS_SHUFFLE_H
#define KRT_TEXT_KERNELS_SHUFFLE_H

#include <smmintrin.h>

#include "text/kernels/sse2_ops.h"

namespace {

struct ShuffleTable {
  uint8_t bytes[256][16];
};

// Packs the 16-bit lanes set in the index to the front.
constexpr ShuffleTable make_lane_packing() {
  ShuffleTable t{};
  for (int m = 0; m < 256; ++m) {
    int out = 0;
    for (int lane = 0; lane < 8; ++lane)
      if (m >> lane & 1) {
        t.bytes[m][out++] = static_cast<uint8_t>(2 * lane);
        t.bytes[m][out++] = static_cast<uint8_t>(2 * lane + 1);
      }
    while (out < 16) t.bytes[m][out++] = 0x80;
  }
  return t;
}

// Keeps the first byte of every 16-bit lane and the second of those set in
// the index: units below 0x80 are one byte, the others two.
constexpr ShuffleTable make_one_or_two_packing() {
  ShuffleTable t{};
  for (int m = 0; m < 256; ++m) {
    int out = 0;
    for (int lane = 0; lane < 8; ++lane) {
      t.bytes[m][out++] = static_cast<uint8_t>(2 * lane);
      if (m >> lane & 1) t.bytes[m][out++] = static_cast<uint8_t>(2 * lane + 1);
    }
    while (out < 16) t.bytes[m][out++] = 0x80;
  }
  return t;
}

// Keeps 1, 2 or 3 bytes of each of four 32-bit lanes: the index holds each
// lane's length less one in two bits. Index 255 is unused.
constexpr ShuffleTable make_one_to_three_packing() {
  ShuffleTable t{};
  for (int m = 0; m < 256; ++m) {
    int out = 0;
    for (int lane = 0; lane < 4; ++lane) {
      int len = (m >> 2 * lane & 3) + 1;
      for (int b = 0; b < len && b < 3; ++b) t.bytes[m][out++] = static_cast<uint8_t>(4 * lane + b);
    }
    while (out < 16) t.bytes[m][out++] = 0x80;
  }
  return t;
}

constexpr ShuffleTable kLanePacking = make_lane_packing();
constexpr ShuffleTable kOneOrTwoPacking = make_one_or_two_packing();
constexpr ShuffleTable kOneToThreePacking = make_one_to_three_packing();

// Each of four bits moved to the low bit of its own two-bit field.
constexpr uint8_t kSpread4[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                  0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

struct ShuffleWindows : Sse2 {
  static constexpr bool kDecodesWindows = true;
  static constexpr bool kEncodesWindows = true;

  static __m128i table_row(const ShuffleTable &t, uint32_t index) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(t.bytes[index]));
  }
  static __m128i load8(const void *p) { return _mm_loadl_epi64(static_cast<const __m128i *>(p)); }

  // Stores the 16 bytes of v at d when the room allows, else only the first
  // `used` of them.
  static void store_within(char *d, __m128i v, int used, int64_t room) {
    if (room >= 16) {
      store(d, v);
    } else {
      alignas(16) char part[16];
      _mm_store_si128(reinterpret_cast<__m128i *>(part), v);
      memcpy(d, part, static_cast<size_t>(used));
    }
  }

  // Characters of one to three bytes with leads in [k0, end); they may end
  // two bytes past the window, which the last step reads up to.
  static bool decode_window(const uint8_t *s, int k0, int end, const Utf8Window &w, RtChar *d, int,
                            int64_t scratch, int64_t readable) {
    uint64_t starts = ~w.cont & bits_below(end) & ~bits_below(k0);
    // Four-byte sequences need two units a lane; text mostly of three-byte
    // characters goes faster as runs of them.
    if ((w.four & starts) != 0 || readable < 66 || popcount64(w.three & starts) > 8) return false;
    const __m128i low6 = units(0x3F);
    int64_t u = 0;
    for (int k = 0; k < 64; k += 8) {
      uint32_t part = static_cast<uint32_t>(starts >> k) & 0xFF;
      if (part == 0) continue;
      __m128i b = _mm_cvtepu8_epi16(load8(s + k));
      __m128i t1 = _mm_and_si128(_mm_cvtepu8_epi16(load8(s + k + 1)), low6);
      __m128i t2 = _mm_and_si128(_mm_cvtepu8_epi16(load8(s + k + 2)), low6);
      __m128i two = _mm_cmpeq_epi16(_mm_and_si128(b, units(0xE0)), units(0xC0));
      __m128i three = _mm_cmpeq_epi16(_mm_and_si128(b, units(0xF0)), units(0xE0));
      __m128i v2 = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, units(0x1F)), 6), t1);
      __m128i v3 = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b, 12), _mm_slli_epi16(t1, 6)), t2);
      __m128i v = _mm_blendv_epi8(_mm_blendv_epi8(b, v2, two), v3, three);
      __m128i packed = _mm_shuffle_epi8(v, table_row(kLanePacking, part));
      int count = __builtin_popcount(part);
      store_within(reinterpret_cast<char *>(d + u), packed, 2 * count, 2 * (scratch - u));
      u += count;
    }
    return true;
  }

  // Units below 0x10000 that are not surrogates, [k0, end) of the window.
  static bool encode_window(const RtChar *s, int k0, int end, const Utf16Window &w, char *d, int64_t scratch,
                            int64_t) {
    uint32_t span = static_cast<uint32_t>(bits_below(end) & ~bits_below(k0));
    // Pairs need four bytes a lane; text mostly of three-byte units goes
    // faster as runs of them.
    if (((w.high | w.low) & span) != 0 || __builtin_popcount(w.ge800 & span) > 12) return false;
    int64_t n = 0;
    int k = k0;
    for (; k + 8 <= end; k += 8) {
      __m128i u = load(s + k);
      uint32_t wide = static_cast<uint32_t>(w.ge80 >> k) & 0xFF;
      if ((w.ge800 >> k & 0xFF) == 0) {
        // One or two bytes each: 110xxxxx 10xxxxxx in the lanes from 0x80.
        __m128i two = _mm_or_si128(_mm_or_si128(_mm_srli_epi16(u, 6), units(0x80C0)),
                                   _mm_slli_epi16(_mm_and_si128(u, units(0x3F)), 8));
        __m128i v = _mm_blendv_epi8(u, two, _mm_cmpgt_epi16(u, units(0x7F)));
        int count = 8 + __builtin_popcount(wide);
        store_within(d + n, _mm_shuffle_epi8(v, table_row(kOneOrTwoPacking, wide)), count, scratch - n);
        n += count;
        continue;
      }
      for (int half = 0; half < 2; ++half) {
        __m128i q = half == 0 ? _mm_cvtepu16_epi32(u) : _mm_unpackhi_epi16(u, _mm_setzero_si128());
        const __m128i low6 = _mm_set1_epi32(0x3F);
        __m128i c2 = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(q, 6), _mm_set1_epi32(0x80C0)),
                                  _mm_slli_epi32(_mm_and_si128(q, low6), 8));
        __m128i c3 = _mm_or_si128(
            _mm_or_si128(_mm_srli_epi32(q, 12), _mm_set1_epi32(0x8080E0)),
            _mm_or_si128(_mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(q, 6), low6), 8),
                         _mm_slli_epi32(_mm_and_si128(q, low6), 16)));
        __m128i ge80 = _mm_cmpgt_epi32(q, _mm_set1_epi32(0x7F));
        __m128i ge800 = _mm_cmpgt_epi32(q, _mm_set1_epi32(0x7FF));
        __m128i v = _mm_blendv_epi8(_mm_blendv_epi8(q, c2, ge80), c3, ge800);
        uint32_t more = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(ge80)));
        uint32_t most = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(ge800)));
        uint32_t index = kSpread4[more] + kSpread4[most];
        int count = 4 + __builtin_popcount(more) + __builtin_popcount(most);
        store_within(d + n, _mm_shuffle_epi8(v, table_row(kOneToThreePacking, index)), count, scratch - n);
        n += count;
      }
    }
    for (; k < end; ++k) n += put_utf8(d + n, s[k]);
    return true;
  }
};

}  // namespace

#endif

// The AVX-512 kernel, UTF-8 to UTF-16: a block loop of its own under the
// shared driver (driver.h). Blocks are 64 bytes in fixed steps; the sequence
// cut by a block's end is read again whole by the next block, which starts at
// its lead, so no state passes from block to block. The last block of a text
// is loaded with a mask (the bytes past the end read as zeros) and goes
// through the same code, and every store is masked to the block's output.
// GCC 12's AVX-512 headers build some results from a deliberately
// undefined register, which its own uninitialised-use checks then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "text/kernels/avx512.h"
#include "text/kernels/driver.h"

namespace {

inline __m512i bytes64(int b) { return _mm512_set1_epi8(static_cast<char>(b)); }
inline __m512i units32(int u) { return _mm512_set1_epi16(static_cast<short>(u)); }
inline uint64_t below(int n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }
inline int top_bit(uint64_t x) { return 63 - __builtin_clzll(x); }
inline int count_bits(uint64_t x) { return __builtin_popcountll(x); }

// Byte k of a block's register, for the compress of character ends.
inline __m512i byte_indices() {
  alignas(64) static constexpr uint8_t kIota[64] = {
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
      22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
      44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  return _mm512_load_si512(kIota);
}

// Index bytes that copy byte `first + j` of a register into both bytes of
// 16-bit lane j: the end positions of 32 characters, one a lane.
inline __m512i lane_pairs(int first) {
  alignas(64) static constexpr uint8_t kPairs[2][64] = {
      {0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
       11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18, 19, 19, 20, 20, 21, 21,
       22, 22, 23, 23, 24, 24, 25, 25, 26, 26, 27, 27, 28, 28, 29, 29, 30, 30, 31, 31},
      {32, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37, 38, 38, 39, 39, 40, 40, 41, 41, 42, 42,
       43, 43, 44, 44, 45, 45, 46, 46, 47, 47, 48, 48, 49, 49, 50, 50, 51, 51, 52, 52, 53, 53,
       54, 54, 55, 55, 56, 56, 57, 57, 58, 58, 59, 59, 60, 60, 61, 61, 62, 62, 63, 63}};
  return _mm512_load_si512(kPairs[first / 32]);
}

// The masks of one block, bit k for byte k.
struct Block {
  uint64_t cont;  // continuation bytes 80..BF
  uint64_t high;  // bytes 80..FF
  uint64_t four;  // leads F0..FF
};

// The kinds of a block's characters in their order, bit j for the j-th unit
// of output: a character ends at each bit of `ends`, and a four-byte one has
// a second end two bytes after its lead, where its high surrogate is made
// from the three bytes up to there.
struct Lanes {
  uint64_t ascii;  // one byte
  uint64_t cont1;  // the byte before the end is a continuation: three or four bytes
  uint64_t high_half, low_half;  // the two units of a four-byte character
};

template <int kWidest>
inline Lanes lanes_of(const Block &b, uint64_t ends) {
  Lanes l{};
  l.ascii = _pext_u64(~b.high, ends);
  if constexpr (kWidest >= 3) l.cont1 = _pext_u64(b.cont << 1 & b.high, ends);
  if constexpr (kWidest == 4) {
    l.high_half = _pext_u64(b.four << 2, ends);
    l.low_half = _pext_u64(b.four << 3, ends);
  }
  return l;
}

// Converts the characters ending at the bits of `ends` in the block v (up to
// 64 units), 32 units a step in 16-bit lanes: each lane fetches the last,
// second-last and third-last bytes of its character by a byte permutation of
// the compressed end positions, and the character's kind picks the formula.
// Masked stores write exactly `count` units.
template <int kWidest>
inline void decode_block(__m512i v, const Block &b, uint64_t ends, int count, RtChar *out) {
  const __m512i positions = _mm512_maskz_compress_epi8(ends, byte_indices());
  const Lanes l = lanes_of<kWidest>(b, ends);
  for (int first = 0; first < count; first += 32) {
    const __m512i at = _mm512_permutexvar_epi8(lane_pairs(first), positions);
    // Lane bytes: the last byte low, the second-last high; the high byte is
    // zeroed for one-byte characters, whose previous byte is not theirs.
    const uint32_t ascii = static_cast<uint32_t>(l.ascii >> first);
    const uint64_t keep = 0x5555555555555555u | _pdep_u64(~ascii, 0xAAAAAAAAAAAAAAAAu);
    const __m512i last2 = _mm512_maskz_permutexvar_epi8(keep, _mm512_sub_epi8(at, units32(0x0100)), v);
    // second-last * 64 + last, then less the marker bits of a two-byte
    // character (C0 << 6 | 80), as one multiply-add of byte pairs.
    __m512i u = _mm512_maddubs_epi16(last2, units32(0x4001));
    u = _mm512_mask_sub_epi16(u, static_cast<__mmask32>(~ascii), u, units32(0x3080));
    if constexpr (kWidest >= 3) {
      // Three bytes: the third-last's low four bits on top, and the marker
      // of the second-last being 80 rather than C0 (+ 0x1000).
      const __m512i third = _mm512_permutexvar_epi8(_mm512_sub_epi8(at, units32(0x0202)), v);
      const __m512i top = _mm512_add_epi16(_mm512_slli_epi16(third, 12), units32(0x1000));
      u = _mm512_mask_add_epi16(u, static_cast<__mmask32>(l.cont1 >> first), u, top);
    }
    if constexpr (kWidest == 4) {
      // The first lane of a four-byte character holds lead, second and third
      // bytes as a three-byte value: its top bits less 0x10000 make the high
      // surrogate. The second lane holds second, third and last bytes, whose
      // low ten bits are the low surrogate's.
      u = _mm512_mask_add_epi16(u, static_cast<__mmask32>(l.high_half >> first), _mm512_srli_epi16(u, 4),
                                units32(0xD800 - 0x40));
      u = _mm512_mask_mov_epi16(u, static_cast<__mmask32>(l.low_half >> first),
                                _mm512_ternarylogic_epi32(u, units32(0x03FF), units32(0xDC00), 0xEA));
    }
    const int n = count - first < 32 ? count - first : 32;
    _mm512_mask_storeu_epi16(out + first, static_cast<__mmask32>(below(n)), u);
  }
}

// Widens a block of ASCII: n bytes to n units.
inline void widen_block(__m512i v, int n, RtChar *out) {
  const uint64_t m = below(n);
  _mm512_mask_storeu_epi16(out, static_cast<__mmask32>(m), _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)));
  _mm512_mask_storeu_epi16(out + 32, static_cast<__mmask32>(m >> 32),
                           _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1)));
}

// Counts (out == nullptr) or converts the well-formed blocks from i; stops
// before a block whose output exceeds the room, and after the well-formed
// sequences before a block's first fault.
template <bool kConvert>
void utf8_blocks(const uint8_t *s, int64_t length, int64_t &at, RtChar *out, int64_t room, int64_t &produced) {
  int64_t i = at, units = produced;
  while (i < length) {
    const int n = length - i >= 64 ? 64 : static_cast<int>(length - i);
    const __m512i v = _mm512_maskz_loadu_epi8(below(n), s + i);
    Block b;
    b.high = _mm512_movepi8_mask(v);
    if (b.high == 0) {
      if constexpr (kConvert) {
        if (room - units < n) break;
        widen_block(v, n, out + units);
      }
      units += n;
      i += n;
      continue;
    }
    b.cont = _mm512_cmplt_epi8_mask(v, bytes64(0xC0));  // signed: 80..BF
    const uint64_t leads = b.high & ~b.cont;           // C0..FF
    const uint64_t three = _mm512_cmpge_epu8_mask(v, bytes64(0xE0));
    b.four = _mm512_cmpge_epu8_mask(v, bytes64(0xF0));
    // Continuation bytes exactly where the leads need them; the leads C0,
    // C1 and F5..FF nowhere.
    const uint64_t need = leads << 1 | three << 2 | b.four << 3;
    uint64_t faults = (need ^ b.cont) |
                      _mm512_mask_cmpgt_epu8_mask(leads, _mm512_sub_epi8(v, bytes64(0xC2)), bytes64(0xF4 - 0xC2));
    if (three != 0) {
      // The second byte's range after E0 (A0..BF), ED (80..9F), F0 (90..BF)
      // and F4 (80..8F): bits 5 and 4 of the continuation byte.
      const uint64_t e0 = _mm512_cmpeq_epi8_mask(v, bytes64(0xE0)), ed = _mm512_cmpeq_epi8_mask(v, bytes64(0xED));
      const uint64_t bit5 = _mm512_test_epi8_mask(v, bytes64(0x20));
      faults |= (e0 << 1 & ~bit5) | (ed << 1 & bit5);
      if (b.four != 0) {
        const uint64_t f0 = _mm512_cmpeq_epi8_mask(v, bytes64(0xF0)), f4 = _mm512_cmpeq_epi8_mask(v, bytes64(0xF4));
        const uint64_t bits54 = _mm512_test_epi8_mask(v, bytes64(0x30));
        faults |= (f0 << 1 & ~bits54) | (f4 << 1 & bits54);
      }
    }
    int end;
    if (faults == 0) {
      // A sequence that runs past the block is left to the next block.
      const uint64_t cut = leads >> 63 | three >> 62 | b.four >> 61;
      end = cut != 0 ? top_bit(~b.cont) : n;
    } else {
      // The whole sequences before the lead of the first fault's sequence.
      const uint64_t whole = ~b.cont & below(__builtin_ctzll(faults));
      if (whole == 0) break;
      end = top_bit(whole);
    }
    const uint64_t region = below(end);
    // Each character ends before the next lead (or at the region's end).
    uint64_t ends = (~b.cont >> 1 | uint64_t{1} << 63) & region;
    const uint64_t fours = b.four & region;
    const int count = count_bits(ends) + count_bits(fours);
    if constexpr (kConvert) {
      if (room - units < count) break;
      if ((three & region) == 0) {
        decode_block<2>(v, b, ends, count, out + units);
      } else if (fours == 0) {
        decode_block<3>(v, b, ends, count, out + units);
      } else {
        ends |= fours << 2;
        decode_block<4>(v, b, ends, count, out + units);
      }
    }
    units += count;
    i += end;
    if (faults != 0) break;
  }
  at = i;
  produced = units;
}

struct Avx512Utf8 {
  // The steps take a stretch after a fault, then the blocks go on.
  static constexpr int kStretch = 16;

  static void utf8_to_utf16_bulk(const uint8_t *s, int64_t length, int64_t &i, RtChar *d, int64_t room,
                                 int64_t &units) {
    if (d == nullptr) utf8_blocks<false>(s, length, i, d, room, units);
    else utf8_blocks<true>(s, length, i, d, room, units);
  }
};

}  // namespace

int32_t avx512_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size) {
  return utf8_to_utf16_stopping_driver<Avx512Utf8>(source, length, destination, size);
}

int64_t avx512_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room) {
  return utf8_to_utf16_replacing_driver<Avx512Utf8>(source, length, destination, room);
}

// The AVX-512 kernel, UTF-8 to UTF-16: a block loop of its own under the
// shared driver (driver.h). Blocks are 64 bytes in fixed steps; the sequence
// cut by a block's end is read again whole by the next block, which starts at
// its lead, so no state passes from block to block. The last block of a text
// is loaded with a mask (the bytes past the end read as zeros) and goes
// through the same code; stores write exactly a block's output, whole
// registers only where the output fills them, else with masks.
// GCC 12's AVX-512 headers build some results from a deliberately
// undefined register, which its own uninitialised-use checks then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <string.h>

#include "text/kernels/avx512.h"
#include "text/kernels/driver.h"

namespace {

inline __m512i bytes64(int b) { return _mm512_set1_epi8(static_cast<char>(b)); }
inline __m512i units32(int u) { return _mm512_set1_epi16(static_cast<short>(u)); }
inline int count_bits(uint64_t x) { return __builtin_popcountll(x); }

// Byte k of a block's register, for the compress of character ends.
inline __m512i byte_indices() {
  alignas(64) static constexpr uint8_t kIota[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                                    32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                                    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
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
  uint64_t ascii;                // one byte
  uint64_t cont1;                // the byte before the end is a continuation: three or four bytes
  uint64_t high_half, low_half;  // the two units of a four-byte character
};

template <int kWidest>
inline Lanes lanes_of(const Block &b, uint64_t ends) {
  Lanes l{};
  l.ascii = _pext_u64(~b.high, ends);
  l.cont1 = _pext_u64(b.cont << 1 & b.high, ends);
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
// kWidest is the longest character in the block, 3 or 4 bytes (blocks of
// shorter ones have a path of their own). The stores write exactly `count`
// units.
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
    // Three bytes: the third-last's low four bits on top, and the marker of
    // the second-last being 80 rather than C0 (+ 0x1000).
    const __m512i third = _mm512_permutexvar_epi8(_mm512_sub_epi8(at, units32(0x0202)), v);
    const __m512i top = _mm512_add_epi16(_mm512_slli_epi16(third, 12), units32(0x1000));
    u = _mm512_mask_add_epi16(u, static_cast<__mmask32>(l.cont1 >> first), u, top);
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
    if (count - first >= 32)
      _mm512_storeu_si512(out + first, u);
    else
      _mm512_mask_storeu_epi16(out + first, static_cast<__mmask32>(bits_below(count - first)), u);
  }
}

// Converts the one- and two-byte characters that start at the bits of
// `starts` in the block at s (n bytes, v as loaded): each byte widened into
// a 16-bit lane beside the byte after it, each lead's lane made its
// character, ((lead & 1F) << 6) | (next & 3F), and the lanes where
// characters start compressed together, 32 lanes a register. `leads` has
// the two-byte leads; no lead's character is cut. Writes exactly `count`
// units.
// The one- and two-byte characters of 64 bytes, x0 and x1 their bytes and
// y0, y1 the byte after each, widened into 16-bit lanes: each lead's lane
// made its character, ((lead & 1F) << 6) | (next & 3F), and the lanes where
// characters start (`starts`; `leads` the two-byte leads) compressed
// together, 32 lanes a register. Writes exactly `count` units.
inline void pack_one_two(__m512i x0, __m512i x1, __m512i y0, __m512i y1, uint64_t starts, uint64_t leads, int count,
                         RtChar *out) {
  // Bits 6-10 from the lead, 0-5 from the byte after it: a bitwise select.
  const __m512i lead_bits = units32(0x07C0);
  const __m512i c0 = _mm512_ternarylogic_epi32(lead_bits, _mm512_slli_epi16(x0, 6), y0, 0xCA);
  const __m512i c1 = _mm512_ternarylogic_epi32(lead_bits, _mm512_slli_epi16(x1, 6), y1, 0xCA);
  const __m512i u0 = _mm512_maskz_compress_epi16(static_cast<__mmask32>(starts),
                                                 _mm512_mask_mov_epi16(x0, static_cast<__mmask32>(leads), c0));
  const __m512i u1 = _mm512_maskz_compress_epi16(static_cast<__mmask32>(starts >> 32),
                                                 _mm512_mask_mov_epi16(x1, static_cast<__mmask32>(leads >> 32), c1));
  const int first = count_bits(starts & 0xFFFFFFFFu);
  // The second store writes over the first's lanes past `first`; the first
  // may write a whole register when the block's output reaches past it.
  if (count >= 32)
    _mm512_storeu_si512(out, u0);
  else
    _mm512_mask_storeu_epi16(out, static_cast<__mmask32>(bits_below(first)), u0);
  _mm512_mask_storeu_epi16(out + first, static_cast<__mmask32>(bits_below(count - first)), u1);
}

inline __m512i low_half_units(__m512i v) { return _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)); }
inline __m512i high_half_units(__m512i v) { return _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1)); }

// Converts the one- and two-byte characters that start at the bits of
// `starts` in the block at s (n bytes, v as loaded); `leads` has the
// two-byte leads; no lead's character is cut. Writes exactly `count` units.
template <bool kWhole>
inline void decode_one_two_block(const uint8_t *s, __m512i v, int n, uint64_t starts, uint64_t leads, int count,
                                 RtChar *out) {
  if constexpr (kWhole) {
    // Byte 64 may lie past the text; a lead in byte 63 is cut and not taken.
    pack_one_two(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s))),
                 _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 32))),
                 _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 1))),
                 _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(0x7FFFFFFFu, s + 33)), starts, leads, count, out);
  } else {
    const __m512i next = _mm512_maskz_loadu_epi8(bits_below(n - 1), s + 1);
    pack_one_two(low_half_units(v), high_half_units(v), low_half_units(next), high_half_units(next), starts, leads,
                 count, out);
  }
}

// Widens a block of ASCII: n bytes to n units; a whole block is exactly two
// registers of output and needs no mask.
template <bool kWhole>
inline void widen_block(__m512i v, int n, RtChar *out) {
  const __m512i low = low_half_units(v);
  const __m512i high = high_half_units(v);
  if constexpr (kWhole) {
    _mm512_storeu_si512(out, low);
    _mm512_storeu_si512(out + 32, high);
  } else {
    const uint64_t m = bits_below(n);
    _mm512_mask_storeu_epi16(out, static_cast<__mmask32>(m), low);
    _mm512_mask_storeu_epi16(out + 32, static_cast<__mmask32>(m >> 32), high);
  }
}

// How many bytes of a sequence cut by a whole block's end lie in the block
// (0 when none is cut), read from its last three bytes as a plain integer:
// a short chain, since the next block's address waits on it. Exact for a
// well-formed block; a block with a fault finds its end from its masks.
inline int cut_bytes(const uint8_t *block) {
  uint32_t last;
  memcpy(&last, block + 60, 4);
  return (last >> 24 >= 0xC0) + 2 * (((last >> 16) & 0xFF) >= 0xE0) + 3 * (((last >> 8) & 0xFF) >= 0xF0);
}

// The bytes after leads that are out of the lead's range: 80..BF, but A0..BF
// after E0, 80..9F after ED, 90..BF after F0, 80..8F after F4, and none after
// C0, C1 and F5..FF, which never lead. Looked up by the previous byte's low
// six bits (the lead less C0) as the range's start and length.
// `previous` holds the byte before each byte of v, `after_leads` the bytes
// that follow a lead.
inline uint64_t second_byte_faults(__m512i previous, __m512i v, uint64_t after_leads) {
  alignas(64) static constexpr uint8_t kStart[64] = {
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,   // C0..CF
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,   // D0..DF
      0xA0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,   // E0..EF
      0x90, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};  // F0..FF
  alignas(64) static constexpr uint8_t kLength[64] = {
      0,    0,    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,  // C0..CF
      0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,  // D0..DF
      0x20, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x20, 0x40, 0x40,  // E0..EF
      0x30, 0x40, 0x40, 0x40, 0x10, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};    // F0..FF
  const __m512i start = _mm512_permutexvar_epi8(previous, _mm512_load_si512(kStart));
  const __m512i length = _mm512_permutexvar_epi8(previous, _mm512_load_si512(kLength));
  return _mm512_mask_cmpge_epu8_mask(after_leads, _mm512_sub_epi8(v, start), length);
}

// Index bytes for the byte before each byte: of the same register (byte 0
// gets byte 63, which no mask lets through), or across a pair of registers
// as vpermi2b numbers them (byte 0 of the second gets byte 63 of the first).
alignas(64) constexpr uint8_t kBefore[2][64] = {
    {63, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
     21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
     43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62},
    {63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,
     85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106,
     107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126}};

enum class Took { kAll, kSome, kNone };

// Counts (out == nullptr) or converts one block of n bytes at s: all of it
// but a sequence cut by its end when it is well-formed (i and units advance
// over what it took), else the whole sequences before its first fault. Stops
// before a block whose output exceeds the room. kWhole: 64 bytes, all of the
// text; otherwise the block is the text's last n bytes.
template <bool kConvert, bool kWhole>
inline Took utf8_block(const uint8_t *s, int n, int64_t &i, RtChar *out, int64_t room, int64_t &units) {
  const __m512i v = kWhole ? _mm512_loadu_si512(s) : _mm512_maskz_loadu_epi8(bits_below(n), s);
  Block b;
  b.high = _mm512_movepi8_mask(v);
  // Counting takes ASCII blocks through the general formulas below, which
  // give n for them: one branch less to mispredict where ASCII and other
  // text alternate.
  if constexpr (kConvert) {
    if (b.high == 0) {
      if (room - units < n) return Took::kNone;
      widen_block<kWhole>(v, n, out + units);
      units += n;
      i += n;
      return Took::kAll;
    }
  }
  b.cont = _mm512_cmplt_epi8_mask(v, bytes64(0xC0));  // signed: 80..BF
  const uint64_t leads = b.high & ~b.cont;            // C0..FF
  const uint64_t three = _mm512_cmpge_epu8_mask(v, bytes64(0xE0));
  b.four = three == 0 ? 0 : _mm512_cmpge_epu8_mask(v, bytes64(0xF0));
  // Continuation bytes exactly where the leads need them (a sequence cut by
  // the text's end needs a byte that reads as 0), and the byte after each
  // lead in the range the lead allows.
  const uint64_t need = leads << 1 | three << 2 | b.four << 3;
  uint64_t faults = need ^ b.cont;
  // Below E0 only the leads C0 and C1 are out of range.
  if (three == 0)
    faults |= _mm512_mask_cmplt_epu8_mask(leads, v, bytes64(0xC2));
  else
    faults |= second_byte_faults(_mm512_permutexvar_epi8(_mm512_load_si512(kBefore[0]), v), v, leads << 1);
  int end = kWhole ? 64 - cut_bytes(s) : n;
  if (faults != 0) {
    // The whole sequences before the lead of the first fault's sequence.
    const uint64_t whole = ~b.cont & bits_below(__builtin_ctzll(faults));
    if (whole == 0) return Took::kNone;
    end = highest_bit(whole);
  }
  const uint64_t region = bits_below(end);
  // Each character ends before the next lead (or at the region's end).
  uint64_t ends = (~b.cont >> 1 | uint64_t{1} << 63) & region;
  const uint64_t fours = b.four & region;
  const int count = count_bits(ends) + count_bits(fours);
  if constexpr (kConvert) {
    if (room - units < count) return Took::kNone;
    if ((three & region) == 0) {
      decode_one_two_block<kWhole>(s, v, n, ~b.cont & region, leads & region, count, out + units);
    } else if (fours == 0) {
      decode_block<3>(v, b, ends, count, out + units);
    } else {
      ends |= fours << 2;
      decode_block<4>(v, b, ends, count, out + units);
    }
  }
  units += count;
  i += end;
  return faults == 0 ? Took::kAll : Took::kSome;
}

// The masks of two blocks v0 and v1 in a row, not both ASCII (high0 and
// high1 their bytes from 80), and the faults of their sequences: continuation
// bytes not exactly where the leads need them, and second bytes out of their
// lead's range. A sequence cut by the end of v1 is not a fault; `owed_past`
// says one is.
struct PairCheck {
  uint64_t cont0, cont1, four0, four1, leads0, leads1, faults, owed_past;
};
__attribute__((always_inline)) inline PairCheck check_pair(__m512i v0, __m512i v1, uint64_t high0, uint64_t high1) {
  PairCheck c;
  c.cont0 = _mm512_cmplt_epi8_mask(v0, bytes64(0xC0));
  c.cont1 = _mm512_cmplt_epi8_mask(v1, bytes64(0xC0));
  const uint64_t three0 = _mm512_cmpge_epu8_mask(v0, bytes64(0xE0)), three1 = _mm512_cmpge_epu8_mask(v1, bytes64(0xE0));
  // Leads of four bytes are leads of three bytes or more: none in most text.
  c.four0 = 0;
  c.four1 = 0;
  if ((three0 | three1) != 0) {
    c.four0 = _mm512_cmpge_epu8_mask(v0, bytes64(0xF0));
    c.four1 = _mm512_cmpge_epu8_mask(v1, bytes64(0xF0));
  }
  c.leads0 = high0 & ~c.cont0;
  c.leads1 = high1 & ~c.cont1;
  const uint64_t after0 = c.leads0 << 1, after1 = c.leads1 << 1 | c.leads0 >> 63;
  const uint64_t need0 = after0 | three0 << 2 | c.four0 << 3;
  const uint64_t need1 = after1 | three1 << 2 | c.four1 << 3 | three0 >> 62 | c.four0 >> 61;
  c.faults = (need0 ^ c.cont0) | (need1 ^ c.cont1);
  if ((three0 | three1) == 0) {
    c.faults |= _mm512_mask_cmplt_epu8_mask(c.leads0, v0, bytes64(0xC2)) |
                _mm512_mask_cmplt_epu8_mask(c.leads1, v1, bytes64(0xC2));
  } else {
    c.faults |= second_byte_faults(_mm512_permutexvar_epi8(_mm512_load_si512(kBefore[0]), v0), v0, after0) |
                second_byte_faults(_mm512_permutex2var_epi8(v0, _mm512_load_si512(kBefore[1]), v1), v1, after1);
  }
  c.owed_past = c.leads1 >> 63 | three1 >> 62 | c.four1 >> 61;
  return c;
}

// Counts a pair of whole blocks when all of their 128 bytes but a sequence
// cut by the end are well-formed, and returns false (taking nothing)
// otherwise: the counting pass's next address then waits on one short chain
// per 128 bytes. The second block's masks take the sequence cut by the first
// block's end into account.
inline bool count_pair(const uint8_t *s, int64_t &i, int64_t &units) {
  const __m512i v0 = _mm512_loadu_si512(s), v1 = _mm512_loadu_si512(s + 64);
  const uint64_t high0 = _mm512_movepi8_mask(v0), high1 = _mm512_movepi8_mask(v1);
  if ((high0 | high1) == 0) {
    units += 128;
    i += 128;
    return true;
  }
  const PairCheck c = check_pair(v0, v1, high0, high1);
  if (c.faults != 0) return false;
  const int end = 64 - cut_bytes(s + 64);
  const uint64_t region = bits_below(end);
  units += 64 - count_bits(c.cont0) + count_bits(c.four0) + count_bits(~c.cont1 & region) + count_bits(c.four1 & region);
  i += 64 + end;
  return true;
}

// Counts (out == nullptr) or converts the well-formed blocks from i, in
// whole blocks (pairs of them when counting) while 64 bytes are left, then
// the rest as masked ones.
template <bool kConvert>
__attribute__((always_inline)) inline void utf8_blocks(const uint8_t *s, int64_t length, int64_t &at, RtChar *out,
                                                       int64_t room, int64_t &produced) {
  int64_t i = at, units = produced;
  // A run of ASCII blocks first, in a loop of its own that sets up nothing
  // else: short texts are mostly that, and it costs longer ones one block.
  while (length - i >= 64) {
    const __m512i v = _mm512_loadu_si512(s + i);
    if (_mm512_movepi8_mask(v) != 0) break;
    if constexpr (kConvert) {
      if (room - units < 64) break;
      widen_block<true>(v, 64, out + units);
    }
    units += 64;
    i += 64;
  }
  Took took = Took::kAll;
  while (took == Took::kAll && length - i >= 64) {
    if (!kConvert && length - i >= 128 && count_pair(s + i, i, units)) continue;
    took = utf8_block<kConvert, true>(s + i, 64, i, out, room, units);
  }
  while (took == Took::kAll && i < length)
    took = utf8_block<kConvert, false>(s + i, static_cast<int>(length - i), i, out, room, units);
  at = i;
  produced = units;
}

// The faults of four-byte characters in v that their structure does not
// show, t holding the 16 bytes before v and its first 48 (as in
// stopping_count_blocks): bytes F5..FF, which never lead a character within
// U+10FFFF, F0 followed by 80..8F (an overlong form, one unit for the
// stopping decoder) and F4 by 90..BF (above U+10FFFF).
inline uint64_t four_byte_faults(__m512i v, __m512i t) {
  const __m512i previous = _mm512_alignr_epi8(v, t, 15);
  return _mm512_cmpge_epu8_mask(v, bytes64(0xF5)) |
         _mm512_mask_cmplt_epu8_mask(_mm512_cmpeq_epi8_mask(previous, bytes64(0xF0)), v, bytes64(0x90)) |
         _mm512_mask_cmpge_epu8_mask(_mm512_cmpeq_epi8_mask(previous, bytes64(0xF4)), v, bytes64(0x90));
}

// Counts for the stopping decoder from `at`. That decoder reads overlong
// forms of two and three bytes, encoded surrogates and the leads C0 and C1
// as one unit each, like the well-formed characters of their length, so a
// block needs only continuation bytes exactly where leads need them; of
// four-byte characters it needs the lead within F0..F4 and the second byte
// within the lead's range too (F0 80..8F reads as one unit, not a pair, and
// nothing above U+10FFFF is a character). Two blocks a step in fixed
// places, so that no address waits on the text, while all is sound; then a
// block at a time, the continuation bytes that the previous block's last
// leads need carried into the next as a mask, up to the sequence of the
// first fault (a sequence cut by the text's end included) or a block with a
// lead F0..FF: returns true there, for the validating count to take that
// text.
__attribute__((always_inline)) inline bool stopping_count_blocks(const uint8_t *s, int64_t length, int64_t &at,
                                                                 int64_t &produced) {
  int64_t p = at, units = produced;
  uint64_t carry = 0;  // continuation bytes needed at the block's start
  bool wide = false;
  // A run of ASCII first, two blocks a step; after it ASCII goes through
  // the general formulas, with no branch to mispredict where it alternates
  // with other text.
  while (length - p >= 128) {
    const __m512i pair = _mm512_or_si512(_mm512_loadu_si512(s + p), _mm512_loadu_si512(s + p + 64));
    if (_mm512_movepi8_mask(pair) != 0) break;
    units += 128;
    p += 128;
  }
  // Two blocks a step while both are sound, tested once; the step that is
  // not goes to the block loop below, which finds where to stop. Each byte
  // is compared with the two before it, moved into place in the vector
  // registers, so that the masks need little scalar work.
  if (length - p >= 128) {
    const __m512i lead2 = bytes64(0xC0), lead3 = bytes64(0xE0), lead4 = bytes64(0xF0);
    __m512i prev = _mm512_setzero_si512();  // the 64 bytes before: none owe
    while (length - p >= 128) {
      const __m512i v0 = _mm512_loadu_si512(s + p), v1 = _mm512_loadu_si512(s + p + 64);
      // The last 16 bytes of the register before, then the first 48.
      const __m512i t0 = _mm512_alignr_epi32(v0, prev, 12), t1 = _mm512_alignr_epi32(v1, v0, 12);
      uint64_t owed0 = _mm512_cmpge_epu8_mask(_mm512_alignr_epi8(v0, t0, 15), lead2) |
                       _mm512_cmpge_epu8_mask(_mm512_alignr_epi8(v0, t0, 14), lead3);
      uint64_t owed1 = _mm512_cmpge_epu8_mask(_mm512_alignr_epi8(v1, t1, 15), lead2) |
                       _mm512_cmpge_epu8_mask(_mm512_alignr_epi8(v1, t1, 14), lead3);
      const uint64_t cont0 = _mm512_cmplt_epi8_mask(v0, lead2), cont1 = _mm512_cmplt_epi8_mask(v1, lead2);
      uint64_t faults = 0;
      int pairs = 0;  // the second unit of each four-byte character
      // Leads of four bytes in the step or in the last bytes before it.
      if (_mm512_cmpge_epu8_mask(_mm512_max_epu8(_mm512_max_epu8(v0, v1), t0), lead4) != 0) {
        owed0 |= _mm512_cmpge_epu8_mask(_mm512_alignr_epi8(v0, t0, 13), lead4);
        owed1 |= _mm512_cmpge_epu8_mask(_mm512_alignr_epi8(v1, t1, 13), lead4);
        faults = four_byte_faults(v0, t0) | four_byte_faults(v1, t1);
        pairs = count_bits(_mm512_cmpge_epu8_mask(v0, lead4)) + count_bits(_mm512_cmpge_epu8_mask(v1, lead4));
      }
      if ((faults | (owed0 ^ cont0) | (owed1 ^ cont1)) != 0) break;
      units += count_bits(~cont0) + count_bits(~cont1) + pairs;
      prev = v1;
      p += 128;
    }
    const uint64_t cut_four = _mm512_cmpge_epu8_mask(prev, lead4) >> 61;
    if (cut_four != 0) {
      // A four-byte character cut by the last step's end: step back to its
      // lead, for the validating count, which takes such text from there.
      p -= 3 - __builtin_ctzll(cut_four);
      units -= 2;
    } else {
      carry = _mm512_cmpge_epu8_mask(prev, lead2) >> 63 | _mm512_cmpge_epu8_mask(prev, lead3) >> 62;
    }
  }
  for (;;) {
    const int64_t left = length - p;
    const bool whole = left >= 64;
    const uint64_t in = whole ? ~uint64_t{0} : bits_below(static_cast<int>(left));
    const __m512i v = whole ? _mm512_loadu_si512(s + p) : _mm512_maskz_loadu_epi8(in, s + p);
    const uint64_t cont = _mm512_cmplt_epi8_mask(v, bytes64(0xC0));  // signed: 80..BF
    const uint64_t leads = _mm512_movepi8_mask(v) & ~cont;
    const uint64_t three = _mm512_cmpge_epu8_mask(v, bytes64(0xE0));
    // The bytes past the text's end read as zeros, which no lead accepts.
    uint64_t faults = (leads << 1 | three << 2 | carry) ^ cont;
    if (three != 0 && _mm512_cmpge_epu8_mask(v, bytes64(0xF0)) != 0) {
      wide = true;
      faults = 1;  // stop before the block
    }
    if (faults == 0 && whole) {
      units += count_bits(~cont);
      carry = leads >> 63 | three >> 62;
      p += 64;
      continue;
    }
    if (faults == 0) {
      units += count_bits(~cont & in);
      p = length;
      break;
    }
    // The whole sequences before the lead of the first fault's sequence.
    const uint64_t starts = ~cont & in & bits_below(__builtin_ctzll(faults));
    if (starts != 0) {
      units += count_bits(~cont & bits_below(highest_bit(starts)));
      p += highest_bit(starts);
    } else if (carry != 0) {
      // The fault is in the sequence cut by the previous block's end: step
      // back to its lead, which that block counted.
      do --p;
      while (is_continuation(s[p]));
      units -= 1;
    }
    break;
  }
  at = p;
  produced = units;
  return wide;
}

struct Avx512Utf8 {
  // The steps take a stretch after a fault, then the blocks go on.
  static constexpr int kStretch = 16;
  // Inlined into the drivers, so that i and the count stay in registers.
  __attribute__((always_inline)) static void utf8_to_utf16_bulk(const uint8_t *s, int64_t length, int64_t &i, RtChar *d,
                                                                int64_t room, int64_t &units) {
    if (d == nullptr)
      utf8_blocks<false>(s, length, i, d, room, units);
    else
      utf8_blocks<true>(s, length, i, d, room, units);
  }

  __attribute__((always_inline)) static void utf8_to_utf16_stopping_count_bulk(const uint8_t *s, int64_t length,
                                                                               int64_t &i, int64_t &units) {
    // Texts of up to two blocks keep the validating count, which takes them
    // with fewer branches.
    if (length - i <= 128 || stopping_count_blocks(s, length, i, units))
      utf8_blocks<false>(s, length, i, nullptr, 0, units);
  }
};

// Texts below this many bytes: a block's fixed work (its masks, the
// second-byte lookups, the compress) costs more than a few characters. The
// choice is made once a call, so that the block loop is as it is alone.
constexpr int32_t kShortBytes = 16;

// The kernel for texts below 16 bytes that short_text leaves:
// one character at a time.
struct Avx512Utf8Short {
  static constexpr int kStretch = 16;
  static void utf8_to_utf16_bulk(const uint8_t *s, int64_t length, int64_t &i, RtChar *d, int64_t room,
                                 int64_t &units) {
    utf8_scalar_run(s, length, i, d, room, units);
  }
};

// Index bytes for the byte after each byte, across a pair of registers as
// vpermi2b numbers them (byte 63 of the first gets byte 0 of the second).
alignas(64) constexpr uint8_t kAfter[64] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
    45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};

// A text of 65 to 128 bytes, not all ASCII, and when converted with no
// character above U+07FF: loaded in two registers with masks (zeros past its
// n bytes) and checked whole as two blocks in a row, with the text's end in
// place of a cut sequence (a sequence the end cuts needs bytes that read as
// zeros, or lie past the second register). Returns the units of a
// well-formed text when counting, or converting into enough room; -1 for
// anything else, which the block code then takes from the start. (Shorter
// texts are one masked block there, which costs no more.)
__attribute__((always_inline)) inline int64_t two_blocks(const uint8_t *s, int n, RtChar *d, int64_t room) {
  const __m512i v0 = _mm512_loadu_si512(s);
  const __m512i v1 = _mm512_maskz_loadu_epi8(bits_below(n - 64), s + 64);
  const PairCheck c = check_pair(v0, v1, _mm512_movepi8_mask(v0), _mm512_movepi8_mask(v1));
  if ((c.faults | c.owed_past) != 0) return -1;
  const int64_t units = n - count_bits(c.cont0) - count_bits(c.cont1) + count_bits(c.four0) + count_bits(c.four1);
  if (d == nullptr) return units;
  if (room < units) return -1;
  const __m512i after = _mm512_load_si512(kAfter);
  const __m512i next0 = _mm512_permutex2var_epi8(v0, after, v1);
  const __m512i next1 = _mm512_permutex2var_epi8(v1, after, _mm512_setzero_si512());
  const int first = 64 - count_bits(c.cont0);
  pack_one_two(low_half_units(v0), high_half_units(v0), low_half_units(next0), high_half_units(next0), ~c.cont0,
               c.leads0, first, d);
  pack_one_two(low_half_units(v1), high_half_units(v1), low_half_units(next1), high_half_units(next1),
               ~c.cont1 & bits_below(n - 64), c.leads1, static_cast<int>(units) - first, d + first);
  return units;
}

// What the entry does with a text of at most two blocks.
enum class ShortText { kAscii, kTwoBlocks, kBlocks };

// Texts of at most two blocks, before any of the block code's setup (the
// function that holds it saves six registers and realigns the stack on
// entry, a quarter of the time of a 128-byte text): ASCII counted, or
// widened when the room holds it, here (kAscii: the units are the bytes);
// which of the others go to two_blocks.
__attribute__((always_inline)) inline ShortText short_text(const uint8_t *s, int64_t length, RtChar *d,
                                                           int64_t room) {
  const int n = static_cast<int>(length);
  const __m512i v0 = _mm512_maskz_loadu_epi8(bits_below(n), s);
  const __m512i v1 = _mm512_maskz_loadu_epi8(n > 64 ? bits_below(n - 64) : 0, s + 64);
  if (_mm512_movepi8_mask(_mm512_or_si512(v0, v1)) != 0) {
    if (n <= 64) return ShortText::kBlocks;
    // Converting takes characters up to U+07FF only.
    if (d != nullptr && _mm512_cmpge_epu8_mask(_mm512_max_epu8(v0, v1), bytes64(0xE0)) != 0) return ShortText::kBlocks;
    return ShortText::kTwoBlocks;
  }
  if (d == nullptr) return ShortText::kAscii;
  if (room < length) return ShortText::kBlocks;
  if (n > 64) {
    widen_block<true>(v0, 64, d);
    widen_block<false>(v1, n - 64, d + 64);
  } else {
    widen_block<false>(v0, n, d);
  }
  return ShortText::kAscii;
}

__attribute__((noinline)) int32_t utf8_to_utf16_stopping_blocks(const uint8_t *source, int32_t length,
                                                                RtChar *destination, int32_t size) {
  if (length < kShortBytes) return utf8_to_utf16_stopping_driver<Avx512Utf8Short>(source, length, destination, size);
  return utf8_to_utf16_stopping_driver<Avx512Utf8>(source, length, destination, size);
}

__attribute__((noinline)) int64_t utf8_to_utf16_replacing_blocks(const uint8_t *source, int64_t length,
                                                                RtChar *destination, int64_t room) {
  if (length < kShortBytes) return utf8_to_utf16_replacing_driver<Avx512Utf8Short>(source, length, destination, room);
  return utf8_to_utf16_replacing_driver<Avx512Utf8>(source, length, destination, room);
}

// two_blocks, and the block code where it declines. Called from the entry
// points as their last step, so that they save nothing.
__attribute__((noinline)) int32_t two_blocks_stopping(const uint8_t *source, int32_t length, RtChar *destination,
                                                      int32_t size) {
  const int64_t units = two_blocks(source, length, destination, size);
  return units >= 0 ? static_cast<int32_t>(units) : utf8_to_utf16_stopping_blocks(source, length, destination, size);
}

__attribute__((noinline)) int64_t two_blocks_replacing(const uint8_t *source, int64_t length, RtChar *destination,
                                                       int64_t room) {
  const int64_t units = two_blocks(source, static_cast<int>(length), destination, room);
  return units >= 0 ? units : utf8_to_utf16_replacing_blocks(source, length, destination, room);
}

}  // namespace

int32_t avx512_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size) {
  if (length <= 128) {
    switch (short_text(source, length, destination, size)) {
      case ShortText::kAscii: return length;
      case ShortText::kTwoBlocks: return two_blocks_stopping(source, length, destination, size);
      case ShortText::kBlocks: break;
    }
  }
  return utf8_to_utf16_stopping_blocks(source, length, destination, size);
}

int64_t avx512_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room) {
  if (length <= 128) {
    switch (short_text(source, length, destination, room)) {
      case ShortText::kAscii: return length;
      case ShortText::kTwoBlocks: return two_blocks_replacing(source, length, destination, room);
      case ShortText::kBlocks: break;
    }
  }
  return utf8_to_utf16_replacing_blocks(source, length, destination, room);
}

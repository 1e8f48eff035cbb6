// The AVX-512 kernel, UTF-16 to UTF-8: a block loop of its own under the
// shared driver (driver.h). A block is 32 units loaded at once; all of them
// are converted except a high surrogate in the last lane, whose low half
// lies in the next block: that block starts at it, so a pair is never cut
// and no state passes from block to block. The last block of a text is
// loaded with a mask (the units past the end read as zeros and are never
// touched) and goes through the same code, and every store is masked to
// exactly the block's output.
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

inline int count_bits(uint64_t x) { return __builtin_popcountll(x); }

// (a & b) | c and a | (b & c), as immediates of the three-input logic
// instruction.
constexpr int kAndOr = 0xEA;
constexpr int kOrAnd = 0xF8;

inline __m512i bytes64(int b) { return _mm512_set1_epi8(static_cast<char>(b)); }

// Byte k of the result is byte 2k + `first` of the registers a, b (b's
// bytes numbered from 64): the low (0) or high (1) bytes of 64 units.
inline __m512i unit_bytes(__m512i a, __m512i b, int first) {
  alignas(64) static constexpr uint8_t kIndex[2][64] = {
      {
          0,  2,  4,  6,  8,  10, 12,  14,  16,  18,  20,  22,  24,  26,  28,  30,  32,  34,  36,  38,  40, 42,
          44, 46, 48, 50, 52, 54, 56,  58,  60,  62,  64,  66,  68,  70,  72,  74,  76,  78,  80,  82,  84, 86,
          88, 90, 92, 94, 96, 98, 100, 102, 104, 106, 108, 110, 112, 114, 116, 118, 120, 122, 124, 126,
      },
      {
          1,  3,  5,  7,  9,  11, 13,  15,  17,  19,  21,  23,  25,  27,  29,  31,  33,  35,  37,  39,  41, 43,
          45, 47, 49, 51, 53, 55, 57,  59,  61,  63,  65,  67,  69,  71,  73,  75,  77,  79,  81,  83,  85, 87,
          89, 91, 93, 95, 97, 99, 101, 103, 105, 107, 109, 111, 113, 115, 117, 119, 121, 123, 125, 127,
      }};
  return _mm512_permutex2var_epi8(a, _mm512_load_si512(kIndex[first]), b);
}

// What the surrogates of a counting step (`surrogate`, the low halves among
// them `low`) change in its `bytes`, counted as three for each unit from
// 0x800: each half of a pair counts two, so a step need not keep pairs
// whole; `carry` says the step before ended in a high surrogate and is set
// for the next. False for an unpaired surrogate in the stopping family; the
// replacing family counts it as U+FFFD, three bytes.
template <bool kReplacing>
__attribute__((always_inline)) inline bool count_surrogates(uint64_t surrogate, uint64_t low, uint64_t &carry,
                                                            int64_t &bytes) {
  const uint64_t high = surrogate ^ low;
  // The units that must be low halves: those after a high one.
  const uint64_t after_high = high << 1 | carry;
  if constexpr (kReplacing) {
    // U+FFFD is three bytes, one more than the half of a pair counts.
    bytes += count_bits(low & ~after_high) + count_bits(high & ~(low >> 1) & ~(1ull << 63)) +
             static_cast<int64_t>(carry & ~low & 1);
  } else {
    if (after_high != low) return false;
  }
  bytes -= count_bits(surrogate);
  carry = high >> 63;
  return true;
}

// The counting pass, 64 units a step: adds the bytes of the step at s to
// `written`. Each half of a pair counts two bytes, so a step need not keep
// pairs whole; only the check that every surrogate is paired looks across
// steps, through `carry` (the step before ended in a high surrogate).
// `valid`: the units inside the text. Returns false, counting nothing, for
// a step with an unpaired surrogate unless it counts them as U+FFFD.
template <bool kReplacing, bool kTail>
inline bool count_step(const RtChar *s, uint64_t valid, int64_t &written, uint64_t &carry) {
  __m512i a, b;
  if constexpr (kTail) {
    a = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid), s);
    b = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid >> 32), s + 32);
  } else {
    a = _mm512_loadu_si512(s);
    b = _mm512_loadu_si512(s + 32);
  }
  // The units' high and low bytes, in order, one register each.
  const __m512i high_bytes = unit_bytes(a, b, 1);
  const __m512i low_bytes = unit_bytes(a, b, 0);
  // Nonzero from 0x80: the high byte, or the top bit of the low one.
  const __m512i wide = _mm512_ternarylogic_epi32(high_bytes, low_bytes, bytes64(0x80), kOrAnd);
  const uint64_t ge80 = _mm512_test_epi8_mask(wide, wide);
  const uint64_t ge800 = _mm512_cmpge_epu8_mask(high_bytes, bytes64(0x08));
  const uint64_t surrogate = _mm512_cmpeq_epi8_mask(_mm512_and_si512(high_bytes, bytes64(0xF8)), bytes64(0xD8));
  int64_t bytes = (kTail ? count_bits(valid) : 64) + count_bits(ge80) + count_bits(ge800);
  if (surrogate != 0 || carry != 0) {
    const uint64_t low = _mm512_mask_test_epi8_mask(surrogate, high_bytes, bytes64(0x04));
    if (!count_surrogates<kReplacing>(surrogate, low, carry, bytes)) return false;
  }
  written += bytes;
  return true;
}

// The counting pass: from i, adds the bytes of the text. The stopping
// family stops before the first step with an unpaired surrogate, at the
// high half of a pair the step before cut.
template <bool kReplacing>
__attribute__((noinline)) void count_blocks(const RtChar *s, int64_t length, int64_t &i_ref, int64_t &written_ref) {
  int64_t i = i_ref, written = written_ref;
  uint64_t carry = 0;
  bool whole = true;
  for (; i + 64 <= length; i += 64)
    if (!count_step<kReplacing, false>(s + i, ~0ull, written, carry)) {
      whole = false;
      break;
    }
  if (whole && i < length &&
      count_step<kReplacing, true>(s + i, _bzhi_u64(~0ull, static_cast<uint32_t>(length - i)), written, carry)) {
    i = length;
  }
  if (kReplacing) {
    // A high surrogate ends the text.
    written += static_cast<int64_t>(carry);
  } else {
    // Back to the high half of a pair cut by the last step counted.
    i -= static_cast<int64_t>(carry);
    written -= static_cast<int64_t>(2 * carry);
  }
  i_ref = i;
  written_ref = written;
}

// ---------------------------------------------------------------------------
// The converting pass.

// The constants of the converting pass, and of the counting of short texts.
struct EncodeConstants {
  __m512i ff80, f800, x800, x80, d800, x400;
  __m512i even;          // the low bytes of two registers of units
  __m512i fields16;      // multishift: lead bits, then the low bits, of each 16-bit lane
  __m512i x3f3f, x80c0;  // the payload bits and fixed bits of two-byte sequences
  __m512i fields32;      // multishift: bits 18, 12, 6 and 0 of each 32-bit lane
  __m512i x3f3f3f3f;
  __m512i tag_lo, tag_hi, length_lo, length_hi;
  __m512i byte_rank;    // 3, 2, 1, 0 in the bytes of each lane
  __m512i pair_offset;  // (high << 10) + low + pair_offset is the value of a pair
  __m512i replacement;  // U+FFFD in each lane
};

// Their values in memory, each loaded (and broadcast) by one instruction.
struct alignas(64) EncodeTable {
  uint8_t even[64];
  // Indexed by the exponent of a character's value as a float (its highest
  // bit, plus 127), of which the permutes take the low five bits: 31 for 1,
  // 0 to 5 for 0 and 2 to 127, 6 to 9 for two bytes, 10 to 14 for three and
  // 15 to 19 for four. The fixed bits of each length, where a lane holds its
  // sequence (1110xxxx 10xxxxxx 10xxxxxx is 0x8080E000), and for ASCII the
  // bit below 0x80 where the value has it (index 5); then the length of the
  // sequence, in each byte of the lane.
  uint32_t tag[32];
  uint32_t length[32];
  uint64_t fields16, fields32;
  uint32_t x3f3f3f3f, byte_rank, pair_offset, replacement;
  uint16_t ff80, f800, x800, x80, d800, x400, x3f3f, x80c0;
};
constexpr EncodeTable kEncodeTable = {
    {0,  2,  4,  6,  8,  10, 12,  14,  16,  18,  20,  22,  24,  26,  28,  30,  32,  34,  36,  38, 40, 42,
     44, 46, 48, 50, 52, 54, 56,  58,  60,  62,  64,  66,  68,  70,  72,  74,  76,  78,  80,  82, 84, 86,
     88, 90, 92, 94, 96, 98, 100, 102, 104, 106, 108, 110, 112, 114, 116, 118, 120, 122, 124, 126},
    {0,          0,          0,          0,          0,          0x40000000, 0x80C00000, 0x80C00000,
     0x80C00000, 0x80C00000, 0x8080E000, 0x8080E000, 0x8080E000, 0x8080E000, 0x8080E000, 0x808080F0,
     0x808080F0, 0x808080F0, 0x808080F0, 0x808080F0, 0,          0,          0,          0,
     0,          0,          0,          0,          0,          0,          0,          0},
    {0x01010101, 0x01010101, 0x01010101, 0x01010101, 0x01010101, 0x01010101, 0x02020202, 0x02020202,
     0x02020202, 0x02020202, 0x03030303, 0x03030303, 0x03030303, 0x03030303, 0x03030303, 0x04040404,
     0x04040404, 0x04040404, 0x04040404, 0x04040404, 0,          0,          0,          0,
     0,          0,          0,          0,          0,          0,          0,          0x01010101},
    // Per 16-bit lane: byte 0 from bits 6 and up, byte 1 from bits 0 and up.
    0x3036202610160006,
    // Per 32-bit lane: bytes 0 to 3 from bits 18, 12, 6 and 0.
    0x20262C3200060C12,
    0x3F3F3F3F,
    0x00010203,
    static_cast<uint32_t>(0x10000 - (0xD800 << 10) - 0xDC00),
    0xFFFD,
    0xFF80,
    0xF800,
    0x0800,
    0x0080,
    0xD800,
    0x0400,
    0x3F3F,
    0x80C0,
};

inline EncodeConstants encode_constants() {
  // Through a pointer the compiler cannot see into, so that it loads each
  // value rather than building it in a general register first.
  const EncodeTable *t = &kEncodeTable;
  asm("" : "+r"(t));
  EncodeConstants c;
  c.ff80 = _mm512_set1_epi16(static_cast<short>(t->ff80));
  c.f800 = _mm512_set1_epi16(static_cast<short>(t->f800));
  c.x800 = _mm512_set1_epi16(static_cast<short>(t->x800));
  c.x80 = _mm512_set1_epi16(static_cast<short>(t->x80));
  c.d800 = _mm512_set1_epi16(static_cast<short>(t->d800));
  c.x400 = _mm512_set1_epi16(static_cast<short>(t->x400));
  c.even = _mm512_load_si512(t->even);
  c.fields16 = _mm512_set1_epi64(static_cast<long long>(t->fields16));
  c.x3f3f = _mm512_set1_epi16(static_cast<short>(t->x3f3f));
  c.x80c0 = _mm512_set1_epi16(static_cast<short>(t->x80c0));
  c.fields32 = _mm512_set1_epi64(static_cast<long long>(t->fields32));
  c.x3f3f3f3f = _mm512_set1_epi32(static_cast<int>(t->x3f3f3f3f));
  c.tag_lo = _mm512_load_si512(t->tag);
  c.tag_hi = _mm512_load_si512(t->tag + 16);
  c.length_lo = _mm512_load_si512(t->length);
  c.length_hi = _mm512_load_si512(t->length + 16);
  c.byte_rank = _mm512_set1_epi32(static_cast<int>(t->byte_rank));
  c.pair_offset = _mm512_set1_epi32(static_cast<int>(t->pair_offset));
  c.replacement = _mm512_set1_epi32(static_cast<int>(t->replacement));
  return c;
}

// Writes the first `n` bytes of v at d, and nothing past them.
inline void store_first(char *d, __m512i v, int n) {
  _mm512_mask_storeu_epi8(d, _bzhi_u64(~0ull, static_cast<uint32_t>(n)), v);
}

// Units below U+0800, one or two bytes each, encoded in their 16-bit lanes
// (lead byte first) and packed by one compress. `valid_bytes`: the bytes
// of the units inside the text. Returns the packed bytes; `n` their number.
inline __m512i one_or_two(const EncodeConstants &c, __m512i u, uint64_t valid_bytes, int &n) {
  const __mmask32 ge80 = _mm512_cmpge_epu16_mask(u, c.x80);
  const __m512i fields = _mm512_multishift_epi64_epi8(c.fields16, u);
  // 110xxxxx 10xxxxxx
  const __m512i two = _mm512_ternarylogic_epi32(fields, c.x3f3f, c.x80c0, kAndOr);
  const __m512i v = _mm512_mask_mov_epi16(u, ge80, two);
  // Every lane's first byte, and the second where it has the top bit.
  const __mmask64 keep = (_mm512_movepi8_mask(v) | 0x5555555555555555u) & valid_bytes;
  n = count_bits(keep);
  return _mm512_maskz_compress_epi8(keep, v);
}

// Sixteen characters, one a 32-bit lane of `values`, encoded in their lanes
// and packed by one compress: the lanes of `out` only. A lane holds its
// sequence at its top, the last byte in the top byte, so that a sequence of
// n bytes is the lane's top n bytes; the fixed bits and the length come from
// tables indexed by the exponent of the value as a float.
inline __m512i sixteen(const EncodeConstants &c, __m512i values, __mmask16 out, int &n) {
  const __m512i exponent = _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(values)), 23);
  const __m512i tag = _mm512_permutex2var_epi32(c.tag_lo, exponent, c.tag_hi);
  const __m512i length = _mm512_maskz_permutex2var_epi32(out, c.length_lo, exponent, c.length_hi);
  const __m512i fields = _mm512_multishift_epi64_epi8(c.fields32, values);
  const __m512i v = _mm512_ternarylogic_epi32(fields, c.x3f3f3f3f, tag, kAndOr);
  const __mmask64 keep = _mm512_cmplt_epu8_mask(c.byte_rank, length);
  n = count_bits(keep);
  return _mm512_maskz_compress_epi8(keep, v);
}

// Loads 16 units at p widened to 32-bit lanes; with kMasked only those in
// `valid` (the others read as zero and are not touched).
template <bool kMasked>
inline __m512i widen16(const RtChar *p, uint32_t valid) {
  if constexpr (kMasked) return _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(static_cast<__mmask16>(valid), p));
  return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// One block of up to 32 units at s, of which `valid` lie inside the text
// (all of them unless kMasked), `u` its units; `more`: the text goes on
// after it. Converts the block into d, where `room` bytes are left, and
// returns the units it took, 31 when it leaves a high surrogate in its
// last lane to the next block, or 0 when it stops: the output would not
// fit the room, or the stopping family meets an unpaired surrogate.
template <bool kReplacing, bool kMasked>
inline int encode_block(const EncodeConstants &c, const RtChar *s, __m512i u, uint32_t valid, bool more, char *d,
                        int64_t room, int64_t &written) {
  const int size = kMasked ? count_bits(valid) : 32;
  const __mmask32 ge800 = _mm512_cmpge_epu16_mask(u, c.x800);
  if (ge800 == 0) {
    int n;
    const __m512i v = one_or_two(c, u, kMasked ? _bzhi_u64(~0ull, 2u * size) : ~0ull, n);
    if (!kReplacing && n > room) return 0;
    store_first(d, v, n);
    written += n;
    return size;
  }
  const __mmask32 surrogate = _mm512_cmpeq_epi16_mask(_mm512_and_si512(u, c.f800), c.d800);
  // A masked block of sixteen units or fewer has one half only.
  const bool one_half = kMasked && (valid >> 16) == 0;
  __m512i lo = widen16<kMasked>(s, valid);
  __m512i hi = one_half ? _mm512_setzero_si512() : widen16<kMasked>(s + 16, valid >> 16);
  uint32_t out = valid, taken = valid;
  if (surrogate != 0) {
    const uint32_t low = _mm512_mask_test_epi16_mask(surrogate, u, c.x400);
    const uint32_t high = surrogate & ~low;
    // A high surrogate in the last lane whose low half is in the next block.
    const uint32_t held = more ? high & 0x80000000u : 0;
    const uint32_t paired_high = high & low >> 1;
    const uint32_t unpaired = surrogate & ~(paired_high | paired_high << 1) & ~held;
    if (!kReplacing && unpaired != 0) return 0;
    taken = valid & ~held;
    out = taken & ~(paired_high << 1);
    // The high half's lane gets the pair's value, from the unit after it;
    // units past the block are read only when the text goes on.
    const __m512i next_lo = widen16<kMasked>(s + 1, valid >> 1);
    lo = _mm512_mask_add_epi32(lo, static_cast<__mmask16>(paired_high),
                               _mm512_add_epi32(_mm512_slli_epi32(lo, 10), next_lo), c.pair_offset);
    if (kReplacing) lo = _mm512_mask_mov_epi32(lo, static_cast<__mmask16>(unpaired), c.replacement);
    if (!one_half) {
      const __m512i next_hi = widen16<true>(s + 17, more ? 0xFFFF : valid >> 17);
      hi = _mm512_mask_add_epi32(hi, static_cast<__mmask16>(paired_high >> 16),
                                 _mm512_add_epi32(_mm512_slli_epi32(hi, 10), next_hi), c.pair_offset);
      if (kReplacing) hi = _mm512_mask_mov_epi32(hi, static_cast<__mmask16>(unpaired >> 16), c.replacement);
    }
  }
  int n_lo, n_hi = 0;
  const __m512i v_lo = sixteen(c, lo, static_cast<__mmask16>(out), n_lo);
  const __m512i v_hi = one_half ? _mm512_setzero_si512() : sixteen(c, hi, static_cast<__mmask16>(out >> 16), n_hi);
  if (!kReplacing && n_lo + n_hi > room) return 0;
  store_first(d, v_lo, n_lo);
  if (!one_half) store_first(d + n_lo, v_hi, n_hi);
  written += n_lo + n_hi;
  return count_bits(taken);
}

// The converting pass: from i, writes whole blocks while each fits the room
// (the replacing family's room always holds the whole output). Stops before
// a block that does not fit, or, unless it replaces them, has an unpaired
// surrogate. Runs of 64 units of ASCII, or of units below U+0800, go in one
// step; other text a block of 32 units at a time.
template <bool kReplacing>
__attribute__((noinline)) void encode_blocks(const RtChar *s, int64_t length, int64_t &i_ref, char *d, int64_t room,
                                             int64_t &written_ref) {
  int64_t i = i_ref, written = written_ref;
  const EncodeConstants c = encode_constants();
  while (length - i >= 64) {
    const __m512i a = _mm512_loadu_si512(s + i);
    const __m512i b = _mm512_loadu_si512(s + i + 32);
    const __m512i both = _mm512_or_si512(a, b);
    if (_mm512_test_epi16_mask(both, c.ff80) == 0) {
      if (!kReplacing && 64 > room - written) goto done;
      _mm512_storeu_si512(d + written, _mm512_permutex2var_epi8(a, c.even, b));
      i += 64;
      written += 64;
      continue;
    }
    if (_mm512_test_epi16_mask(both, c.f800) == 0) {
      int n_a, n_b;
      const __m512i v_a = one_or_two(c, a, ~0ull, n_a);
      const __m512i v_b = one_or_two(c, b, ~0ull, n_b);
      if (!kReplacing && n_a + n_b > room - written) goto done;
      store_first(d + written, v_a, n_a);
      store_first(d + written + n_a, v_b, n_b);
      i += 64;
      written += n_a + n_b;
      continue;
    }
    int taken = encode_block<kReplacing, false>(c, s + i, a, ~0u, true, d + written, room - written, written);
    if (taken == 0) goto done;
    i += taken;
    if (taken == 32) {
      taken = encode_block<kReplacing, false>(c, s + i, b, ~0u, length - i > 32, d + written, room - written, written);
      if (taken == 0) goto done;
      i += taken;
    }
  }
  // The last units, fewer than 64, loaded with masks: in one step when
  // they are all below U+0800, else a block at a time.
  if (length - i > 32) {
    const int64_t left = length - i;
    const __m512i a = _mm512_loadu_si512(s + i);
    const __m512i b = _mm512_maskz_loadu_epi16(_bzhi_u32(~0u, static_cast<uint32_t>(left - 32)), s + i + 32);
    if (_mm512_test_epi16_mask(_mm512_or_si512(a, b), c.f800) == 0) {
      int n_a, n_b;
      const __m512i v_a = one_or_two(c, a, ~0ull, n_a);
      const __m512i v_b = one_or_two(c, b, _bzhi_u64(~0ull, static_cast<uint32_t>(2 * (left - 32))), n_b);
      if (!kReplacing && n_a + n_b > room - written) goto done;
      store_first(d + written, v_a, n_a);
      store_first(d + written + n_a, v_b, n_b);
      i = length;
      written += n_a + n_b;
    }
  }
  while (i < length) {
    const int64_t left = length - i;
    const uint32_t valid = left >= 32 ? ~0u : _bzhi_u32(~0u, static_cast<uint32_t>(left));
    const __m512i u = _mm512_maskz_loadu_epi16(valid, s + i);
    const int taken =
        encode_block<kReplacing, true>(c, s + i, u, valid, left > 32, d + written, room - written, written);
    if (taken == 0) break;
    i += taken;
  }
done:
  i_ref = i;
  written_ref = written;
}

// ---------------------------------------------------------------------------
// Texts of up to 64 units, the most common calls, are counted without a
// loop and converted by the masked blocks alone, one block of 32 units or
// fewer by the code for one block; longer ones go to the loops above.

// Up to 32 units: one register.
template <bool kReplacing>
__attribute__((always_inline)) inline void count_block(const RtChar *s, int64_t length, int64_t &i, int64_t &written) {
  const int64_t left = length - i;
  const uint32_t valid = _bzhi_u32(~0u, static_cast<uint32_t>(left));
  const EncodeConstants c = encode_constants();
  const __m512i u = _mm512_maskz_loadu_epi16(valid, s + i);
  const uint32_t ge80 = _mm512_cmpge_epu16_mask(u, c.x80);
  const uint32_t ge800 = _mm512_cmpge_epu16_mask(u, c.x800);
  const __mmask32 surrogate = _mm512_cmpeq_epi16_mask(_mm512_and_si512(u, c.f800), c.d800);
  const uint32_t low = _mm512_mask_test_epi16_mask(surrogate, u, c.x400);
  const uint32_t high = surrogate ^ low;
  // A high surrogate last in the text wants a low one past its end.
  const uint64_t after_high = uint64_t{high} << 1;
  int64_t bytes = left + count_bits(ge80) + count_bits(ge800) - count_bits(surrogate);
  if constexpr (kReplacing) {
    bytes += count_bits(low & ~after_high) + count_bits(high & ~(low >> 1));
  } else {
    if (after_high != low) return;
  }
  written += bytes;
  i = length;
}

// The bytes of the (up to) 64 units at s in `valid`, by comparisons of
// 16-bit lanes, which need no tables: the steps of a short text. As
// count_step.
template <bool kReplacing>
__attribute__((always_inline)) inline bool count_units(const EncodeConstants &c, const RtChar *s, uint64_t valid,
                                                       int64_t &written, uint64_t &carry) {
  const __m512i a = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid), s);
  const __m512i b = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid >> 32), s + 32);
  const uint64_t ge80 = _mm512_kunpackd(_mm512_cmpge_epu16_mask(b, c.x80), _mm512_cmpge_epu16_mask(a, c.x80));
  const uint64_t ge800 = _mm512_kunpackd(_mm512_cmpge_epu16_mask(b, c.x800), _mm512_cmpge_epu16_mask(a, c.x800));
  const __mmask32 surrogate_a = _mm512_cmpeq_epi16_mask(_mm512_and_si512(a, c.f800), c.d800);
  const __mmask32 surrogate_b = _mm512_cmpeq_epi16_mask(_mm512_and_si512(b, c.f800), c.d800);
  const uint64_t surrogate = _mm512_kunpackd(surrogate_b, surrogate_a);
  int64_t bytes = count_bits(valid) + count_bits(ge80) + count_bits(ge800);
  if (surrogate != 0 || carry != 0) {
    const uint64_t low = _mm512_kunpackd(_mm512_mask_test_epi16_mask(surrogate_b, b, c.x400),
                                         _mm512_mask_test_epi16_mask(surrogate_a, a, c.x400));
    if (!count_surrogates<kReplacing>(surrogate, low, carry, bytes)) return false;
  }
  written += bytes;
  return true;
}

template <bool kReplacing>
__attribute__((always_inline)) inline void count_text(const RtChar *s, int64_t length, int64_t &i, int64_t &written) {
  const int64_t left = length - i;
  if (left <= 32) {
    count_block<kReplacing>(s, length, i, written);
    return;
  }
  if (left > 128) {
    count_blocks<kReplacing>(s, length, i, written);
    return;
  }
  // One or two steps of 64 units.
  const EncodeConstants c = encode_constants();
  uint64_t carry = 0;
  int64_t at = i, bytes = written;
  bool whole = count_units<kReplacing>(c, s + at, left >= 64 ? ~0ull : _bzhi_u64(~0ull, static_cast<uint32_t>(left)),
                                       bytes, carry);
  if (whole && left > 64) {
    at += 64;
    whole = count_units<kReplacing>(c, s + at, _bzhi_u64(~0ull, static_cast<uint32_t>(left - 64)), bytes, carry);
  }
  if (whole) at = length;
  if (kReplacing) {
    // A high surrogate ends the text.
    bytes += static_cast<int64_t>(carry);
  } else {
    // Back to the high half of a pair cut by the last step counted.
    at -= static_cast<int64_t>(carry);
    bytes -= static_cast<int64_t>(2 * carry);
  }
  i = at;
  written = bytes;
}

template <bool kReplacing>
__attribute__((always_inline)) inline void encode_text(const RtChar *s, int64_t length, int64_t &i, char *d,
                                                       int64_t room, int64_t &written) {
  const int64_t left = length - i;
  if (left <= 32) {
    const uint32_t valid = _bzhi_u32(~0u, static_cast<uint32_t>(left));
    const EncodeConstants c = encode_constants();
    i += encode_block<kReplacing, true>(c, s + i, _mm512_maskz_loadu_epi16(valid, s + i), valid, false, d + written,
                                        room - written, written);
    return;
  }
  if (left > 64) {
    encode_blocks<kReplacing>(s, length, i, d, room, written);
    return;
  }
  const EncodeConstants c = encode_constants();
  while (i < length) {
    const int64_t left = length - i;
    const uint32_t valid = left >= 32 ? ~0u : _bzhi_u32(~0u, static_cast<uint32_t>(left));
    const int taken = encode_block<kReplacing, true>(c, s + i, _mm512_maskz_loadu_epi16(valid, s + i), valid, left > 32,
                                                     d + written, room - written, written);
    if (taken == 0) return;
    i += taken;
  }
}

struct Avx512Utf16 {
  // After a stop the steps take the block that stopped.
  static constexpr int kStretch = 32;
  static constexpr bool kReplacesInBulk = true;

  __attribute__((always_inline)) static void utf16_to_utf8_bulk(const RtChar *s, int64_t length, int64_t &i, char *d,
                                                                int64_t room, int64_t &written) {
    if (d == nullptr)
      count_text<false>(s, length, i, written);
    else
      encode_text<false>(s, length, i, d, room, written);
  }

  __attribute__((always_inline)) static void utf16_to_utf8_replacing_bulk(const RtChar *s, int64_t length, int64_t &i,
                                                                          char *d, int64_t room, int64_t &written) {
    if (d == nullptr)
      count_text<true>(s, length, i, written);
    else
      encode_text<true>(s, length, i, d, room, written);
  }
};

// The counting pass alone, in a function of its own, which does not pay
// the converting pass's setup (its entry saves registers and realigns the
// stack).
struct Avx512Utf16Count {
  static constexpr int kStretch = Avx512Utf16::kStretch;
  static constexpr bool kReplacesInBulk = true;
  __attribute__((always_inline)) static void utf16_to_utf8_bulk(const RtChar *s, int64_t length, int64_t &i, char *,
                                                                int64_t, int64_t &written) {
    count_text<false>(s, length, i, written);
  }
  __attribute__((always_inline)) static void utf16_to_utf8_replacing_bulk(const RtChar *s, int64_t length, int64_t &i,
                                                                          char *, int64_t, int64_t &written) {
    count_text<true>(s, length, i, written);
  }
};

}  // namespace

int32_t avx512_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size) {
  if (destination == nullptr) return utf16_to_utf8_stopping_driver<Avx512Utf16Count>(source, length, nullptr, 0);
  return utf16_to_utf8_stopping_driver<Avx512Utf16>(source, length, destination, size);
}

int64_t avx512_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room) {
  if (destination == nullptr) return utf16_to_utf8_replacing_driver<Avx512Utf16Count>(source, length, nullptr, 0);
  return utf16_to_utf8_replacing_driver<Avx512Utf16>(source, length, destination, room);
}

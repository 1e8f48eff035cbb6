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

inline __m512i units32(int u) { return _mm512_set1_epi16(static_cast<short>(u)); }
inline __m512i lanes16(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
inline int count_bits(uint64_t x) { return __builtin_popcountll(x); }

// (a & b) | c and a | (b & c), as immediates of the three-input logic
// instruction.
constexpr int kAndOr = 0xEA;
constexpr int kOrAnd = 0xF8;

// One block of up to 32 units, bit k of each mask standing for unit k.
struct Block {
  __m512i units;
  uint32_t valid;      // units inside the text
  uint32_t ge80;       // two bytes or more
  uint32_t ge800;      // three bytes or more (surrogates too)
  uint32_t surrogate;  // either half of a pair
  int size;            // units in the block
};

inline Block load_block(const RtChar *s, int64_t left) {
  Block b;
  b.size = left >= 32 ? 32 : static_cast<int>(left);
  b.valid = left >= 32 ? ~0u : _bzhi_u32(~0u, static_cast<uint32_t>(left));
  b.units = _mm512_maskz_loadu_epi16(b.valid, s);
  b.ge80 = _mm512_cmpge_epu16_mask(b.units, units32(0x80));
  b.ge800 = _mm512_cmpge_epu16_mask(b.units, units32(0x800));
  b.surrogate = _mm512_cmpeq_epi16_mask(_mm512_and_si512(b.units, units32(0xF800)), units32(0xD800));
  return b;
}

// The surrogates of a block that has some.
struct Pairs {
  uint32_t high;      // high halves followed by their low half
  uint32_t paired;    // both halves of those pairs
  uint32_t unpaired;  // surrogates of no pair: a fault, or U+FFFD
  uint32_t taken;     // the units the block consumes
};

// `more`: the text goes on after the block, so a high surrogate in its last
// lane is left to the next block, which sees its low half.
inline Pairs pair_up(const Block &b, bool more) {
  uint32_t low = _mm512_mask_test_epi16_mask(b.surrogate, b.units, units32(0x400));
  uint32_t high = b.surrogate & ~low;
  uint32_t held = more ? high & 0x80000000u : 0;
  Pairs p;
  p.high = high & low >> 1;
  p.paired = p.high | p.high << 1;
  p.unpaired = b.surrogate & ~p.paired & ~held;
  p.taken = b.valid & ~held;
  return p;
}

// UTF-8 bytes of the units in `taken`: one each, one more from 0x80, one
// more from 0x800 but for the halves of pairs, which give two each. An
// unpaired surrogate counts three, the length of U+FFFD.
inline int64_t utf8_bytes(const Block &b, uint32_t taken, uint32_t paired) {
  return count_bits(taken) + count_bits(b.ge80 & taken) + count_bits(b.ge800 & taken & ~paired);
}

// The low byte of each unit of two registers: 64 units of ASCII narrowed.
inline __m512i even_bytes() {
  alignas(64) static constexpr uint8_t kEven[64] = {
      0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42,
      44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64, 66, 68, 70, 72, 74, 76, 78, 80, 82, 84, 86,
      88, 90, 92, 94, 96, 98, 100, 102, 104, 106, 108, 110, 112, 114, 116, 118, 120, 122, 124, 126};
  return _mm512_load_si512(kEven);
}

// The first n units (n <= 32) narrowed to bytes: a block of ASCII.
inline void put_ascii(char *d, const Block &b) {
  _mm256_mask_storeu_epi8(d, b.valid, _mm512_cvtepi16_epi8(b.units));
}

// A block below U+0800: each 16-bit lane gets its one or two bytes, first
// byte low, and one compress packs them. Returns the bytes written.
inline int put_one_or_two(char *d, const Block &b) {
  // Per lane: byte 0 from bits 6 and up, byte 1 from bits 0 and up.
  const __m512i fields = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x3036202610160006), b.units);
  // 110xxxxx 10xxxxxx
  const __m512i two = _mm512_ternarylogic_epi32(fields, units32(0x3F3F), units32(0x80C0), kAndOr);
  const __m512i v = _mm512_mask_mov_epi16(b.units, b.ge80, two);
  // Every lane's first byte, and the second where it has the top bit.
  uint64_t keep = (_mm512_movepi8_mask(v) | 0x5555555555555555u) & _bzhi_u64(~0ull, 2u * b.size);
  _mm512_mask_storeu_epi8(d, _bzhi_u64(~0ull, static_cast<uint32_t>(count_bits(keep))),
                          _mm512_maskz_compress_epi8(keep, v));
  return count_bits(keep);
}

// Sixteen characters, one a 32-bit lane (`values`), encoded in their lanes
// and packed by one compress: the lanes of `out` only. A lane holds its
// sequence at its high end, the last byte in the top byte, so the bytes of
// a sequence of n bytes are the lane's top n. `ascii`, `two` and `four`
// give each lane's length; the others are three bytes long.
inline int put_sixteen(char *d, __m512i values, uint32_t out, uint32_t ascii, uint32_t two, uint32_t four) {
  const __mmask16 o = static_cast<__mmask16>(out);
  // Bytes 0 to 3 of each lane from bits 18, 12, 6 and 0 of its value.
  const __m512i fields = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x20262C3200060C12), values);
  // The fixed bits of each length: 1110xxxx 10xxxxxx 10xxxxxx, and so on.
  __m512i tag = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~ascii), lanes16(0x8080E000u));
  tag = _mm512_mask_mov_epi32(tag, static_cast<__mmask16>(two), lanes16(0x80C00000u));
  tag = _mm512_mask_mov_epi32(tag, static_cast<__mmask16>(four), lanes16(0x808080F0u));
  // Six bits a byte for the sequences, all of the top byte for ASCII.
  const __m512i bits =
      _mm512_mask_mov_epi32(lanes16(0x3F3F3F3Fu), static_cast<__mmask16>(ascii), lanes16(0xFF000000u));
  const __m512i v = _mm512_maskz_ternarylogic_epi32(o, fields, bits, tag, kAndOr);
  // Every byte of a longer sequence has its top bit set, and the bytes below
  // a sequence are zero; the top byte of each lane is kept for ASCII.
  uint64_t keep = _mm512_movepi8_mask(v) | _pdep_u64(out, 0x8888888888888888u);
  int n = count_bits(keep);
  _mm512_mask_storeu_epi8(d, _bzhi_u64(~0ull, static_cast<uint32_t>(n)), _mm512_maskz_compress_epi8(keep, v));
  return n;
}

// Any block: its two halves in 32-bit lanes. A high surrogate's lane gets
// the value of its pair, the low half's lane nothing; `unpaired` lanes get
// U+FFFD. Returns the bytes written.
template <bool kPairs>
inline int put_block(char *d, const Block &b, uint32_t taken, uint32_t high, uint32_t unpaired) {
  __m512i lo = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(b.units));
  __m512i hi = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(b.units, 1));
  if constexpr (kPairs) {
    // (high << 10) + low - (0xD800 << 10) - 0xDC00 + 0x10000
    const __m512i offset = lanes16(static_cast<uint32_t>(0x10000 - (0xD800 << 10) - 0xDC00));
    const __m512i next_lo = _mm512_alignr_epi32(hi, lo, 1);
    const __m512i next_hi = _mm512_alignr_epi32(_mm512_setzero_si512(), hi, 1);
    lo = _mm512_mask_add_epi32(lo, static_cast<__mmask16>(high),
                               _mm512_add_epi32(_mm512_slli_epi32(lo, 10), next_lo), offset);
    hi = _mm512_mask_add_epi32(hi, static_cast<__mmask16>(high >> 16),
                               _mm512_add_epi32(_mm512_slli_epi32(hi, 10), next_hi), offset);
    lo = _mm512_mask_mov_epi32(lo, static_cast<__mmask16>(unpaired), lanes16(0xFFFD));
    hi = _mm512_mask_mov_epi32(hi, static_cast<__mmask16>(unpaired >> 16), lanes16(0xFFFD));
  }
  const uint32_t out = taken & ~(high << 1);
  const uint32_t ascii = ~b.ge80;
  const uint32_t two = b.ge80 & ~b.ge800;
  int n = put_sixteen(d, lo, out & 0xFFFF, ascii & 0xFFFF, two & 0xFFFF, high & 0xFFFF);
  return n + put_sixteen(d + n, hi, out >> 16, ascii >> 16, two >> 16, high >> 16);
}

inline __m512i bytes64(int b) { return _mm512_set1_epi8(static_cast<char>(b)); }

// Byte k of the result is byte 2k + `first` of the registers a, b (b's
// bytes numbered from 64): the low (0) or high (1) bytes of 64 units.
inline __m512i unit_bytes(__m512i a, __m512i b, int first) {
  alignas(64) static constexpr uint8_t kIndex[2][64] = {
     {
      0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
      32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62,
      64, 66, 68, 70, 72, 74, 76, 78, 80, 82, 84, 86, 88, 90, 92, 94,
      96, 98, 100, 102, 104, 106, 108, 110, 112, 114, 116, 118, 120, 122, 124, 126,
     },
     {
      1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31,
      33, 35, 37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 57, 59, 61, 63,
      65, 67, 69, 71, 73, 75, 77, 79, 81, 83, 85, 87, 89, 91, 93, 95,
      97, 99, 101, 103, 105, 107, 109, 111, 113, 115, 117, 119, 121, 123, 125, 127,
     }};
  return _mm512_permutex2var_epi8(a, _mm512_load_si512(kIndex[first]), b);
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
  }
  written += bytes;
  return true;
}

// The counting pass: from i, adds the bytes of the text. The stopping
// family stops before the first step with an unpaired surrogate, at the
// high half of a pair the step before cut.
template <bool kReplacing>
void count_blocks(const RtChar *s, int64_t length, int64_t &i_ref, int64_t &written_ref) {
  int64_t i = i_ref, written = written_ref;
  uint64_t carry = 0;
  bool whole = true;
  for (; i + 64 <= length; i += 64)
    if (!count_step<kReplacing, false>(s + i, ~0ull, written, carry)) {
      whole = false;
      break;
    }
  if (whole && i < length && count_step<kReplacing, true>(s + i, _bzhi_u64(~0ull, static_cast<uint32_t>(length - i)), written, carry)) {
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

// The converting pass: from i, write whole blocks while each fits the room
// (the replacing family's room always holds the whole output). Stops before
// a block that does not fit, or, unless it replaces them, has an unpaired
// surrogate.
template <bool kReplacing>
void encode_blocks(const RtChar *s, int64_t length, int64_t &i_ref, char *d, int64_t room,
                   int64_t &written_ref) {
  int64_t i = i_ref, written = written_ref;
  while (i < length) {
    const int64_t left = length - i;
    char *out = d + written;
    if (left >= 64) {
      const __m512i a = _mm512_loadu_si512(s + i);
      const __m512i b = _mm512_loadu_si512(s + i + 32);
      if (_mm512_test_epi16_mask(_mm512_or_si512(a, b), units32(0xFF80)) == 0) {
        if (!kReplacing && 64 > room - written) break;
        _mm512_storeu_si512(out, _mm512_permutex2var_epi8(a, even_bytes(), b));
        i += 64;
        written += 64;
        continue;
      }
    }
    const Block b = load_block(s + i, left);
    if (b.surrogate == 0) {
      if (b.ge80 == 0) {
        if (!kReplacing && b.size > room - written) break;
        put_ascii(out, b);
        written += b.size;
      } else if (b.ge800 == 0) {
        if (!kReplacing && b.size + count_bits(b.ge80) > room - written) break;
        written += put_one_or_two(out, b);
      } else {
        if (!kReplacing && utf8_bytes(b, b.valid, 0) > room - written) break;
        written += put_block<false>(out, b, b.valid, 0, 0);
      }
      i += b.size;
      continue;
    }
    const Pairs p = pair_up(b, left > 32);
    if (!kReplacing && (p.unpaired != 0 || utf8_bytes(b, p.taken, p.paired) > room - written)) break;
    written += put_block<true>(out, b, p.taken, p.high, p.unpaired);
    i += count_bits(p.taken);
  }
  i_ref = i;
  written_ref = written;
}

struct Avx512Utf16 {
  // After a stop the steps take the block that stopped.
  static constexpr int kStretch = 32;
  static constexpr bool kReplacesInBulk = true;

  static void utf16_to_utf8_bulk(const RtChar *s, int64_t length, int64_t &i, char *d, int64_t room,
                                 int64_t &written) {
    if (d == nullptr) count_blocks<false>(s, length, i, written);
    else encode_blocks<false>(s, length, i, d, room, written);
  }

  static void utf16_to_utf8_replacing_bulk(const RtChar *s, int64_t length, int64_t &i, char *d, int64_t room,
                                           int64_t &written) {
    if (d == nullptr) count_blocks<true>(s, length, i, written);
    else encode_blocks<true>(s, length, i, d, room, written);
  }
};

}  // namespace

int32_t avx512_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size) {
  return utf16_to_utf8_stopping_driver<Avx512Utf16>(source, length, destination, size);
}

int64_t avx512_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room) {
  return utf16_to_utf8_replacing_driver<Avx512Utf16>(source, length, destination, room);
}

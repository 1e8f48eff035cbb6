// UTF-16 to UTF-8 in blocks of one vector register, written once for every
// register width: a template over a struct V of vector operations, which a
// kernel file instantiates with its own instruction set (the AVX2 kernel's V
// holds 16 units a register). The bulk operations the shared driver calls
// (driver.h) are utf16_blocks_convert and utf16_blocks_count.
//
// A block computes each unit's UTF-8 bytes in its own 16-bit lane (the last
// two bytes of a three-byte unit, or the whole of a shorter one), puts the
// lead of a three-byte unit beside it, and packs the lanes with a shuffle
// chosen by the units' lengths. A surrogate pair is two lanes of two bytes.
//
// Internal linkage, as in steps.h.
#ifndef KRT_TEXT_KERNELS_UTF16_BLOCKS_H
#define KRT_TEXT_KERNELS_UTF16_BLOCKS_H

#include <emmintrin.h>

#include <concepts>

#include "text/steps.h"

namespace {

struct Utf16PackTable {
  uint8_t bytes[256][16];
};

// Four units, each in a 32-bit lane as bytes 0-1 from its 16-bit lane and
// byte 2 the lead of a three-byte unit, packed to the front. The index has
// two bits a unit: 0 for one byte (byte 0), 1 for two (bytes 0, 1), 3 for
// three (bytes 2, 0, 1); 2 does not occur.
constexpr Utf16PackTable make_utf16_group_packing() {
  Utf16PackTable t{};
  for (int m = 0; m < 256; ++m) {
    int out = 0;
    for (int lane = 0; lane < 4; ++lane) {
      int field = m >> 2 * lane & 3;
      uint8_t at = static_cast<uint8_t>(4 * lane);
      if (field == 3) t.bytes[m][out++] = static_cast<uint8_t>(at + 2);
      t.bytes[m][out++] = at;
      if (field != 0) t.bytes[m][out++] = static_cast<uint8_t>(at + 1);
    }
    while (out < 16) t.bytes[m][out++] = 0x80;
  }
  return t;
}

// Eight units in 16-bit lanes, one byte each and two where the index has
// the unit's bit.
constexpr Utf16PackTable make_utf16_one_two_packing() {
  Utf16PackTable t{};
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

alignas(64) constexpr Utf16PackTable kUtf16GroupPacking = make_utf16_group_packing();
alignas(64) constexpr Utf16PackTable kUtf16OneTwoPacking = make_utf16_one_two_packing();

// Where a block's bytes go. A block packs them into pieces of up to 16
// bytes, each in a register, and hands them over in order: first
// start(bytes) with the block's count, then piece(at, v) for the piece at
// byte `at`, whose register holds its bytes first and anything after them.
// Each piece is stored whole, up to 15 bytes past its own (the next piece's
// store covers them); `next` keeps the 16 bytes at the block's end as they
// were before the stores.
struct Utf16InPlace {
  char *out;
  __m128i next = _mm_setzero_si128();
  __attribute__((always_inline)) void start(int bytes) {
    next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + bytes));
  }
  __attribute__((always_inline)) void piece(int at, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), v);
  }
};

// The two pieces of a block of units below 0x800 (bytes_from_pair), kept
// in their registers, each zero past its bytes, and stored exactly from
// there: the first 16 bytes and the last 16, or fewer in moves of 8 or 4.
// Near a destination's end this replaces a copy through memory, whose loads
// would span the pieces' overlapping stores just made, which the CPU cannot
// forward and waits for.
struct Utf16TwoPieces {
  __m128i first = _mm_setzero_si128(), second = _mm_setzero_si128();
  int second_at = 0;
  int pieces = 0;
  __attribute__((always_inline)) void start(int) {}
  __attribute__((always_inline)) void piece(int at, __m128i v) {
    if (pieces++ == 0) {
      first = v;
    } else {
      second = v;
      second_at = at;
    }
  }
  // v's bytes moved up by k places (down for k < 0), zeros shifted in;
  // -16 <= k <= 16.
  static __m128i moved(__m128i v, int k) {
    alignas(64) static constexpr uint8_t kRows[48] = {
        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
        0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    return _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRows + 16 - k)));
  }
  // Stores the first n bytes of the two pieces joined (4 <= n <= 32).
  __attribute__((always_inline)) void store(char *p, int n) const {
    const __m128i head = _mm_or_si128(first, moved(second, second_at));
    if (n >= 16) {
      const __m128i tail = _mm_or_si128(moved(first, 16 - n), moved(second, 16 + second_at - n));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p), head);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p + n - 16), tail);
    } else if (n >= 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i *>(p), head);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(p + n - 8), moved(head, 8 - n));
    } else {
      const int a = _mm_cvtsi128_si32(head), b = _mm_cvtsi128_si32(moved(head, 4 - n));
      memcpy(p, &a, 4);
      memcpy(p + n - 4, &b, 4);
    }
  }
};

// The last two bytes of each unit's three-byte form, 80 | (u >> 6 & 3F) and
// 80 | (u & 3F), in its 16-bit lane. Shifts keep the bits without masks.
template <class V>
__attribute__((always_inline)) inline typename V::Vec utf16_tail_bytes(typename V::Vec u) {
  using Vec = typename V::Vec;
  Vec last = V::template srli16<2>(V::template slli16<10>(u));
  Vec middle = V::template srli16<10>(V::template slli16<4>(u));
  return V::or_(V::or_(last, middle), V::set16(0x8080));
}

// A block with surrogates in it: as the general case of utf16_encode_block,
// a pair's units being two bytes each, and unpaired surrogates as described
// there.
template <class V, bool kReplacing, class Out>
inline int utf16_encode_surrogates(typename V::Vec v, typename V::Vec below80, typename V::Vec below800,
                                   Out &out, int &take) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  Vec is_high = V::cmpeq16(V::and_(v, V::set16(0xFC00)), V::set16(0xD800));
  Vec is_low = V::cmpeq16(V::and_(v, V::set16(0xFC00)), V::set16(0xDC00));
  // The pairs found in the lanes themselves: a high surrogate with a low one
  // in the next lane, and that low one.
  Vec high_lanes = V::and_(is_high, V::next_units(is_low));
  Vec low_lanes = V::previous_units(high_lanes);
  Vec pair_lanes = V::or_(high_lanes, low_lanes);
  // The high surrogates without a low one after them in the block: unpaired,
  // or in the last lane, where one waits for the next block.
  constexpr uint32_t kLast = 1u << (N - 1);
  const Vec unmatched = V::andnot(high_lanes, is_high);
  const uint32_t unmatched_highs = V::unit_bits(unmatched);
  if (!kReplacing && (unmatched_highs & ~kLast) != 0) return -1;
  if (kReplacing) {
    Vec lone = V::or_(unmatched, V::andnot(low_lanes, is_low));
    if (!V::all_zero(lone)) v = V::blendv8(v, V::set16(0xFFFD), lone);
  }
  int deferred = static_cast<int>(unmatched_highs >> (N - 1));
  Vec pair = V::or_(utf16_tail_bytes<V>(v), V::and_(below800, V::set16(0x40)));
  pair = V::blendv8(pair, v, below80);
  // A pair's four bytes: F0 | h >> 8 and 80 | (h >> 2 & 3F) from the high
  // lane, h = (high & 3FF) + 40 (the plane); then 80 | (h & 3) << 4 | (low
  // >> 6 & F) and 80 | (low & 3F) from the low lane.
  Vec h = V::add16(V::and_(v, V::set16(0x3FF)), V::set16(0x40));
  Vec high_pair = V::or_(V::or_(V::template srli16<8>(h), V::and_(V::template slli16<6>(h), V::set16(0x3F00))),
                         V::set16(0x80F0));
  Vec low_pair = V::or_(V::and_(pair, V::set16(0xFFCF)),
                        V::template slli16<4>(V::and_(V::previous_units(v), V::set16(3))));
  pair = V::blendv8(pair, low_pair, pair_lanes);
  pair = V::blendv8(pair, high_pair, high_lanes);
  Vec lead = V::or_(V::template srli16<12>(v), V::set16(0xE0));
  // Two bits a unit: below 0x80 in the first, below 0x800 or half a pair in
  // the second.
  Vec second = V::and_(V::or_(below800, pair_lanes), V::set16(0xFF00));
  uint32_t fields = ~V::byte_bits(V::or_(below80, second)) & V::kFieldBits;
  take = N - deferred;
  return V::bytes_from_groups(V::unpacklo16(pair, lead), V::unpackhi16(pair, lead), fields, out,
                              deferred ? 3 : 0);
}

// A kernel whose V encodes two registers of units below 0x800 at once:
//   template <class Out>
//   static int bytes_from_two_pairs(Vec a, Vec b, uint32_t ascii, Out &out);
// a and b hold each unit's one or two bytes in its 16-bit lane; `ascii` is
// byte_bits(packs16(below 0x80 of a, of b)). Returns the bytes, which go to
// out as for utf16_encode_block.
template <class V>
concept EncodesTwoBlocksBelow800 = requires(typename V::Vec a, uint32_t m, Utf16InPlace &out) {
  { V::bytes_from_two_pairs(a, a, m, out) } -> std::same_as<int>;
};

// Each unit of v below 0x800 in its one or two bytes: C0 | u >> 6 and
// 80 | (u & 3F), or the unit itself below 0x80.
template <class V>
__attribute__((always_inline)) inline typename V::Vec utf16_one_or_two_bytes(typename V::Vec v,
                                                                               typename V::Vec below80) {
  using Vec = typename V::Vec;
  Vec two = V::or_(V::or_(V::template srli16<2>(V::template slli16<10>(v)), V::template srli16<6>(v)),
                   V::set16(0x80C0));
  return V::blendv8(two, v, below80);
}

// Sixteen units of three bytes each (CJK) into out: one shuffle for every
// four units.
template <class V, class Out>
__attribute__((always_inline)) inline int utf16_encode_threes(typename V::Vec v, Out &out) {
  using Vec = typename V::Vec;
  const Vec pair = utf16_tail_bytes<V>(v), lead = V::or_(V::template srli16<12>(v), V::set16(0xE0));
  return V::bytes_from_threes(V::unpacklo16(pair, lead), V::unpackhi16(pair, lead), out);
}

// Encodes one block v into out; returns its bytes and sets take to the
// units they stand for: all of them, or all but a high surrogate in the last
// lane, whose low one the next block sees.
// Returns -1 without writing in the stopping family when a high surrogate
// has no low one after it (the steps stop or fail there); the replacing
// family writes U+FFFD for each unpaired surrogate. A low surrogate without
// a high one before it is encoded as itself in the stopping family, as the
// steps do.
template <class V, bool kReplacing, class Out>
__attribute__((always_inline)) inline int utf16_encode_block(typename V::Vec v, Out &out, int &take) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  const Vec zero = V::set16(0);
  Vec below80 = V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero);
  Vec below800 = V::cmpeq16(V::and_(v, V::set16(0xF800)), zero);
  // One bit a unit for each 128-bit lane: first below 0x80, then below 0x800.
  uint32_t small = V::byte_bits(V::packs16(below80, below800));
  take = N;
  if ((small & V::kBelow800Bits) == V::kBelow800Bits) {
    return V::bytes_from_pair(utf16_one_or_two_bytes<V>(v, below80), small, out);
  }
  Vec surrogate = V::cmpeq16(V::and_(v, V::set16(0xF800)), V::set16(0xD800));
  if (__builtin_expect(!V::all_zero(surrogate), 0))
    return utf16_encode_surrogates<V, kReplacing>(v, below80, below800, out, take);
  if ((small & V::kBelow800Bits) == 0) return utf16_encode_threes<V>(v, out);
  Vec lead = V::or_(V::template srli16<12>(v), V::set16(0xE0));
  Vec pair = V::blendv8(V::or_(utf16_tail_bytes<V>(v), V::and_(below800, V::set16(0x40))), v, below80);
  // Two bits a unit: below 0x80 in the first, below 0x800 in the second.
  uint32_t fields = ~V::byte_bits(V::or_(below80, V::and_(below800, V::set16(0xFF00)))) & V::kFieldBits;
  return V::bytes_from_groups(V::unpacklo16(pair, lead), V::unpackhi16(pair, lead), fields, out, 0);
}

// Converts blocks of three bytes a unit (CJK) from i while the room keeps
// at least `last` bytes before its end, in place as utf16_encode_block
// does: a loop of its own, so that long runs of such text carry none of the
// other cases' checks and bookkeeping. Stops before a block with a unit
// below 0x800 or a surrogate.
template <class V>
__attribute__((always_inline)) inline void utf16_three_byte_run(const RtChar *s, TextIndex length, TextIndex &i,
                                                                char *d, TextIndex last, TextIndex &written,
                                                                __m128i &kept) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  const RtChar *p = s + i;
  const RtChar *const p_end = s + length - N;  // the last block that fits
  char *q = d + written;
  char *const q_end = d + last;
  while (p <= p_end && q <= q_end) {
    const Vec v = V::load(p);
    const Vec top = V::and_(v, V::set16(0xF800));
    if (!V::all_zero(V::or_(V::cmpeq16(top, V::set16(0)), V::cmpeq16(top, V::set16(0xD800))))) break;
    Utf16InPlace out{q};
    q += utf16_encode_threes<V>(v, out);
    kept = out.next;
    p += N;
  }
  i = p - s;
  written = q - d;
}

// Converts pairs of blocks below 0x800 (Latin, Greek, Cyrillic...) from i
// while the room keeps at least `last` bytes before its end, in place as
// utf16_encode_block does: a loop of its own, whose pointers and checks are
// all it carries (the 32-bit build keeps them in registers). Stops before a
// pair with a unit from 0x800 on and after a pair of ASCII, which `ascii`
// then tells, so that a run of ASCII takes over.
template <class V>
  requires EncodesTwoBlocksBelow800<V>
__attribute__((always_inline)) inline void utf16_below800_run(const RtChar *s, TextIndex length, TextIndex &i,
                                                              char *d, TextIndex last, TextIndex &written,
                                                              __m128i &kept, bool &ascii) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  const RtChar *p = s + i;
  const RtChar *const p_end = s + length - 2 * N;  // the last pair that fits
  char *q = d + written;
  char *const q_end = d + last;
  ascii = false;
  while (p <= p_end && q <= q_end) {
    const Vec a = V::load(p), b = V::load(p + N);
    if (!V::all_zero(V::and_(V::or_(a, b), V::set16(0xF800)))) break;
    const Vec zero = V::set16(0);
    const Vec a80 = V::cmpeq16(V::and_(a, V::set16(0xFF80)), zero);
    const Vec b80 = V::cmpeq16(V::and_(b, V::set16(0xFF80)), zero);
    Utf16InPlace out{q};
    const int bytes = V::bytes_from_two_pairs(utf16_one_or_two_bytes<V>(a, a80), utf16_one_or_two_bytes<V>(b, b80),
                                              V::byte_bits(V::packs16(a80, b80)), out);
    kept = out.next;
    q += bytes;
    p += 2 * N;
    if (bytes == 2 * N) {
      ascii = true;
      break;
    }
  }
  i = p - s;
  written = q - d;
}

// At most the bytes utf16_encode_block writes for v: three a unit, less one
// below 0x800 and one more below 0x80. A surrogate counts three, which
// bounds half a pair (two), an unpaired one (three) and a deferred one (none).
template <class V>
__attribute__((always_inline)) inline int utf16_block_bytes_at_most(typename V::Vec v) {
  using Vec = typename V::Vec;
  const Vec zero = V::set16(0);
  Vec below80 = V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero);
  Vec below800 = V::cmpeq16(V::and_(v, V::set16(0xF800)), zero);
  return 3 * V::kUnits - __builtin_popcount(V::byte_bits(V::packs16(below80, below800)));
}

// A mask of the last `n` lanes of a register (0 < n <= N).
template <class V>
__attribute__((always_inline)) inline typename V::Vec utf16_last_lanes(int n) {
  alignas(64) static constexpr RtChar kLanes[32] = {0,      0,      0,      0,      0,      0,      0,      0,
                                                    0,      0,      0,      0,      0,      0,      0,      0,
                                                    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                                    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  static_assert(V::kUnits <= 16);
  return V::load(kLanes + 16 - V::kUnits + n);
}
// A mask of the first `n` lanes of a register (0 < n <= N).
template <class V>
__attribute__((always_inline)) inline typename V::Vec utf16_first_lanes(int n) {
  return V::andnot(utf16_last_lanes<V>(V::kUnits - n), V::set16(-1));
}

// The UTF-8 bytes of the `lanes` lanes of v that `keep` selects, w being
// the units one further on: three a unit, less one below 0x800, one more
// below 0x80 and two for a high surrogate with a low one after it. `bad`
// gets those lanes' high surrogates without a low one. No branch on the
// kind of text, whose blocks come mixed in short texts.
template <class V>
__attribute__((always_inline)) inline int utf16_kept_block_bytes(typename V::Vec v, typename V::Vec w,
                                                                 typename V::Vec keep, int lanes,
                                                                 typename V::Vec &bad) {
  using Vec = typename V::Vec;
  const Vec zero = V::set16(0);
  const Vec below80 = V::and_(V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero), keep);
  const Vec below800 = V::and_(V::cmpeq16(V::and_(v, V::set16(0xF800)), zero), keep);
  const Vec high = V::and_(V::cmpeq16(V::and_(v, V::set16(0xFC00)), V::set16(0xD800)), keep);
  const Vec low_next = V::cmpeq16(V::and_(w, V::set16(0xFC00)), V::set16(0xDC00));
  const Vec paired = V::and_(high, low_next);
  bad = V::andnot(low_next, high);
  return 3 * lanes - __builtin_popcount(V::byte_bits(V::packs16(below80, below800))) -
         __builtin_popcount(V::byte_bits(V::packs16(paired, paired)));
}

// A text's last units, when fewer than this, are left to the per-character
// steps by the conversion: a zero-padded block's masked load, encode and
// copy-out cost more than a few units one at a time (32-byte emoji texts a
// quarter faster).
constexpr int kUtf16FewestPadded = 4;

// Texts longer than this many blocks are counted four blocks a step with
// vector sums; shorter ones block by block with bit counts, which cost less
// than the final sum of the vectors.
constexpr int kUtf16LongText = 8;

// Counts text without surrogates from i, four blocks a step, while a step
// ends at least one unit before `end`: adds the bytes of a step of ASCII to
// `written`, and for the units of other steps, which it returns, each one's
// bytes beyond 3 (0 or less) to `total`, in 32-bit lanes. Stops before a
// step with a surrogate, which then needs its pairs looked at. A loop of its
// own, carrying only its pointers and sums (the 32-bit build keeps them in
// registers).
template <class V>
__attribute__((always_inline)) inline TextIndex utf16_plain_count_run(const RtChar *s, TextIndex end, TextIndex &i,
                                                                      TextIndex &written, typename V::Vec &total) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  const Vec zero = V::set16(0);
  const RtChar *p = s + i;
  const RtChar *const p_last = s + end - 4 * N - 1;  // the last step's start
  Vec sum = total;
  TextIndex ascii = 0;
  while (p <= p_last) {
    const Vec a = V::load(p), b = V::load(p + N), c = V::load(p + 2 * N), d = V::load(p + 3 * N);
    if (V::all_ascii(V::or_(V::or_(a, b), V::or_(c, d)))) {
      ascii += 4 * N;
      p += 4 * N;
      continue;
    }
    const Vec ta = V::and_(a, V::set16(0xF800)), tb = V::and_(b, V::set16(0xF800));
    const Vec tc = V::and_(c, V::set16(0xF800)), td = V::and_(d, V::set16(0xF800));
    const Vec surrogate = V::set16(0xD800);
    if (!V::all_zero(V::or_(V::or_(V::cmpeq16(ta, surrogate), V::cmpeq16(tb, surrogate)),
                            V::or_(V::cmpeq16(tc, surrogate), V::cmpeq16(td, surrogate)))))
      break;
    // -1 below 0x80, -1 more below 0x800.
    auto less = [&](Vec v, Vec top) {
      return V::add16(V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero), V::cmpeq16(top, zero));
    };
    const Vec acc = V::add16(V::add16(less(a, ta), less(b, tb)), V::add16(less(c, tc), less(d, td)));
    sum = V::add32(sum, V::sum_pairs16(acc));
    p += 4 * N;
  }
  total = sum;
  const TextIndex counted = p - s - i;
  i = p - s;
  written += ascii;
  return counted - ascii;
}

// Counts the last units of a text, at most N from i to the end: the text's
// last N units with the lanes before i masked off, or in a text shorter
// than N all of it padded with zeros. In the stopping family it leaves i
// and written as they are when a high surrogate has no low one after it.
template <class V, bool kReplacing>
__attribute__((always_inline)) inline void utf16_last_block_count(const RtChar *s, TextIndex length, TextIndex &i,
                                                                  TextIndex &written) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  const int left = static_cast<int>(length - i);
  const bool whole = length >= N;
  const Vec v = whole ? V::load(s + length - N) : V::load_partial(s + i, left);
  const Vec keep = whole ? utf16_last_lanes<V>(left) : utf16_first_lanes<V>(left);
  Vec bad;
  const int bytes = utf16_kept_block_bytes<V>(v, V::next_units(v), keep, left, bad);
  if (kReplacing || V::all_zero(bad)) {
    written += bytes;
    i = length;
  }
}

// Counts the UTF-8 bytes of the text from i (null destination): whole
// blocks, then the last units as the text's last N units with the lanes
// counted already masked off (a text shorter than N: padded with zeros). A
// unit counts 1, 2 from 0x80 and 3 from 0x800, less 2 for a high surrogate
// with a low one after it: a pair is 4, and an unpaired surrogate 3, as
// U+FFFD or as itself. The stopping family stops before a block with a high
// surrogate that has no low one after it.
template <class V, bool kReplacing>
inline void utf16_blocks_count(const RtChar *s, TextIndex length, TextIndex &i, TextIndex &written) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  const Vec zero = V::set16(0);
  auto is_high = [&](Vec v) { return V::cmpeq16(V::and_(v, V::set16(0xFC00)), V::set16(0xD800)); };
  // Adds each unit's bytes beyond 3 (0 or less) to acc; returns its high
  // surrogates without a low one in w, the units one further on.
  auto block = [&](Vec v, Vec w, Vec &acc) {
    Vec below80 = V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero);
    Vec below800 = V::cmpeq16(V::and_(v, V::set16(0xF800)), zero);
    Vec high = is_high(v);
    Vec low_next = V::cmpeq16(V::and_(w, V::set16(0xFC00)), V::set16(0xDC00));
    Vec paired = V::and_(high, low_next);
    acc = V::add16(acc, V::add16(V::add16(below80, below800), V::add16(paired, paired)));
    return V::andnot(low_next, high);
  };
  // As block for text without surrogates, which needs no look-ahead; adds
  // to `surrogates` a lane for each surrogate, and a step that has any is
  // counted again by block.
  auto plain_block = [&](Vec v, Vec &acc, Vec &surrogates) {
    Vec top = V::and_(v, V::set16(0xF800));
    Vec below80 = V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero);
    acc = V::add16(acc, V::add16(below80, V::cmpeq16(top, zero)));
    surrogates = V::or_(surrogates, V::cmpeq16(top, V::set16(0xD800)));
  };
  Vec total = zero;  // 32-bit lanes
  TextIndex units = 0;
  // The last step had a high surrogate: the next goes to block at once
  // rather than being tried as text without surrogates first (emoji).
  bool had_highs = false;
  // Leading ASCII two registers a step, which needs no look-ahead (short
  // texts).
  while (length - i >= 2 * N && V::all_ascii(V::or_(V::load(s + i), V::load(s + i + N)))) {
    i += 2 * N;
    written += 2 * N;
  }
  const bool long_text = length - i > kUtf16LongText * N;
  while (long_text) {
    // A batch short enough that no 32-bit lane can overflow.
    TextIndex batch_end = i + (TextIndex{1} << 24);
    while (length - i > 4 * N && i < batch_end) {
      const RtChar *p = s + i;
      Vec a = V::load(p), b = V::load(p + N), c = V::load(p + 2 * N), d = V::load(p + 3 * N);
      if (V::all_ascii(V::or_(V::or_(a, b), V::or_(c, d)))) {
        i += 4 * N;
        written += 4 * N;
        continue;
      }
      if (!had_highs) {
        Vec acc = zero, surrogates = zero;
        plain_block(a, acc, surrogates);
        plain_block(b, acc, surrogates);
        plain_block(c, acc, surrogates);
        plain_block(d, acc, surrogates);
        if (V::all_zero(surrogates)) {
          total = V::add32(total, V::sum_pairs16(acc));
          units += 4 * N;
          i += 4 * N;
          // Text without surrogates tends to go on: the next steps in a
          // loop of their own, where the kernel gains by it, which stops
          // before a step with a surrogate, so that step goes to block at
          // once.
          if constexpr (V::kCountsPlainRuns) {
            units += utf16_plain_count_run<V>(s, length < batch_end ? length : batch_end, i, written, total);
            had_highs = true;
          }
          continue;
        }
      }
      Vec acc = zero;
      Vec bad = block(a, V::load(p + 1), acc);
      bad = V::or_(bad, block(b, V::load(p + N + 1), acc));
      bad = V::or_(bad, block(c, V::load(p + 2 * N + 1), acc));
      bad = V::or_(bad, block(d, V::load(p + 3 * N + 1), acc));
      if (!kReplacing && !V::all_zero(bad)) break;
      had_highs = !V::all_zero(V::or_(V::or_(is_high(a), is_high(b)), V::or_(is_high(c), is_high(d))));
      total = V::add32(total, V::sum_pairs16(acc));
      units += 4 * N;
      i += 4 * N;
    }
    if (i >= batch_end) {
      written += 3 * units + V::sum32(total);
      total = zero;
      units = 0;
      continue;
    }
    break;
  }
  // Two blocks a step, then one, up to a block with an unpaired high
  // surrogate, then the last units: the text's last N, whose lanes before i
  // were counted already, or in a text shorter than N all of it padded with
  // zeros. Short texts end here, where bit counts cost less than a vector
  // sum. A step without surrogates needs no look-ahead: its bytes are
  // exactly the bound utf16_block_bytes_at_most gives.
  const Vec all = V::set16(-1);
  while (length - i > 2 * N) {
    const Vec a = V::load(s + i), b = V::load(s + i + N);
    const Vec surrogates = V::or_(V::cmpeq16(V::and_(a, V::set16(0xF800)), V::set16(0xD800)),
                                  V::cmpeq16(V::and_(b, V::set16(0xF800)), V::set16(0xD800)));
    int bytes;
    if (V::all_zero(surrogates)) {
      bytes = utf16_block_bytes_at_most<V>(a) + utf16_block_bytes_at_most<V>(b);
    } else {
      Vec bad_a, bad_b;
      bytes = utf16_kept_block_bytes<V>(a, V::load(s + i + 1), all, N, bad_a) +
              utf16_kept_block_bytes<V>(b, V::load(s + i + N + 1), all, N, bad_b);
      if (!kReplacing && !V::all_zero(V::or_(bad_a, bad_b))) break;
    }
    written += bytes;
    i += 2 * N;
  }
  while (length - i > N) {
    Vec bad;
    const int bytes = utf16_kept_block_bytes<V>(V::load(s + i), V::load(s + i + 1), all, N, bad);
    if (!kReplacing && !V::all_zero(bad)) break;
    written += bytes;
    i += N;
  }
  if (length - i <= N && i < length) utf16_last_block_count<V, kReplacing>(s, length, i, written);
  if (units != 0) written += 3 * units + V::sum32(total);
}

// Converts the text from i into d, which holds `room` bytes: ASCII two
// registers a step, other blocks one at a time. A block writes in place
// while the room has space for its stores' overshoot; the overshoot of the
// last block is undone before returning, from the bytes read there before
// it was written. The last blocks before the end of the room, and the last
// units padded with zeros (kUtf16FewestPadded or more; fewer are left to the
// steps), go through a scratch block copied out exactly.
// Stops before a block whose bytes do not fit (the stopping family's steps
// then write what fits) and, in the stopping family, before a high
// surrogate without a low one after it.
template <class V, bool kReplacing>
inline void utf16_blocks_convert(const RtChar *s, TextIndex length, TextIndex &i, char *d, TextIndex room,
                                 TextIndex &written) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  // Each block writes at least N - 1 bytes, which covers the overshoot of
  // the block before.
  static_assert(V::kMaxOvershoot <= N - 1, "a block must cover the previous block's overshoot");
  constexpr int kInPlace = 3 * N + 16;  // room a block needs to write in place
  alignas(32) char scratch[3 * N + 16];
  // The 16 bytes after the output as they were before any store reached them.
  __m128i kept = _mm_setzero_si128();
  bool have_kept = room - written >= 16;
  if (have_kept) kept = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + written));
  bool ascii = true;  // the last block was ASCII: try a run of it
  while (i < length) {
    TextIndex left = length - i;
    if (ascii && left >= 2 * N && room - written >= 2 * N) {
      TextIndex start = i;
      do {
        Vec a = V::load(s + i), b = V::load(s + i + N);
        if (!V::all_ascii(V::or_(a, b))) break;
        V::store_ascii(a, b, d + written);
        i += 2 * N;
        written += 2 * N;
      } while (length - i >= 2 * N && room - written >= 2 * N);
      if (i != start) {
        have_kept = room - written >= 16;
        if (have_kept) kept = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + written));
        continue;
      }
    }
    int take;
    if (left >= N && room - written >= kInPlace) {
      // Blocks in place until an ASCII one, which may start a run.
      bool stopped = false;
      // Whether the last block could have been below 0x800 (at most two
      // bytes a unit): only then is the next one tried two registers at a
      // time, so that text above it (CJK) does not pay for the check.
      bool two_bytes_at_most = true;
      do {
        if constexpr (EncodesTwoBlocksBelow800<V>) {
          // Text below 0x800 (Latin, Greek, Cyrillic...) two registers a
          // step, in a loop of its own; its first pair is tested here, so
          // that text where it fails (emoji, whose pairs are two bytes a
          // unit too) pays no more than the test.
          if (two_bytes_at_most && length - i >= 2 * N && room - written >= 4 * N + 16 &&
              V::all_zero(V::and_(V::or_(V::load(s + i), V::load(s + i + N)), V::set16(0xF800)))) {
            utf16_below800_run<V>(s, length, i, d, room - (4 * N + 16), written, kept, ascii);
            // The block after the run goes to utf16_encode_block at once,
            // unless it starts a run of ASCII or the end is near.
            if (ascii || length - i < N || room - written < kInPlace) continue;
          }
        }
        Utf16InPlace out{d + written};
        int bytes = utf16_encode_block<V, kReplacing>(V::load(s + i), out, take);
        if (bytes < 0) {
          stopped = true;
          break;
        }
        kept = out.next;
        ascii = bytes == take;
        two_bytes_at_most = bytes <= 2 * take;
        written += bytes;
        i += take;
        if (bytes == 3 * N) utf16_three_byte_run<V>(s, length, i, d, room - kInPlace, written, kept);
      } while (!ascii && length - i >= N && room - written >= kInPlace);
      if (stopped) break;
      continue;
    }
    // The last blocks before the room's end, and the text's last units
    // padded with zeros, whose bytes come first.
    const bool whole = left >= N;
    if (!whole && left < kUtf16FewestPadded) break;
    const int padding = whole ? 0 : N - static_cast<int>(left);
    const Vec v = whole ? V::load(s + i) : V::load_partial(s + i, static_cast<int>(left));
    int bytes;
    if (whole && room - written >= utf16_block_bytes_at_most<V>(v) + 16) {
      // A block whose own bytes leave room for the stores' overshoot and
      // the 16 bytes kept after them goes in place.
      Utf16InPlace out{d + written};
      bytes = utf16_encode_block<V, kReplacing>(v, out, take);
      if (bytes < 0) break;
      kept = out.next;
      have_kept = true;
      ascii = bytes == take;
      written += bytes;
      i += take;
      continue;
    }
    // Otherwise stored exactly, when it fits: units below 0x800 from their
    // registers, other blocks encoded aside and copied out.
    const Vec zero = V::set16(0);
    const Vec below80 = V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero);
    const Vec below800 = V::cmpeq16(V::and_(v, V::set16(0xF800)), zero);
    const uint32_t small = V::byte_bits(V::packs16(below80, below800));
    if ((small & V::kBelow800Bits) == V::kBelow800Bits) {
      Utf16TwoPieces out;
      bytes = V::bytes_from_pair(utf16_one_or_two_bytes<V>(v, below80), small, out) - padding;
      take = N;
      if (bytes > room - written) break;
      if (have_kept) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + written), kept);
      out.store(d + written, bytes);
    } else {
      Utf16InPlace out{scratch};
      bytes = utf16_encode_block<V, kReplacing>(v, out, take);
      if (bytes < 0) break;
      bytes -= padding;
      if (bytes > room - written) break;
      if (have_kept) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + written), kept);
      copy_short(d + written, scratch, bytes);
    }
    if (!whole) take = static_cast<int>(left);
    written += bytes;
    i += take;
    have_kept = room - written >= 16;
    if (have_kept) kept = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + written));
  }
  if (have_kept) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + written), kept);
}

}  // namespace

#endif

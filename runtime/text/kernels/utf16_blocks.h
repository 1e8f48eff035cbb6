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
template <class V, bool kReplacing>
inline int utf16_encode_surrogates(typename V::Vec v, typename V::Vec below80, typename V::Vec below800,
                                   char *out, int &take, __m128i &next) {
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
                              deferred ? 3 : 0, next);
}

// A kernel whose V encodes two registers of units below 0x800 at once:
//   static int bytes_from_two_pairs(Vec a, Vec b, uint32_t ascii, char *out,
//                                   __m128i &next);
// a and b hold each unit's one or two bytes in its 16-bit lane; `ascii` is
// byte_bits(packs16(below 0x80 of a, of b)). Returns the bytes written, with
// the stores' overshoot and `next` as in utf16_encode_block.
template <class V>
concept EncodesTwoBlocksBelow800 = requires(typename V::Vec a, uint32_t m, char *out, __m128i &next) {
  { V::bytes_from_two_pairs(a, a, m, out, next) } -> std::same_as<int>;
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

// Encodes one block v into out; returns its bytes and sets take to the
// units they stand for: all of them, or all but a high surrogate in the last
// lane, whose low one the next block sees. The stores may write up to 15
// bytes past the returned count. Returns -1 without writing in the stopping
// family when a high surrogate has no low one after it (the steps stop or
// fail there); the replacing family writes U+FFFD for each unpaired
// surrogate. A low surrogate without a high one before it is encoded as
// itself in the stopping family, as the steps do. `next` gets the 16 bytes at
// out + the count, read before the stores.
template <class V, bool kReplacing>
__attribute__((always_inline)) inline int utf16_encode_block(typename V::Vec v, char *out, int &take,
                                                             __m128i &next) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  const Vec zero = V::set16(0);
  Vec below80 = V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero);
  Vec below800 = V::cmpeq16(V::and_(v, V::set16(0xF800)), zero);
  // One bit a unit for each 128-bit lane: first below 0x80, then below 0x800.
  uint32_t small = V::byte_bits(V::packs16(below80, below800));
  take = N;
  if ((small & V::kBelow800Bits) == V::kBelow800Bits) {
    return V::bytes_from_pair(utf16_one_or_two_bytes<V>(v, below80), small, out, next);
  }
  Vec surrogate = V::cmpeq16(V::and_(v, V::set16(0xF800)), V::set16(0xD800));
  if (__builtin_expect(!V::all_zero(surrogate), 0))
    return utf16_encode_surrogates<V, kReplacing>(v, below80, below800, out, take, next);
  Vec lead = V::or_(V::template srli16<12>(v), V::set16(0xE0));
  if ((small & V::kBelow800Bits) == 0) {
    // Three bytes a unit (CJK): one shuffle for every four units.
    Vec pair = utf16_tail_bytes<V>(v);
    return V::bytes_from_threes(V::unpacklo16(pair, lead), V::unpackhi16(pair, lead), out, next);
  }
  Vec pair = V::blendv8(V::or_(utf16_tail_bytes<V>(v), V::and_(below800, V::set16(0x40))), v, below80);
  // Two bits a unit: below 0x80 in the first, below 0x800 in the second.
  uint32_t fields = ~V::byte_bits(V::or_(below80, V::and_(below800, V::set16(0xFF00)))) & V::kFieldBits;
  return V::bytes_from_groups(V::unpacklo16(pair, lead), V::unpackhi16(pair, lead), fields, out, 0, next);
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
    const Vec pair = utf16_tail_bytes<V>(v), lead = V::or_(V::template srli16<12>(v), V::set16(0xE0));
    q += V::bytes_from_threes(V::unpacklo16(pair, lead), V::unpackhi16(pair, lead), q, kept);
    p += N;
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

// A text's last units, when fewer than this, are left to the per-character
// steps: a zero-padded block's masked load, encode and copy-out cost more
// than a few units one at a time (32-byte emoji texts a quarter faster).
constexpr int kUtf16FewestPadded = 4;

// Counts the UTF-8 bytes of the text from i (null destination): whole
// blocks, and the last units as a block padded with zeros (kUtf16FewestPadded
// or more; fewer are left to the steps). A unit counts 1,
// 2 from 0x80 and 3 from 0x800, less 2 for a high surrogate with a low one
// after it: a pair is 4, and an unpaired surrogate 3, as U+FFFD or as
// itself. The stopping family stops before a block with a high surrogate
// that has no low one after it.
template <class V, bool kReplacing>
inline void utf16_blocks_count(const RtChar *s, TextIndex length, TextIndex &i, TextIndex &written) {
  using Vec = typename V::Vec;
  constexpr int N = V::kUnits;
  const Vec zero = V::set16(0);
  // Adds each unit's bytes beyond 3 (0 or less) to acc and its high
  // surrogates to highs; returns the high surrogates in v without a low one
  // in w, the units one further on.
  auto block = [&](Vec v, Vec w, Vec &acc, Vec &highs) {
    Vec below80 = V::cmpeq16(V::and_(v, V::set16(0xFF80)), zero);
    Vec below800 = V::cmpeq16(V::and_(v, V::set16(0xF800)), zero);
    Vec is_high = V::cmpeq16(V::and_(v, V::set16(0xFC00)), V::set16(0xD800));
    Vec low_next = V::cmpeq16(V::and_(w, V::set16(0xFC00)), V::set16(0xDC00));
    Vec paired = V::and_(is_high, low_next);
    acc = V::add16(acc, V::add16(V::add16(below80, below800), V::add16(paired, paired)));
    highs = V::or_(highs, is_high);
    return V::andnot(low_next, is_high);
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
  for (;;) {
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
          continue;
        }
      }
      Vec acc = zero, highs = zero;
      Vec bad = block(a, V::load(p + 1), acc, highs);
      bad = V::or_(bad, block(b, V::load(p + N + 1), acc, highs));
      bad = V::or_(bad, block(c, V::load(p + 2 * N + 1), acc, highs));
      bad = V::or_(bad, block(d, V::load(p + 3 * N + 1), acc, highs));
      if (!kReplacing && !V::all_zero(bad)) break;
      had_highs = !V::all_zero(highs);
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
  // Block by block, up to a block with an unpaired high surrogate, then the
  // last units padded with zeros (a unit 0 adds nothing to acc).
  bool stopped = false;
  while (length - i > N) {
    Vec v = V::load(s + i);
    if (V::all_ascii(v)) {
      i += N;
      written += N;
      continue;
    }
    Vec acc = zero, highs = zero;
    Vec bad = block(v, V::load(s + i + 1), acc, highs);
    if (!kReplacing && !V::all_zero(bad)) {
      stopped = true;
      break;
    }
    total = V::add32(total, V::sum_pairs16(acc));
    units += N;
    i += N;
  }
  if (!stopped && length - i >= kUtf16FewestPadded) {
    int left = static_cast<int>(length - i);
    Vec v = V::load_partial(s + i, left);
    if (V::all_ascii(v)) {
      written += left;
      i = length;
    } else {
      Vec acc = zero, highs = zero;
      Vec bad = block(v, V::next_units(v), acc, highs);
      if (kReplacing || V::all_zero(bad)) {
        // Each unit of the padding counts 3 - 2: one byte too many.
        total = V::add32(total, V::sum_pairs16(acc));
        units += N;
        written -= N - left;
        i = length;
      }
    }
  }
  written += 3 * units + V::sum32(total);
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
          // step, which share their checks and the loop's bookkeeping.
          if (two_bytes_at_most && length - i >= 2 * N && room - written >= kInPlace + 2 * N) {
            const Vec a = V::load(s + i), b = V::load(s + i + N);
            if (V::all_zero(V::and_(V::or_(a, b), V::set16(0xF800)))) {
              const Vec zero = V::set16(0);
              const Vec a80 = V::cmpeq16(V::and_(a, V::set16(0xFF80)), zero);
              const Vec b80 = V::cmpeq16(V::and_(b, V::set16(0xFF80)), zero);
              __m128i next;
              int bytes = V::bytes_from_two_pairs(utf16_one_or_two_bytes<V>(a, a80), utf16_one_or_two_bytes<V>(b, b80),
                                                  V::byte_bits(V::packs16(a80, b80)), d + written, next);
              kept = next;
              ascii = bytes == 2 * N;
              written += bytes;
              i += 2 * N;
              continue;
            }
          }
        }
        __m128i next;
        int bytes = utf16_encode_block<V, kReplacing>(V::load(s + i), d + written, take, next);
        if (bytes < 0) {
          stopped = true;
          break;
        }
        kept = next;
        ascii = bytes == take;
        two_bytes_at_most = bytes <= 2 * take;
        written += bytes;
        i += take;
        if (bytes == 3 * N) utf16_three_byte_run<V>(s, length, i, d, room - kInPlace, written, kept);
      } while (!ascii && length - i >= N && room - written >= kInPlace);
      if (stopped) break;
      continue;
    }
    __m128i unused;
    int bytes;
    if (left >= N) {
      const Vec v = V::load(s + i);
      if (room - written >= utf16_block_bytes_at_most<V>(v) + 16) {
        // Near the room's end, a block whose own bytes leave room for the
        // stores' overshoot and the 16 bytes kept after them goes in place.
        __m128i next;
        bytes = utf16_encode_block<V, kReplacing>(v, d + written, take, next);
        if (bytes < 0) break;
        kept = next;
        have_kept = true;
        ascii = bytes == take;
        written += bytes;
        i += take;
        continue;
      }
      bytes = utf16_encode_block<V, kReplacing>(v, scratch, take, unused);
    } else {
      if (left < kUtf16FewestPadded) break;
      bytes = utf16_encode_block<V, kReplacing>(V::load_partial(s + i, static_cast<int>(left)), scratch, take, unused);
      // The padding's units are one byte each, after the text's.
      bytes -= N - static_cast<int>(left);
      take = static_cast<int>(left);
    }
    if (bytes < 0 || bytes > room - written) break;
    if (have_kept) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + written), kept);
    copy_short(d + written, scratch, bytes);
    written += bytes;
    i += take;
    have_kept = room - written >= 16;
    if (have_kept) kept = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + written));
  }
  if (have_kept) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + written), kept);
}

}  // namespace

#endif

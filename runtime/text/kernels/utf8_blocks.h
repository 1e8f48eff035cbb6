// UTF-8 decoding shared by the kernels with 128-bit byte shuffles (AVX2 and
// SSE4.1): the lookup tables that validate a register of bytes at once and
// that pack its decoded lanes, and the block loop, a template over the
// kernel's scan and decode of a block at its own register width.
//
// A decode stores 8 units at a time and may so write 8 past its last:
// callers keep 8 writable units past each block. Internal linkage, as in
// steps.h: each kernel file compiles its own copy with its own instruction
// set.
#ifndef KRT_TEXT_KERNELS_UTF8_BLOCKS_H
#define KRT_TEXT_KERNELS_UTF8_BLOCKS_H

#include <immintrin.h>
#include <stdint.h>

#include "core/rtconfig.h"
#include "text/steps.h"

namespace {

// ---------------------------------------------------------------------------
// Validation. Every ill-formed place of UTF-8 shows in a pair of bytes (the
// previous and the current one) or is a continuation byte where none is
// owed. Each class of bad pair below is a condition on three nibbles: the
// high and low nibble of the previous byte and the high nibble of the
// current one. Three 16-entry tables, one per nibble, give the classes each
// nibble allows; the AND of the three lookups is nonzero where a bad pair is.
// Two continuations in a row are right only two or three bytes after a lead
// of three or four bytes: that class is compared with where such leads are.

struct Utf8PairClass {
  uint8_t bit;
  uint16_t prev_high, prev_low, cur_high;  // bit n: nibble n allowed
};

constexpr uint16_t kAnyNibble = 0xFFFF;
constexpr uint16_t nibbles(int from, int to) {
  uint16_t m = 0;
  for (int n = from; n <= to; ++n) m = static_cast<uint16_t>(m | 1u << n);
  return m;
}

constexpr uint8_t kUtf8TwoContinuations = 0x80;

constexpr Utf8PairClass kUtf8PairClasses[] = {
    // A lead not followed by a continuation.
    {0x01, nibbles(0xC, 0xF), kAnyNibble, static_cast<uint16_t>(nibbles(0x0, 0x7) | nibbles(0xC, 0xF))},
    // A continuation after ASCII.
    {0x02, nibbles(0x0, 0x7), kAnyNibble, nibbles(0x8, 0xB)},
    // C0 and C1: two-byte forms of ASCII.
    {0x04, nibbles(0xC, 0xC), nibbles(0x0, 0x1), nibbles(0x8, 0xB)},
    // E0 80..9F: three-byte forms below U+0800.
    {0x08, nibbles(0xE, 0xE), nibbles(0x0, 0x0), nibbles(0x8, 0x9)},
    // ED A0..BF: surrogates.
    {0x10, nibbles(0xE, 0xE), nibbles(0xD, 0xD), nibbles(0xA, 0xB)},
    // F0 80..8F (four-byte forms below U+10000), F5..FF 80..8F.
    {0x20, nibbles(0xF, 0xF), static_cast<uint16_t>(nibbles(0x0, 0x0) | nibbles(0x5, 0xF)), nibbles(0x8, 0x8)},
    // F4 90..BF and F5..FF 90..BF: beyond U+10FFFF.
    {0x40, nibbles(0xF, 0xF), nibbles(0x4, 0xF), nibbles(0x9, 0xB)},
    {kUtf8TwoContinuations, nibbles(0x8, 0xB), kAnyNibble, nibbles(0x8, 0xB)},
};

struct Utf8NibbleTables {
  alignas(16) uint8_t prev_high[16];
  alignas(16) uint8_t prev_low[16];
  alignas(16) uint8_t cur_high[16];
};

constexpr Utf8NibbleTables make_utf8_nibble_tables() {
  Utf8NibbleTables t{};
  for (int n = 0; n < 16; ++n) {
    for (const Utf8PairClass &c : kUtf8PairClasses) {
      if (c.prev_high >> n & 1) t.prev_high[n] = static_cast<uint8_t>(t.prev_high[n] | c.bit);
      if (c.prev_low >> n & 1) t.prev_low[n] = static_cast<uint8_t>(t.prev_low[n] | c.bit);
      if (c.cur_high >> n & 1) t.cur_high[n] = static_cast<uint8_t>(t.cur_high[n] | c.bit);
    }
  }
  return t;
}

constexpr Utf8NibbleTables kUtf8Nibbles = make_utf8_nibble_tables();

// ---------------------------------------------------------------------------
// Decoding. Bit k of an end-of-character mask is set where byte k ends a
// character. The kernels decode a register of bytes at once: each byte's
// lane computes the unit of the character it ends, and the lanes that end
// one are packed with a shuffle chosen by the mask (Utf8LaneGather).

// For 8 16-bit lanes, by the mask of the lanes kept: the shuffle that packs
// the kept lanes at the bottom, in order.
struct Utf8LaneGather {
  alignas(16) uint8_t shuffle[256][16];
};

constexpr Utf8LaneGather make_utf8_lane_gather() {
  Utf8LaneGather g{};
  for (int keep = 0; keep < 256; ++keep) {
    int out = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if (keep >> lane & 1) {
        g.shuffle[keep][out++] = static_cast<uint8_t>(2 * lane);
        g.shuffle[keep][out++] = static_cast<uint8_t>(2 * lane + 1);
      }
    }
    while (out < 16) g.shuffle[keep][out++] = 0x80;
  }
  return g;
}

constexpr Utf8LaneGather kUtf8LaneGather = make_utf8_lane_gather();

// Four three-byte characters from 12 bytes, each in a 32-bit lane, its
// last byte lowest and a zero above its lead.
alignas(16) constexpr uint8_t kUtf8FourTriplesShuffle[16] = {2, 1, 0, 0x80, 5, 4, 3, 0x80, 8, 7, 6, 0x80, 11, 10, 9, 0x80};

// The code points of 32-bit lanes laid out as kUtf8FourTriplesShuffle lays
// them: each byte keeps the bits `keep` has for its place (a continuation
// 6, ASCII 7, a lead of two 5 and of three 4), and two multiply-adds put
// them six bits a byte.
constexpr int kUtf8KeepTriples = 0x000F3F7F;
inline __m128i utf8_decode_triples(__m128i s) {
  return _mm_madd_epi16(_mm_maddubs_epi16(_mm_and_si128(s, _mm_set1_epi32(kUtf8KeepTriples)), _mm_set1_epi32(0x40014001)),
                        _mm_set1_epi32(0x10000001));
}

// Such a lane holds a well-formed three-byte character when its bits under
// kUtf8TripleForm are kUtf8TripleShape (a lead E0..EF and two
// continuations) and its code point is neither below U+0800 (overlong) nor
// a surrogate: the top five bits of its unit neither 0 nor D800. Those are
// the only errors that form leaves, so a run of such characters needs no
// other check, and fewer operations than the nibble lookups.
constexpr int kUtf8TripleForm = 0x00F0C0C0, kUtf8TripleShape = 0x00E08080;

// ---------------------------------------------------------------------------
// Blocks. A block is the 64 bytes from a character boundary. The kernel's
// scan finds where its whole well-formed characters end; a sequence cut by
// the block's end is read again by the next block, so no state crosses
// blocks. The kernel's decode then writes them.

constexpr int kUtf8Block = 64;
// Bytes kept readable from a block's start: its 64 and 16 more.
constexpr int kUtf8BlockReadable = kUtf8Block + 16;
// Units a decode may store past its own: it stores 8 for as few as one. A
// block may then write up to kUtf8BlockWritable units, an ASCII one 64
// whatever its length.
constexpr int kUtf8DecodeOvershoot = 8;
constexpr int kUtf8BlockWritable = kUtf8Block + kUtf8DecodeOvershoot;

// What a block's scan finds: its whole well-formed characters end at `end`.
struct Utf8BlockMasks {
  int end;
  bool malformed;  // the text is ill-formed a few bytes after `end`
  bool ascii;      // all `end` bytes are ASCII
  uint64_t leads;  // bytes that start a character (not continuations)
  uint64_t fours;  // leads of four bytes
};

// Where the whole characters of a full block end: before a lead among its
// last three bytes that needs more than are left. Computed without
// branches, since where characters fall is random.
inline int utf8_block_cut(const uint8_t *b) {
  uint32_t cut = (b[63] >= 0xC0) | (b[62] >= 0xE0) << 1 | (b[61] >= 0xF0) << 2;
  return 64 - (31 - __builtin_clz(cut << 1 | 1));
}

// The end of the whole well-formed characters before an error flagged at
// byte `first`: an error there involves bytes first-3 to first at most, so
// the characters that start before first-2 are whole and well-formed but
// the last.
inline int utf8_end_before_error(uint64_t leads, int first, int end) {
  uint64_t before = leads & bits_below(first > 2 ? first - 2 : 0);
  int good = before != 0 ? highest_bit(before) : 0;
  return good < end ? good : end;
}

inline int utf8_block_units(const Utf8BlockMasks &k) {
  uint64_t below = bits_below(k.end);
  return __builtin_popcountll(k.leads & below) + __builtin_popcountll(k.fours & below);
}

// The bytes up to the last character that ends among the 16 from the
// mask's bit 0, if none of the characters there has four bytes; else 0.
inline int utf8_short_chars(uint32_t ends) {
  ends &= 0xFFFF;
  if (ends == 0) return 0;
  int last = highest_bit(ends);
  // A four-byte character ends three places after a run of three bytes
  // that end none.
  uint32_t open = ~ends;
  if (last >= 3 && (open & open >> 1 & open >> 2 & static_cast<uint32_t>(bits_below(last - 2))) != 0) return 0;
  return last + 1;
}

// Ends a counting run that took whole blocks from `start` to `at`, which
// hold `counted` units: steps back to the start of the character holding
// the last byte taken (a character before it has its every flag, up to the
// byte after its end, within the blocks that passed). A run of fewer than
// two blocks is left to the block loop.
inline void utf8_count_run_end(const uint8_t *s, TextIndex start, TextIndex at, TextIndex counted, TextIndex &i,
                               TextIndex &units) {
  if (at - start < 2 * kUtf8Block) return;
  TextIndex back = at - 1;
  while (is_continuation(s[back])) --back;
  for (TextIndex k = back; k < at; ++k) counted -= !is_continuation(s[k]) + (s[k] >= 0xF0);
  units += counted;
  i = back;
}

// The 16 bytes of the text b from byte k, zeros from byte `left` on, built
// in a register (left is at least 16): the text's last bytes go into the
// zero-padded block with stores as wide as the loads that read it, which
// the processor forwards to them without waiting.
alignas(32) constexpr uint8_t kUtf8SlideIndices[32] = {0,    1,    2,    3,    4,    5,    6,    7,
                                                       8,    9,    10,   11,   12,   13,   14,   15,
                                                       0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                       0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
__attribute__((always_inline)) inline __m128i utf8_padded_chunk(const uint8_t *b, int left, int k) {
  if (k + 16 <= left) return _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + k));
  if (k >= left) return _mm_setzero_si128();
  // Bytes k to left are the last of the 16 that end at left.
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + left - 16));
  const __m128i slide = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kUtf8SlideIndices + (k + 16 - left)));
  return _mm_shuffle_epi8(last, slide);
}

// Takes the text's last 16 to 79 bytes at once when they are all ASCII:
// checked and widened 16 at a time, the last 16 overlapping the others, so
// that the commonest short text skips the zero-padded block and the scratch
// copy-out. Returns false, having taken nothing, for any other text or
// when the units would not fit the room.
__attribute__((always_inline)) inline bool utf8_ascii_tail(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                           TextIndex room, TextIndex &units) {
  const int left = static_cast<int>(length - i);
  const uint8_t *b = s + i;
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + left - 16));
  __m128i any = last;
  for (int k = 0; k + 16 < left; k += 16)
    any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + k)));
  if (_mm_movemask_epi8(any) != 0) return false;
  if (d != nullptr) {
    if (room - units < left) return false;
    RtChar *out = d + units;
    for (int k = 0; k + 16 < left; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + k));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm_cvtepu8_epi16(v));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k + 8), _mm_cvtepu8_epi16(_mm_srli_si128(v, 8)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + left - 16), _mm_cvtepu8_epi16(last));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + left - 8), _mm_cvtepu8_epi16(_mm_srli_si128(last, 8)));
  }
  units += left;
  i = length;
  return true;
}

// A kernel that also decodes runs of blocks of other characters than ASCII
// on their own:
//   static void char_run(const uint8_t *s, TextIndex length, TextIndex &i,
//                        RtChar *d, TextIndex room, TextIndex &units);
// which takes whole well-formed characters from i, a character's start,
// while they fit the room, and stops before anything it does not take.
template <class K>
concept DecodesCharRuns = requires(const uint8_t *s, TextIndex n, TextIndex &i, RtChar *d, TextIndex &units) {
  K::char_run(s, n, i, d, n, units);
};

// The bulk operation of the shared driver (driver.h) over a kernel's
// blocks. K provides, at its register width:
//   static constexpr TextIndex kScalarBytes;  // below this many bytes left,
//                                           // characters go one at a time
//   static constexpr bool kWidensAsciiRuns;  // after an ASCII block, K::widen_run
//   static Block scan(const uint8_t *b, int n);  // Block derives from Utf8BlockMasks
//   static void decode(const uint8_t *b, const Block &k, RtChar *out);
//   static void fill_padded(uint8_t *padded, const uint8_t *b, int left);
//     // the last `left` (16 or more) bytes, zeros after them, into the
//     // block's kUtf8BlockReadable bytes, in stores as wide as scan's loads
//   static void count_run(const uint8_t *s, TextIndex length, TextIndex &i, TextIndex &units);
// The text's last bytes go through the same code from a zero-padded copy,
// and output near the room's end through a scratch block copied out
// exactly.
template <class K>
__attribute__((always_inline)) inline void utf8_blocks_loop(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                            TextIndex room, TextIndex &units) {
  while (i < length) {
    if (length - i < K::kScalarBytes) {
      utf8_scalar_run(s, length, i, d, room, units);
      return;
    }
    if (d == nullptr && length - i >= 4 * kUtf8Block) K::count_run(s, length, i, units);
    alignas(32) uint8_t padded[kUtf8BlockReadable];
    const uint8_t *b = s + i;
    int n = kUtf8Block;
    if (length - i < kUtf8BlockReadable) {
      if (length - i >= 16 && utf8_ascii_tail(s, length, i, d, room, units)) return;
      int left = static_cast<int>(length - i);
      if (left >= 16) {
        K::fill_padded(padded, b, left);
      } else {
        for (int k = 0; k < kUtf8BlockReadable; k += 16)
          _mm_store_si128(reinterpret_cast<__m128i *>(padded + k), _mm_setzero_si128());
        copy_short(padded, b, left);
      }
      b = padded;
      if (left < kUtf8Block) n = left;
    }
    const auto k = K::scan(b, n);
    const int count = k.ascii ? k.end : utf8_block_units(k);
    if (d != nullptr) {
      // In place when the room holds all the decode writes (an ASCII block
      // writes 64 units, another up to 8 past its count), else through
      // a scratch block copied out exactly. One call site, so that the
      // decode is inlined with its constants kept in registers.
      RtChar *out = d + units;
      const bool in_place = k.ascii ? k.end == kUtf8Block && room - units >= kUtf8Block
                                    : room - units >= count + kUtf8DecodeOvershoot;
      if (!in_place && room - units < count) return;
      RtChar scratch[kUtf8BlockWritable];
      // The decode may write past the block's units: put back what was
      // there, which later output may or may not cover.
      const bool restore = in_place && !k.ascii;
      __m128i after = _mm_setzero_si128();
      if (restore) after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + count));
      K::decode(b, k, in_place ? out : scratch);
      if (restore) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + count), after);
      if (!in_place) copy_short(out, scratch, TextIndex{count} * 2);
    }
    units += count;
    i += k.end;
    if (k.malformed) return;
    // ASCII tends to go on, and so do other characters: the next blocks
    // take a shorter way while they do.
    if constexpr (K::kWidensAsciiRuns) {
      if (k.ascii && d != nullptr) K::widen_run(s, length, i, d, room, units);
    }
    if constexpr (DecodesCharRuns<K>) {
      // After a block of other characters than ASCII, the next ones in a
      // loop with none of this one's bookkeeping.
      if (d != nullptr && !k.ascii)
        K::char_run(s, length, i, d, room, units);
    }
  }
}

// The block loop on copies of the caller's positions: the vector stores may
// alias anything, so positions held behind a reference would be stored and
// reloaded around every one of them.
template <class K>
__attribute__((always_inline)) inline void utf8_blocks_bulk(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                            TextIndex room, TextIndex &units) {
  TextIndex at = i, made = units;
  utf8_blocks_loop<K>(s, length, at, d, room, made);
  i = at;
  units = made;
}

}  // namespace

#endif

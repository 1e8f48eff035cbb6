// UTF-8 decoding shared by the kernels with 128-bit byte shuffles (AVX2 and
// SSE4.1): the lookup tables that validate a register of bytes at once, the
// steps that decode the characters of up to 16 bytes with one shuffle chosen
// by their end-of-character mask, and the block loop, a template over the
// kernel's scan and decode of a block at its own register width.
//
// A step reads 16 bytes and stores 8 units, of which the first `units`
// count: callers keep 16 readable bytes and 8 writable units past each
// step. Internal linkage, as in steps.h: each kernel file compiles its own
// copy with its own instruction set.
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
// Decoding steps. Bit k of an end-of-character mask is set where byte k ends
// a character. The 12 low bits of the mask choose an entry: the characters
// the step takes, in one of three forms:
//   pairs:   up to 6 characters of 1 or 2 bytes, into 16-bit lanes;
//   triples: up to 4 characters of 1 to 3 bytes, into 32-bit lanes;
//   quads:   up to 3 characters of 1 to 4 bytes, into 32-bit lanes, the
//            four-byte ones then split into surrogate pairs.
// Its shuffle puts the bytes of each character in its lane last byte first,
// zero above its lead. A step takes the first form that fits the characters
// at hand (the first six, four or three whole ones).

struct Utf8Step {
  uint8_t shuffle;   // index into Utf8StepTables::shuffle
  uint8_t consumed;  // bytes taken
  uint8_t units;     // UTF-16 units written
  uint8_t unused;
};

constexpr int kUtf8PairShuffles = 0;     // 64: one bit a character, set for two bytes
constexpr int kUtf8TripleShuffles = 64;  // 81: base-3 digit a character, its length less one
constexpr int kUtf8QuadShuffles = 145;   // 64: base-4 digit a character, its length less one
constexpr int kUtf8Shuffles = 209;

struct Utf8StepTables {
  Utf8Step step[4096];
  alignas(16) uint8_t shuffle[kUtf8Shuffles][16];
  // For the quads: gathers the 16-bit halves of the three 32-bit lanes that
  // are units, both for a surrogate pair and the low one otherwise.
  alignas(16) uint8_t gather[64][16];
};

constexpr Utf8StepTables make_utf8_step_tables() {
  Utf8StepTables t{};
  for (auto &row : t.shuffle)
    for (auto &b : row) b = 0x80;
  for (auto &row : t.gather)
    for (auto &b : row) b = 0x80;
  // Lays out characters of the given lengths, `lane` bytes a lane.
  auto lay_out = [&](int index, const int *lengths, int count, int lane) {
    int start = 0;
    for (int c = 0; c < count; ++c) {
      int last = start + lengths[c] - 1;
      for (int k = 0; k < lengths[c]; ++k) t.shuffle[index][c * lane + k] = static_cast<uint8_t>(last - k);
      start += lengths[c];
    }
  };
  for (int bits = 0; bits < 64; ++bits) {
    int lengths[6];
    for (int c = 0; c < 6; ++c) lengths[c] = 1 + (bits >> c & 1);
    lay_out(kUtf8PairShuffles + bits, lengths, 6, 2);
  }
  for (int digits = 0; digits < 81; ++digits) {
    int lengths[4];
    for (int c = 0, rest = digits; c < 4; ++c, rest /= 3) lengths[c] = 1 + rest % 3;
    lay_out(kUtf8TripleShuffles + digits, lengths, 4, 4);
  }
  for (int digits = 0; digits < 64; ++digits) {
    int lengths[3];
    for (int c = 0; c < 3; ++c) lengths[c] = 1 + (digits >> (2 * c) & 3);
    lay_out(kUtf8QuadShuffles + digits, lengths, 3, 4);
    int out = 0;
    for (int c = 0; c < 3; ++c) {
      t.gather[digits][out++] = static_cast<uint8_t>(4 * c);
      t.gather[digits][out++] = static_cast<uint8_t>(4 * c + 1);
      if (lengths[c] == 4) {
        t.gather[digits][out++] = static_cast<uint8_t>(4 * c + 2);
        t.gather[digits][out++] = static_cast<uint8_t>(4 * c + 3);
      }
    }
  }
  for (int mask = 0; mask < 4096; ++mask) {
    int lengths[12];
    int count = 0;
    for (int k = 0, start = 0; k < 12; ++k) {
      if (mask >> k & 1) {
        lengths[count++] = k - start + 1;
        start = k + 1;
      }
    }
    // A mask with no end in its first four bytes is not UTF-8; its entry
    // still takes a byte, so that no loop can stall on it.
    if (count == 0 || lengths[0] > 4) {
      t.step[mask] = Utf8Step{kUtf8PairShuffles, 1, 1, 0};
      continue;
    }
    auto fits = [&](int n, int longest) {
      for (int c = 0; c < n && c < count; ++c)
        if (lengths[c] > longest) return false;
      return true;
    };
    auto bytes_of = [&](int n) {
      int sum = 0;
      for (int c = 0; c < n; ++c) sum += lengths[c];
      return sum;
    };
    if (fits(6, 2)) {
      int n = count < 6 ? count : 6, bits = 0;
      for (int c = 0; c < n; ++c) bits |= (lengths[c] - 1) << c;
      t.step[mask] = Utf8Step{static_cast<uint8_t>(kUtf8PairShuffles + bits), static_cast<uint8_t>(bytes_of(n)),
                              static_cast<uint8_t>(n), 0};
    } else if (fits(4, 3)) {
      int n = count < 4 ? count : 4, digits = 0;
      for (int c = n - 1; c >= 0; --c) digits = digits * 3 + lengths[c] - 1;
      t.step[mask] = Utf8Step{static_cast<uint8_t>(kUtf8TripleShuffles + digits),
                              static_cast<uint8_t>(bytes_of(n)), static_cast<uint8_t>(n), 0};
    } else {
      int n = count < 3 ? count : 3, digits = 0, units = 0;
      for (int c = 0; c < n && lengths[c] <= 4; ++c) {
        digits |= (lengths[c] - 1) << (2 * c);
        units += lengths[c] == 4 ? 2 : 1;
      }
      t.step[mask] = Utf8Step{static_cast<uint8_t>(kUtf8QuadShuffles + digits),
                              static_cast<uint8_t>(bytes_of(n)), static_cast<uint8_t>(units), 0};
    }
  }
  return t;
}

constexpr Utf8StepTables kUtf8Steps = make_utf8_step_tables();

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

inline __m128i utf8_splat16(int u) { return _mm_set1_epi16(static_cast<short>(u)); }
inline __m128i utf8_splat32(int u) { return _mm_set1_epi32(u); }

// 16-bit lanes holding a character's last byte low and its lead high (or
// zero): the code points of characters of one or two bytes.
inline __m128i utf8_decode_pairs(__m128i s) {
  return _mm_or_si128(_mm_and_si128(s, utf8_splat16(0x7F)), _mm_srli_epi16(_mm_and_si128(s, utf8_splat16(0x1F00)), 2));
}

// 32-bit lanes holding a character's bytes, last one lowest and zeros
// above its lead: each byte keeps the bits `keep` has for its place, and
// two multiply-adds put them six bits a byte. A continuation keeps 6 bits
// and ASCII 7 (the low place keeps 7: bit 6 of a continuation is zero); a
// lead of two in the second place keeps 5 and a zero.
inline __m128i utf8_lane_code_points(__m128i s, int keep) {
  return _mm_madd_epi16(_mm_maddubs_epi16(_mm_and_si128(s, utf8_splat32(keep)), utf8_splat32(0x40014001)),
                        utf8_splat32(0x10000001));
}
// Characters of one to three bytes: a lead of three keeps 4 bits.
constexpr int kUtf8KeepTriples = 0x000F3F7F;
// One to four bytes: the third place keeps 6 bits, a continuation's below a
// lead of four (which keeps 3); a lead of three there sets bit 17, which
// the unit, the lane's low half, does not hold.
constexpr int kUtf8KeepQuads = 0x073F3F7F;

inline __m128i utf8_decode_triples(__m128i s) { return utf8_lane_code_points(s, kUtf8KeepTriples); }

// The 8 units of one step at `out`; returns its entry.
inline Utf8Step utf8_table_step(const uint8_t *in, uint32_t ends, RtChar *out) {
  const Utf8Step e = kUtf8Steps.step[ends & 0xFFF];
  __m128i s = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)),
                               _mm_load_si128(reinterpret_cast<const __m128i *>(kUtf8Steps.shuffle[e.shuffle])));
  __m128i units;
  if (e.shuffle < kUtf8TripleShuffles) {
    units = utf8_decode_pairs(s);
  } else if (e.shuffle < kUtf8QuadShuffles) {
    __m128i cp = utf8_decode_triples(s);
    units = _mm_packus_epi32(cp, cp);
  } else {
    // A fourth byte is a lead of four, which makes the lane negative.
    __m128i four = _mm_srai_epi32(s, 31);
    __m128i cp = utf8_lane_code_points(s, kUtf8KeepQuads);
    // Its pair in one add: D800 + (cp >> 10) - 40 low, DC00 | (cp & 3FF)
    // high, neither carrying into the other.
    __m128i pair = _mm_add_epi32(
        _mm_or_si128(_mm_srli_epi32(cp, 10), _mm_and_si128(_mm_slli_epi32(cp, 16), utf8_splat32(0x03FF0000))),
        utf8_splat32(static_cast<int>(0xDC00D7C0u)));
    units = _mm_shuffle_epi8(_mm_blendv_epi8(cp, pair, four),
                             _mm_load_si128(reinterpret_cast<const __m128i *>(
                                 kUtf8Steps.gather[e.shuffle - kUtf8QuadShuffles])));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), units);
  return e;
}

// The end-of-character mask of four three-byte characters.
constexpr uint32_t kUtf8FourTriples = 0x924;

// ---------------------------------------------------------------------------
// Blocks. A block is the 64 bytes from a character boundary. The kernel's
// scan finds where its whole well-formed characters end; a sequence cut by
// the block's end is read again by the next block, so no state crosses
// blocks. The kernel's decode then writes them in steps.

constexpr int kUtf8Block = 64;
// Bytes a block's steps may read from its start: a step at byte 63 loads 16.
constexpr int kUtf8BlockReadable = kUtf8Block + 16;
// Units a step may store past its own: it stores 8 for as few as one. A
// block may then write up to kUtf8BlockWritable units, an ASCII one 64
// whatever its length.
constexpr int kUtf8StepOvershoot = 8;
constexpr int kUtf8BlockWritable = kUtf8Block + kUtf8StepOvershoot;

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

// The leads of sixteen three-byte characters: bytes 0, 3, ..., 45.
constexpr uint64_t kUtf8SixteenTripleLeads = 0x249249249249;

// A kernel that also decodes runs of three-byte characters on their own:
//   static void three_byte_run(const uint8_t *s, TextIndex length, TextIndex &i,
//                              RtChar *d, TextIndex room, TextIndex &units);
// which takes whole well-formed three-byte characters from i, a character's
// start, while they fit the room, and stops before anything else.
template <class K>
concept DecodesThreeByteRuns = requires(const uint8_t *s, TextIndex n, TextIndex &i, RtChar *d, TextIndex &units) {
  K::three_byte_run(s, n, i, d, n, units);
};

// A kernel that also decodes runs of blocks of other characters than ASCII
// on their own:
//   static void char_run(const uint8_t *s, TextIndex length, TextIndex &i,
//                        RtChar *d, TextIndex room, TextIndex &units);
// with the same contract as three_byte_run.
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
      // writes 64 units, another up to a step past its count), else through
      // a scratch block copied out exactly. One call site, so that the
      // decode is inlined with its constants kept in registers.
      RtChar *out = d + units;
      const bool in_place = k.ascii ? k.end == kUtf8Block && room - units >= kUtf8Block
                                    : room - units >= count + kUtf8StepOvershoot;
      if (!in_place && room - units < count) return;
      RtChar scratch[kUtf8BlockWritable];
      // The last step may write past the block's units: put back what was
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
    // ASCII tends to go on, and so do three-byte characters (CJK): the next
    // blocks take a shorter way while they do.
    if constexpr (K::kWidensAsciiRuns) {
      if (k.ascii && d != nullptr) K::widen_run(s, length, i, d, room, units);
    }
    if constexpr (DecodesThreeByteRuns<K>) {
      // A block that ends in sixteen three-byte characters: the run checks
      // for itself how far they go on.
      if (d != nullptr && k.end >= 48 && (k.leads >> (k.end - 48) & bits_below(48)) == kUtf8SixteenTripleLeads)
        K::three_byte_run(s, length, i, d, room, units);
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

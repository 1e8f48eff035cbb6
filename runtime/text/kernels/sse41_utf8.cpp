// The SSE4.1 kernel, UTF-8 to UTF-16: the block loop of utf8_blocks.h
// behind the shared driver, with four 128-bit registers a block, checked by
// the nibble lookups and counted from their masks; a converting pass then
// decodes each register's characters at once, every byte's lane computing
// the unit (or surrogate) it ends, the lanes of units then packed. Runs of
// text other than ASCII go in a loop of their own, and runs of three-byte
// characters (CJK) in whole shuffles, checked in their lanes.
#include <immintrin.h>

#include "text/kernels/driver.h"
#include "text/kernels/sse41.h"
#include "text/kernels/utf8_blocks.h"

namespace {

inline __m128i load128(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline void store128(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
inline __m128i splat8(int b) { return _mm_set1_epi8(static_cast<char>(b)); }
inline __m128i table128(const uint8_t *t) { return _mm_load_si128(reinterpret_cast<const __m128i *>(t)); }
inline uint32_t bits16(__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); }
// The 64 bits of four 16-bit masks, built from two 32-bit halves so that
// the 32-bit build shifts no 64-bit value.
inline uint64_t bits64(__m128i a, __m128i b, __m128i c, __m128i d) {
  uint32_t low = bits16(a) | bits16(b) << 16, high = bits16(c) | bits16(d) << 16;
  return static_cast<uint64_t>(high) << 32 | low;
}

// The bytes of cur moved up by N places, the last N of prev below them.
template <int N>
inline __m128i earlier(__m128i cur, __m128i prev) {
  return _mm_alignr_epi8(cur, prev, 16 - N);
}

// Nonzero bytes where cur is ill-formed UTF-8, prev being the 16 bytes
// before it.
__attribute__((always_inline)) inline __m128i utf8_errors(__m128i cur, __m128i prev) {
  const __m128i low_nibble = splat8(0x0F);
  __m128i prev1 = earlier<1>(cur, prev);
  __m128i pairs = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(table128(kUtf8Nibbles.prev_high), _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble)),
                    _mm_shuffle_epi8(table128(kUtf8Nibbles.prev_low), _mm_and_si128(prev1, low_nibble))),
      _mm_shuffle_epi8(table128(kUtf8Nibbles.cur_high), _mm_and_si128(_mm_srli_epi16(cur, 4), low_nibble)));
  // 0x80 where the byte two places back leads three or more bytes, or the
  // one three back four.
  __m128i owed = _mm_and_si128(_mm_or_si128(_mm_subs_epu8(earlier<2>(cur, prev), splat8(0xE0 - 0x80)),
                                            _mm_subs_epu8(earlier<3>(cur, prev), splat8(0xF0 - 0x80))),
                               splat8(kUtf8TwoContinuations));
  return _mm_xor_si128(pairs, owed);
}

inline __m128i four_leads(__m128i v) { return _mm_cmpeq_epi8(_mm_max_epu8(v, splat8(0xF0)), v); }

// Scans the 64 bytes at b, of which `n` are text; with n = 64 the text may
// go on past them (b then has kUtf8BlockReadable bytes), otherwise zeros follow.
__attribute__((always_inline)) inline Utf8BlockMasks utf8_block_scan(const uint8_t *b, int n) {
  Utf8BlockMasks k;
  const __m128i v0 = load128(b), v1 = load128(b + 16), v2 = load128(b + 32), v3 = load128(b + 48);
  k.malformed = false;
  if (_mm_testz_si128(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)), splat8(0x80))) {
    k.end = n;
    k.ascii = true;
    k.leads = ~uint64_t{0};
    k.fours = 0;
    return k;
  }
  k.ascii = false;
  // ASCII counts as a lead here: every byte that is not a continuation.
  const __m128i cont_limit = splat8(0xC0);
  k.leads = ~bits64(_mm_cmpgt_epi8(cont_limit, v0), _mm_cmpgt_epi8(cont_limit, v1), _mm_cmpgt_epi8(cont_limit, v2),
                    _mm_cmpgt_epi8(cont_limit, v3));
  // Most text has no lead of four: one test of the block's largest bytes.
  const __m128i top = _mm_max_epu8(_mm_max_epu8(v0, v1), _mm_max_epu8(v2, v3));
  k.fours = _mm_movemask_epi8(four_leads(top)) == 0
                ? 0
                : bits64(four_leads(v0), four_leads(v1), four_leads(v2), four_leads(v3));
  int end = n == kUtf8Block ? utf8_block_cut(b) : n;
  const __m128i e0 = utf8_errors(v0, _mm_setzero_si128()), e1 = utf8_errors(v1, v0);
  const __m128i e2 = utf8_errors(v2, v1), e3 = utf8_errors(v3, v2);
  const __m128i any = _mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3));
  if (!_mm_testz_si128(any, any)) {
    const __m128i zero = _mm_setzero_si128();
    int first = lowest_bit(~bits64(_mm_cmpeq_epi8(e0, zero), _mm_cmpeq_epi8(e1, zero), _mm_cmpeq_epi8(e2, zero),
                                   _mm_cmpeq_epi8(e3, zero)));
    end = utf8_end_before_error(k.leads, first, end);
    k.malformed = true;
  }
  k.end = end;
  return k;
}

// The two bytes of the unit that each byte of v ends (prev: the 16 bytes
// before it), for characters of one to three bytes, computed a byte at a
// time: the low one from its own 6 bits (7 for ASCII) and 2 of the byte
// before, the high one from 4 bits of the byte before and those of a lead
// of three two places back.
__attribute__((always_inline)) inline void utf8_short_unit_bytes(__m128i v, __m128i back1, __m128i back2, __m128i &low,
                                                                 __m128i &high) {
  const __m128i cont = _mm_cmpgt_epi8(splat8(0xC0), v);  // 0x80..0xBF, signed
  const __m128i third = _mm_cmpeq_epi8(_mm_max_epu8(back2, splat8(0xE0)), back2);
  // The 16-bit shifts move bits across bytes; the masks keep each byte's own.
  low = _mm_or_si128(_mm_and_si128(v, splat8(0x7F)),
                     _mm_and_si128(_mm_and_si128(_mm_slli_epi16(back1, 6), splat8(0xC0)), cont));
  high = _mm_or_si128(_mm_and_si128(_mm_and_si128(_mm_srli_epi16(back1, 2), splat8(0x0F)), cont),
                      _mm_and_si128(_mm_and_si128(_mm_slli_epi16(back2, 4), splat8(0xF0)), third));
}

// Stores, packed, the units whose bytes are in low and high at the lanes
// `keep` marks: 8 units at out and 8 after the first half's, so it may
// write 8 units past the last.
__attribute__((always_inline)) inline void utf8_store_kept_units(__m128i low, __m128i high, uint32_t keep, RtChar *out) {
  const uint32_t m0 = keep & 0xFF, m1 = keep >> 8 & 0xFF;
  store128(out, _mm_shuffle_epi8(_mm_unpacklo_epi8(low, high), table128(kUtf8LaneGather.shuffle[m0])));
  store128(out + __builtin_popcount(m0),
           _mm_shuffle_epi8(_mm_unpackhi_epi8(low, high), table128(kUtf8LaneGather.shuffle[m1])));
}

// Decodes the characters of one to three bytes that end in the 16 bytes of
// v (prev: the 16 before them), where `ends` has a bit. May write 8 units
// past the last.
__attribute__((always_inline)) inline void utf8_decode16_short(__m128i v, __m128i prev, uint32_t ends, RtChar *out) {
  __m128i low, high;
  utf8_short_unit_bytes(v, earlier<1>(v, prev), earlier<2>(v, prev), low, high);
  utf8_store_kept_units(low, high, ends, out);
}

// As utf8_decode16_short, for text with four-byte characters too: the lane
// of a four-byte character's third byte gets its high surrogate, that of
// its last byte the low one; `keep` marks the lanes of units. Returns their
// number.
__attribute__((always_inline)) inline int utf8_decode16_with_fours(__m128i v, __m128i prev, uint32_t keep,
                                                                   RtChar *out) {
  const __m128i back1 = earlier<1>(v, prev), back2 = earlier<2>(v, prev), back3 = earlier<3>(v, prev);
  __m128i low, high;
  utf8_short_unit_bytes(v, back1, back2, low, high);
  // A character F0..F4 c1 c2 c3: D800 | (plane - 1) << 6 | (c1 & F) << 2 |
  // (c2 >> 4 & 3) with the plane (lead & 7) << 2 | (c1 >> 4 & 3), in the
  // lane of c2; DC00 | (c2 & F) << 6 | (c3 & 3F) in that of c3. A byte at a
  // time, as above.
  const __m128i plane_less_one = _mm_sub_epi8(
      _mm_or_si128(_mm_and_si128(_mm_slli_epi16(back2, 2), splat8(0x1C)), _mm_and_si128(_mm_srli_epi16(back1, 4), splat8(3))),
      splat8(1));
  const __m128i high_surrogate_low = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(_mm_slli_epi16(plane_less_one, 6), splat8(0xC0)),
                   _mm_and_si128(_mm_slli_epi16(back1, 2), splat8(0x3C))),
      _mm_and_si128(_mm_srli_epi16(v, 4), splat8(3)));
  const __m128i high_surrogate_high =
      _mm_or_si128(_mm_and_si128(_mm_srli_epi16(plane_less_one, 2), splat8(3)), splat8(0xD8));
  const __m128i low_surrogate_low =
      _mm_or_si128(_mm_and_si128(_mm_slli_epi16(back1, 6), splat8(0xC0)), _mm_and_si128(v, splat8(0x3F)));
  const __m128i low_surrogate_high = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(back1, 2), splat8(3)), splat8(0xDC));
  const __m128i is_third = four_leads(back2), is_fourth = four_leads(back3);
  low = _mm_blendv_epi8(_mm_blendv_epi8(low, high_surrogate_low, is_third), low_surrogate_low, is_fourth);
  high = _mm_blendv_epi8(_mm_blendv_epi8(high, high_surrogate_high, is_third), low_surrogate_high, is_fourth);
  utf8_store_kept_units(low, high, keep, out);
  return __builtin_popcount(keep);
}

// Eight three-byte characters from the 24 bytes at in, as 8 units.
inline void utf8_decode_eight_triples(const uint8_t *in, RtChar *out) {
  const __m128i order = table128(kUtf8FourTriplesShuffle);
  __m128i a = utf8_decode_triples(_mm_shuffle_epi8(load128(in), order));
  __m128i b = utf8_decode_triples(_mm_shuffle_epi8(load128(in + 12), order));
  store128(out, _mm_packus_epi32(a, b));
}

// The end-of-character mask of the first 48 bytes of a block that starts
// with sixteen three-byte characters, in its low 32 bits and the 16 above.
constexpr uint32_t kUtf8TriplesLow = 0x24924924u, kUtf8TriplesHigh = 0x9249u;

// Decodes the whole characters of the block at b, up to `end`, to out.
__attribute__((always_inline)) inline void utf8_block_decode(const uint8_t *b, const Utf8BlockMasks &k, RtChar *out) {
  const __m128i zero = _mm_setzero_si128();
  if (k.ascii) {
    for (int p = 0; p < kUtf8Block; p += 16) {
      const __m128i v = load128(b + p);
      store128(out + p, _mm_unpacklo_epi8(v, zero));
      store128(out + p + 8, _mm_unpackhi_epi8(v, zero));
    }
    return;
  }
  // Bit p: byte p ends a character (the next one is not a continuation).
  const uint64_t ends = (k.leads >> 1 | uint64_t{1} << 63) & bits_below(k.end);
  if ((k.fours & bits_below(k.end)) == 0) {
    // Four registers, each the characters that end in it: each waits for
    // the one before only for where its output goes.
    const __m128i v0 = load128(b), v1 = load128(b + 16), v2 = load128(b + 32), v3 = load128(b + 48);
    const uint32_t low = static_cast<uint32_t>(ends), high = static_cast<uint32_t>(ends >> 32);
    const uint32_t ends0 = low & 0xFFFF, ends1 = low >> 16, ends2 = high & 0xFFFF, ends3 = high >> 16;
    if (low == kUtf8TriplesLow && (high & 0xFFFF) == kUtf8TriplesHigh) {
      // Sixteen three-byte characters in the first 48 bytes (CJK): whole
      // shuffles of 12 bytes, no masks.
      utf8_decode_eight_triples(b, out);
      utf8_decode_eight_triples(b + 24, out + 8);
      utf8_decode16_short(v3, v2, ends3, out + 16);
      return;
    }
    utf8_decode16_short(v0, zero, ends0, out);
    out += __builtin_popcount(ends0);
    utf8_decode16_short(v1, v0, ends1, out);
    out += __builtin_popcount(ends1);
    utf8_decode16_short(v2, v1, ends2, out);
    out += __builtin_popcount(ends2);
    utf8_decode16_short(v3, v2, ends3, out);
    return;
  }
  // Four-byte characters too: each register at once as well, its units
  // kept from the lanes of each character's last byte and, for four bytes,
  // its third.
  const uint64_t keep = ends | (k.fours & bits_below(k.end)) << 2;
  __m128i prev = zero;
  for (int p = 0; p < k.end; p += 16) {
    const __m128i v = load128(b + p);
    out += utf8_decode16_with_fours(v, prev, static_cast<uint32_t>(keep >> p & 0xFFFF), out);
    prev = v;
  }
}

// Counts the units of well-formed text from i, 64 bytes a step, the 16
// bytes before each step carried for its checks and the counts kept in
// vectors. Stops before the step that holds an error and near the end, then
// steps back to a character's start (utf8_count_run_end).
__attribute__((always_inline)) inline void utf8_count_run(const uint8_t *s, TextIndex length, TextIndex &i,
                                                          TextIndex &units) {
  const TextIndex start = i;
  TextIndex at = i, ascii = 0;
  const __m128i zero = _mm_setzero_si128();
  // Bytes of the previous register that leave a character unfinished.
  const __m128i unfinished = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                                           static_cast<char>(0xDF), static_cast<char>(0xBF));
  __m128i prev = zero, sums = zero;
  bool stopped = false;
  while (!stopped && length - at >= kUtf8Block) {
    // Each of the four registers adds at most 2 a step to each lane of
    // `counts` (a lead of four): 31 steps fit in a byte.
    __m128i counts = zero;
    for (int n = 0; n < 31 && length - at >= kUtf8Block; ++n) {
      const __m128i v0 = load128(s + at), v1 = load128(s + at + 16), v2 = load128(s + at + 32),
                    v3 = load128(s + at + 48);
      if (_mm_testz_si128(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)), splat8(0x80))) {
        if (!_mm_testz_si128(_mm_subs_epu8(prev, unfinished), _mm_subs_epu8(prev, unfinished))) {
          stopped = true;
          break;
        }
        ascii += kUtf8Block;
      } else {
        const __m128i e = _mm_or_si128(_mm_or_si128(utf8_errors(v0, prev), utf8_errors(v1, v0)),
                                       _mm_or_si128(utf8_errors(v2, v1), utf8_errors(v3, v2)));
        if (!_mm_testz_si128(e, e)) {
          stopped = true;
          break;
        }
        // A unit for each byte but continuations, another for leads of four:
        // looked up by the high nibble, which the checks computed already.
        const __m128i per_nibble = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 2);
        const __m128i low_nibble = splat8(0x0F);
        auto units_of = [&](__m128i v) {
          return _mm_shuffle_epi8(per_nibble, _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble));
        };
        counts = _mm_add_epi8(counts, _mm_add_epi8(_mm_add_epi8(units_of(v0), units_of(v1)),
                                                   _mm_add_epi8(units_of(v2), units_of(v3))));
      }
      prev = v3;
      at += kUtf8Block;
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(counts, zero));
  }
  alignas(16) uint64_t halves[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(halves), sums);
  utf8_count_run_end(s, start, at, ascii + static_cast<TextIndex>(halves[0] + halves[1]), i, units);
}

// Nonzero bytes where cur (prev: the 16 bytes before it) has a continuation
// byte that no lead before it owes, or lacks one that a lead of two or three
// bytes owes; `cont` marks its continuation bytes.
__attribute__((always_inline)) inline __m128i utf8_misplaced(__m128i cur, __m128i prev, __m128i cont) {
  const __m128i owed = _mm_or_si128(_mm_subs_epu8(earlier<1>(cur, prev), splat8(0xBF)),
                                    _mm_subs_epu8(earlier<2>(cur, prev), splat8(0xDF)));
  return _mm_cmpeq_epi8(_mm_cmpeq_epi8(owed, _mm_setzero_si128()), cont);
}

// Counts for the stopping decoder alone (driver.h), 64 bytes a step: in text
// with no lead F0..FF its count depends only on where continuation bytes
// stand, which is all this checks; one unit a byte but continuations. Stops
// before the step that holds a misplaced continuation or a byte F0..FF and
// near the end, then steps back to a character's start.
__attribute__((always_inline)) inline void utf8_stopping_count_run(const uint8_t *s, TextIndex length, TextIndex &i,
                                                                   TextIndex &units) {
  const TextIndex start = i;
  TextIndex at = i;
  // A run of ASCII first; after it ASCII goes through the general formulas,
  // with no branch to mispredict where it alternates with other text.
  while (length - at >= kUtf8Block &&
         _mm_testz_si128(_mm_or_si128(_mm_or_si128(load128(s + at), load128(s + at + 16)),
                                      _mm_or_si128(load128(s + at + 32), load128(s + at + 48))),
                         splat8(0x80)))
    at += kUtf8Block;
  const __m128i zero = _mm_setzero_si128();
  __m128i prev = zero, sums = zero;
  bool stopped = false;
  while (!stopped && length - at >= kUtf8Block) {
    // Each step adds at most 4 to a lane of `conts`: 63 steps fit.
    __m128i conts = zero;
    for (int n = 0; n < 63 && length - at >= kUtf8Block; ++n) {
      const __m128i v0 = load128(s + at), v1 = load128(s + at + 16), v2 = load128(s + at + 32),
                    v3 = load128(s + at + 48);
      const __m128i c0 = _mm_cmplt_epi8(v0, splat8(0xC0)), c1 = _mm_cmplt_epi8(v1, splat8(0xC0)),
                    c2 = _mm_cmplt_epi8(v2, splat8(0xC0)), c3 = _mm_cmplt_epi8(v3, splat8(0xC0));
      const __m128i top = _mm_max_epu8(_mm_max_epu8(v0, v1), _mm_max_epu8(v2, v3));
      const __m128i bad = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(utf8_misplaced(v0, prev, c0), utf8_misplaced(v1, v0, c1)),
                       _mm_or_si128(utf8_misplaced(v2, v1, c2), utf8_misplaced(v3, v2, c3))),
          _mm_subs_epu8(top, splat8(0xEF)));
      if (!_mm_testz_si128(bad, bad)) {
        stopped = true;
        break;
      }
      conts = _mm_sub_epi8(conts, _mm_add_epi8(_mm_add_epi8(c0, c1), _mm_add_epi8(c2, c3)));
      prev = v3;
      at += kUtf8Block;
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(conts, zero));
  }
  alignas(16) uint64_t halves[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(halves), sums);
  const TextIndex continuations = static_cast<TextIndex>(halves[0] + halves[1]);
  utf8_count_run_end(s, start, at, at - start - continuations, i, units);
}

// Eight three-byte characters from the 24 bytes at b, as 8 units; false
// if they are not, checked in their lanes (kUtf8TripleForm).
__attribute__((always_inline)) inline bool utf8_eight_triples_checked(const uint8_t *b, __m128i &units) {
  const __m128i order = table128(kUtf8FourTriplesShuffle);
  const __m128i a = _mm_shuffle_epi8(load128(b), order), c = _mm_shuffle_epi8(load128(b + 12), order);
  const __m128i form = _mm_set1_epi32(kUtf8TripleForm), shape = _mm_set1_epi32(kUtf8TripleShape);
  units = _mm_packus_epi32(utf8_decode_triples(a), utf8_decode_triples(c));
  const __m128i top = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
  const __m128i bad = _mm_or_si128(
      _mm_or_si128(_mm_xor_si128(_mm_and_si128(a, form), shape), _mm_xor_si128(_mm_and_si128(c, form), shape)),
      _mm_or_si128(_mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800))),
                   _mm_cmpeq_epi16(top, _mm_setzero_si128())));
  return _mm_testz_si128(bad, bad);
}

// Widens ASCII from i while whole blocks of it fit the room.
__attribute__((always_inline)) inline void utf8_widen_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                          TextIndex room, TextIndex &units) {
  const __m128i zero = _mm_setzero_si128();
  while (length - i >= kUtf8Block && room - units >= kUtf8Block) {
    const uint8_t *b = s + i;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3))) != 0) return;
    __m128i *out = reinterpret_cast<__m128i *>(d + units);
    _mm_storeu_si128(out, _mm_unpacklo_epi8(v0, zero));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(v0, zero));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi8(v1, zero));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi8(v1, zero));
    _mm_storeu_si128(out + 4, _mm_unpacklo_epi8(v2, zero));
    _mm_storeu_si128(out + 5, _mm_unpackhi_epi8(v2, zero));
    _mm_storeu_si128(out + 6, _mm_unpacklo_epi8(v3, zero));
    _mm_storeu_si128(out + 7, _mm_unpackhi_epi8(v3, zero));
    i += kUtf8Block;
    units += kUtf8Block;
  }
}

// The leads of sixteen three-byte characters: bytes 0, 3, ..., 45.
constexpr uint64_t kUtf8SixteenTripleLeads = 0x249249249249;

// Decodes text other than ASCII from i, a character's start, while the
// text has a whole block and the bytes after it, and the room the block's
// units and what its decode writes past them: the block loop's blocks in a
// loop of their own that carries only its pointers. Stops before a block of
// ASCII (its own run) or one with an error, which the block loop then
// takes; a block that ends in sixteen three-byte characters hands over to
// their run.
__attribute__((always_inline)) inline void utf8_char_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                         TextIndex room, TextIndex &units) {
  if (length - i < kUtf8BlockReadable || room - units < kUtf8BlockWritable) return;
  const uint8_t *p = s + i;
  const uint8_t *const p_end = s + length - kUtf8BlockReadable;
  RtChar *q = d + units;
  RtChar *const q_end = d + room - kUtf8BlockWritable;
  // What the last block's decode overwrites past its units, put back at
  // the end; any other block's overshoot (8 units) is covered by what
  // follows it: a block's units (at least 15) or eight triples.
  __m128i after = _mm_setzero_si128();
  RtChar *after_at = nullptr;
  while (p <= p_end && q <= q_end) {
    const Utf8BlockMasks k = utf8_block_scan(p, kUtf8Block);
    if (k.ascii || k.malformed) break;
    const int count = utf8_block_units(k);
    after = load128(q + count);
    after_at = q + count;
    utf8_block_decode(p, k, q);
    q += count;
    p += k.end;
    if (k.end >= 48 && (k.leads >> (k.end - 48) & bits_below(48)) == kUtf8SixteenTripleLeads) {
      __m128i eight;
      while (p <= p_end && q <= q_end && utf8_eight_triples_checked(p, eight)) {
        store128(q, eight);
        p += 24;
        q += 8;
        after_at = nullptr;
      }
    }
  }
  if (after_at != nullptr) store128(after_at, after);
  i = p - s;
  units = q - d;
}

struct Sse41Utf8 {
  static constexpr int kStretch = 16;
  static constexpr TextIndex kScalarBytes = 0;
  static constexpr bool kWidensAsciiRuns = true;

  static Utf8BlockMasks scan(const uint8_t *b, int n) { return utf8_block_scan(b, n); }
  static void fill_padded(uint8_t *p, const uint8_t *b, int left) {
    for (int k = 0; k < kUtf8BlockReadable; k += 16)
      _mm_store_si128(reinterpret_cast<__m128i *>(p + k), utf8_padded_chunk(b, left, k));
  }
  static void decode(const uint8_t *b, const Utf8BlockMasks &k, RtChar *out) { utf8_block_decode(b, k, out); }
  static void widen_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d, TextIndex room, TextIndex &units) {
    utf8_widen_run(s, length, i, d, room, units);
  }
  static void count_run(const uint8_t *s, TextIndex length, TextIndex &i, TextIndex &units) {
    utf8_count_run(s, length, i, units);
  }
  __attribute__((noinline)) static void char_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                 TextIndex room, TextIndex &units) {
    utf8_char_run(s, length, i, d, room, units);
  }
  static void utf8_to_utf16_bulk(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d, TextIndex room,
                                 TextIndex &units) {
    utf8_blocks_bulk<Sse41Utf8>(s, length, i, d, room, units);
  }
  static void utf8_to_utf16_stopping_count_bulk(const uint8_t *s, TextIndex length, TextIndex &i, TextIndex &units) {
    if (length - i >= 4 * kUtf8Block) utf8_stopping_count_run(s, length, i, units);
    utf8_blocks_bulk<Sse41Utf8>(s, length, i, nullptr, 0, units);
  }
};

}  // namespace

int32_t sse41_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size) {
  return utf8_to_utf16_stopping_driver<Sse41Utf8>(source, length, destination, size);
}

int64_t sse41_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room) {
  return utf8_to_utf16_replacing_driver<Sse41Utf8>(source, length, destination, room);
}

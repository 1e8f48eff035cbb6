// The AVX2 kernel, UTF-8 to UTF-16: the block loop of utf8_blocks.h behind
// the shared driver, with two 256-bit registers a block. A block is checked
// whole by the nibble lookups and counted from its masks; a converting pass
// then decodes it at fixed places, every byte's lane computing the unit it
// ends, the lanes of units packed by shuffles that its end-of-character mask
// chooses. Runs of text other than ASCII go in a loop of their own, and
// runs of three-byte characters (CJK) in whole shuffles, checked in their
// lanes. The last few bytes, and short texts, go one character at a time.
#include <immintrin.h>

#include "text/kernels/avx2.h"
#include "text/kernels/driver.h"
#include "text/kernels/utf8_blocks.h"

namespace {

inline __m256i load256(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline __m256i splat8(int b) { return _mm256_set1_epi8(static_cast<char>(b)); }
inline __m256i table256(const uint8_t *t) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(t)));
}
inline uint64_t mask64(__m256i lo, __m256i hi) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// The bytes of cur moved up by N places, the last N of prev below them.
template <int N>
inline __m256i earlier(__m256i cur, __m256i prev) {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - N);
}

// Nonzero bytes where cur is ill-formed UTF-8, prev being the 32 bytes
// before it.
__attribute__((always_inline)) inline __m256i utf8_errors(__m256i cur, __m256i prev) {
  const __m256i low_nibble = splat8(0x0F);
  __m256i prev1 = earlier<1>(cur, prev);
  __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(table256(kUtf8Nibbles.prev_high), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
          _mm256_shuffle_epi8(table256(kUtf8Nibbles.prev_low), _mm256_and_si256(prev1, low_nibble))),
      _mm256_shuffle_epi8(table256(kUtf8Nibbles.cur_high), _mm256_and_si256(_mm256_srli_epi16(cur, 4), low_nibble)));
  // 0x80 where the byte two places back leads three or more bytes, or the
  // one three back four.
  __m256i owed = _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(earlier<2>(cur, prev), splat8(0xE0 - 0x80)),
                                                  _mm256_subs_epu8(earlier<3>(cur, prev), splat8(0xF0 - 0x80))),
                                  splat8(kUtf8TwoContinuations));
  return _mm256_xor_si256(pairs, owed);
}

// A block's masks, and its bytes for the decode.
struct Avx2Block : Utf8BlockMasks {
  __m256i v0, v1;
};

// Scans the 64 bytes at b, of which `n` are text; with n = 64 the text may
// go on past them (b then has kUtf8BlockReadable bytes), otherwise zeros follow.
__attribute__((always_inline)) inline Avx2Block utf8_block_scan(const uint8_t *b, int n) {
  Avx2Block k;
  const __m256i v0 = load256(b), v1 = load256(b + 32);
  k.v0 = v0;
  k.v1 = v1;
  k.malformed = false;
  if (_mm256_testz_si256(_mm256_or_si256(v0, v1), splat8(0x80))) {
    k.end = n;
    k.ascii = true;
    k.leads = ~uint64_t{0};
    k.fours = 0;
    return k;
  }
  k.ascii = false;
  // Signed compares: 0x80..0xBF are the bytes below 0xC0 taken as -64.
  k.leads = ~mask64(_mm256_cmpgt_epi8(splat8(0xC0), v0), _mm256_cmpgt_epi8(splat8(0xC0), v1));
  k.fours = 0;
  const __m256i top = _mm256_max_epu8(v0, v1);
  if (!_mm256_testz_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(top, splat8(0xF0)), top), splat8(0x80))) {
    k.fours = mask64(_mm256_cmpeq_epi8(_mm256_max_epu8(v0, splat8(0xF0)), v0),
                     _mm256_cmpeq_epi8(_mm256_max_epu8(v1, splat8(0xF0)), v1));
  }
  int end = n == kUtf8Block ? utf8_block_cut(b) : n;
  // Text shorter than a register is followed by zeros there, which show a
  // character cut by its end in the first register already.
  const __m256i e0 = utf8_errors(v0, _mm256_setzero_si256());
  const __m256i e1 = n >= 32 ? utf8_errors(v1, v0) : _mm256_setzero_si256();
  if (!_mm256_testz_si256(_mm256_or_si256(e0, e1), _mm256_or_si256(e0, e1))) {
    const __m256i zero = _mm256_setzero_si256();
    int first = lowest_bit(~mask64(_mm256_cmpeq_epi8(e0, zero), _mm256_cmpeq_epi8(e1, zero)));
    end = utf8_end_before_error(k.leads, first, end);
    k.malformed = true;
  }
  k.end = end;
  return k;
}

inline __m256i gather_pair(uint32_t low_keep, uint32_t high_keep) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(kUtf8LaneGather.shuffle[low_keep]))),
      _mm_load_si128(reinterpret_cast<const __m128i *>(kUtf8LaneGather.shuffle[high_keep])), 1);
}

// Decodes the characters of one to three bytes that end in the 32 bytes of
// v (prev: the 32 before them), where `ends` has a bit. Each byte that ends
// a character gets the two bytes of its code point, computed a byte at a
// time: the low one from its own 6 bits (7 for ASCII) and 2 of the byte
// before, the high one from 4 bits of the byte before and those of a lead
// of three two places back. May store 8 units past the last.
__attribute__((always_inline)) inline void utf8_decode32_short(__m256i v, __m256i prev, uint32_t ends, RtChar *out) {
  const __m256i back1 = earlier<1>(v, prev), back2 = earlier<2>(v, prev);
  const __m256i cont = _mm256_cmpgt_epi8(splat8(0xC0), v);  // 0x80..0xBF, signed
  const __m256i third = _mm256_cmpeq_epi8(_mm256_max_epu8(back2, splat8(0xE0)), back2);
  // The 16-bit shifts move bits across bytes; the masks keep each byte's own.
  const __m256i low = _mm256_or_si256(
      _mm256_and_si256(v, splat8(0x7F)),
      _mm256_and_si256(_mm256_and_si256(_mm256_slli_epi16(back1, 6), splat8(0xC0)), cont));
  const __m256i high = _mm256_or_si256(
      _mm256_and_si256(_mm256_and_si256(_mm256_srli_epi16(back1, 2), splat8(0x0F)), cont),
      _mm256_and_si256(_mm256_and_si256(_mm256_slli_epi16(back2, 4), splat8(0xF0)), third));
  // Units of bytes 0-7 and 16-23, then of 8-15 and 24-31.
  const __m256i units_a = _mm256_unpacklo_epi8(low, high), units_b = _mm256_unpackhi_epi8(low, high);
  const uint32_t m0 = ends & 0xFF, m1 = ends >> 8 & 0xFF, m2 = ends >> 16 & 0xFF, m3 = ends >> 24;
  const __m256i a = _mm256_shuffle_epi8(units_a, gather_pair(m0, m2));
  const __m256i b = _mm256_shuffle_epi8(units_b, gather_pair(m1, m3));
  const int n0 = __builtin_popcount(m0), n1 = n0 + __builtin_popcount(m1), n2 = n1 + __builtin_popcount(m2);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(a));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n0), _mm256_castsi256_si128(b));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n1), _mm256_extracti128_si256(a, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n2), _mm256_extracti128_si256(b, 1));
}

// The bytes of eight three-byte characters, the 24 bytes at in, a
// character a 32-bit lane as kUtf8FourTriplesShuffle lays them: four in
// each half of the register.
__attribute__((always_inline)) inline __m256i utf8_triple_lanes(const uint8_t *in) {
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12)), 1);
  return _mm256_shuffle_epi8(v, table256(kUtf8FourTriplesShuffle));
}

// Their code points, as utf8_decode_triples, a register at a time.
__attribute__((always_inline)) inline __m256i utf8_decode_triple_lanes(__m256i s) {
  return _mm256_madd_epi16(
      _mm256_maddubs_epi16(_mm256_and_si256(s, _mm256_set1_epi32(kUtf8KeepTriples)), _mm256_set1_epi32(0x40014001)),
      _mm256_set1_epi32(0x10000001));
}

// The code points of the eight characters at in, four a half register.
__attribute__((always_inline)) inline __m256i utf8_eight_triples(const uint8_t *in) {
  return utf8_decode_triple_lanes(utf8_triple_lanes(in));
}

// Sixteen three-byte characters from the 48 bytes at in, as 16 units.
__attribute__((always_inline)) inline void utf8_decode_sixteen_triples(const uint8_t *in, RtChar *out) {
  // Units 0-3, 8-11, 4-7, 12-15 after the pack: the permute puts them in order.
  const __m256i packed = _mm256_packus_epi32(utf8_eight_triples(in), utf8_eight_triples(in + 24));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute4x64_epi64(packed, 0xD8));
}

// Decodes 16 bytes of well-formed text held one a 16-bit lane in w, with
// the bytes one, two and three places before each in back1..back3: each
// lane gets the unit its byte ends, the low surrogate where it ends a
// character of four bytes and the high one where it is the third byte of
// one. The lanes `keep` has a bit for are stored, packed; returns their
// number. May store 8 units past them.
__attribute__((always_inline)) inline int utf8_decode_chunk(__m256i w, __m256i back1, __m256i back2, __m256i back3,
                                                            uint32_t keep, RtChar *out) {
  auto splat = [](int u) { return _mm256_set1_epi16(static_cast<short>(u)); };
  // Characters of one to three bytes: the shifts drop the marker bits of a
  // lead of three; a lead of two or a middle continuation keeps 6 bits with
  // bit 5 clear or its own.
  const __m256i is_cont = _mm256_cmpeq_epi16(_mm256_and_si256(w, splat(0xC0)), splat(0x80));
  const __m256i third = _mm256_cmpgt_epi16(back2, splat(0xDF));
  __m256i unit = _mm256_or_si256(
      _mm256_and_si256(w, splat(0x7F)),
      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(_mm256_and_si256(back1, splat(0x3F)), 6), is_cont),
                      _mm256_and_si256(_mm256_slli_epi16(back2, 12), third)));
  // A character F0..F4 c1 c2 c3: D7C0 + (lead & 7) << 8 + (c1 & 3F) << 2 +
  // (c2 >> 4 & 3) in the lane of c2, DC00 | (c2 & F) << 6 | (c3 & 3F) in
  // that of c3.
  const __m256i high = _mm256_add_epi16(
      _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(back2, splat(7)), 8),
                                      _mm256_and_si256(_mm256_slli_epi16(back1, 2), splat(0xFC))),
                      _mm256_and_si256(_mm256_srli_epi16(w, 4), splat(3))),
      splat(0xD7C0));
  const __m256i low = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(back1, 6), splat(0x3C0)), _mm256_and_si256(w, splat(0x3F))),
      splat(0xDC00));
  unit = _mm256_blendv_epi8(unit, high, _mm256_cmpgt_epi16(back2, splat(0xEF)));
  unit = _mm256_blendv_epi8(unit, low, _mm256_cmpgt_epi16(back3, splat(0xEF)));
  const __m256i packed = _mm256_shuffle_epi8(unit, gather_pair(keep & 0xFF, keep >> 8));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + __builtin_popcount(keep & 0xFF)),
                   _mm256_extracti128_si256(packed, 1));
  return __builtin_popcount(keep);
}

// As utf8_decode_chunk, the 16 bytes at in, which start a character: zeros
// stand for the bytes before them.
__attribute__((always_inline)) inline int utf8_decode_chunk_at_start(const uint8_t *in, uint32_t keep, RtChar *out) {
  const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
  const __m256i below = _mm256_permute2x128_si256(w, w, 0x08);  // zero, then the low half
  return utf8_decode_chunk(w, _mm256_alignr_epi8(w, below, 14), _mm256_alignr_epi8(w, below, 12),
                           _mm256_alignr_epi8(w, below, 10), keep, out);
}

// The end-of-character mask of sixteen three-byte characters.
constexpr uint64_t kUtf8SixteenTriples = 0x924924924924;

// Decodes the characters of one to three bytes of the block at b (v0, v1:
// its bytes) that end where `ends` has a bit. May store 8 units past the
// last.
__attribute__((always_inline)) inline void utf8_decode_short_block(const uint8_t *b, __m256i v0, __m256i v1,
                                                                   uint64_t ends, RtChar *out) {
  if ((ends & bits_below(48)) == kUtf8SixteenTriples) {
    // Sixteen three-byte characters in the first 48 bytes (CJK): whole
    // shuffles of 24 bytes, no masks; the last 16 start a character.
    utf8_decode_sixteen_triples(b, out);
    const uint32_t last = static_cast<uint32_t>(ends >> 48);
    if (last != 0) utf8_decode_chunk_at_start(b + 48, last, out + 16);
    return;
  }
  // Two halves, each the characters that end in it: the second waits for
  // the first only for where its output goes.
  const uint32_t ends0 = static_cast<uint32_t>(ends), ends1 = static_cast<uint32_t>(ends >> 32);
  utf8_decode32_short(v0, _mm256_setzero_si256(), ends0, out);
  if (ends1 != 0) utf8_decode32_short(v1, v0, ends1, out + __builtin_popcount(ends0));
}

// Decodes the characters of the block at b up to `end` when some have four
// bytes: 16 bytes a step at fixed places, so that no step waits for where
// the one before ended. `keep` marks the lanes that hold units: each
// character's last byte and the third of a four-byte one. May store 8 units
// past the last.
__attribute__((always_inline)) inline void utf8_decode_block_with_fours(const uint8_t *b, uint64_t keep, int end,
                                                                        RtChar *out) {
  out += utf8_decode_chunk_at_start(b, static_cast<uint32_t>(keep & 0xFFFF), out);
  for (int p = 16; p < end; p += 16) {
    auto widened = [&](int at) {
      return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + at)));
    };
    out += utf8_decode_chunk(widened(p), widened(p - 1), widened(p - 2), widened(p - 3),
                             static_cast<uint32_t>(keep >> p & 0xFFFF), out);
  }
}

// Decodes the whole characters of the block at b, up to `end`, to out.
__attribute__((always_inline)) inline void utf8_block_decode(const uint8_t *b, const Avx2Block &k, RtChar *out) {
  if (k.ascii) {
    for (int p = 0; p < kUtf8Block; p += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + p),
                          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p))));
    return;
  }
  // Bit p: byte p ends a character (the next one is not a continuation).
  const uint64_t ends = (k.leads >> 1 | uint64_t{1} << 63) & bits_below(k.end);
  if ((k.fours & bits_below(k.end)) == 0) {
    utf8_decode_short_block(b, k.v0, k.v1, ends, out);
    return;
  }
  utf8_decode_block_with_fours(b, ends | (k.fours & bits_below(k.end)) << 2, k.end, out);
}

// UTF-16 units a byte of well-formed text adds, by its high nibble: one for
// ASCII and each lead, two for a lead of four, none for a continuation.
alignas(16) constexpr uint8_t kUtf8UnitsByHighNibble[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 2};

// Counts the units of well-formed text from i, 64 bytes a step, the 32
// bytes before each step carried for its checks and the counts kept in
// vectors. Stops before the step that holds an error and near the end, then
// steps back to a character's start (utf8_count_run_end).
__attribute__((always_inline)) inline void utf8_count_run(const uint8_t *s, TextIndex length, TextIndex &i,
                                                          TextIndex &units) {
  const TextIndex start = i;
  TextIndex at = i, ascii = 0;
  const __m256i zero = _mm256_setzero_si256();
  // Bytes of the previous register that leave a character unfinished.
  const __m256i unfinished = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                                              static_cast<char>(0xDF), static_cast<char>(0xBF));
  __m256i prev = zero, sums = zero;
  bool stopped = false;
  while (!stopped && length - at >= kUtf8Block) {
    // Each step adds at most 4 to a lane of `counts`: 63 steps fit.
    __m256i counts = zero;
    for (int n = 0; n < 63 && length - at >= kUtf8Block; ++n) {
      const __m256i v0 = load256(s + at), v1 = load256(s + at + 32);
      if (_mm256_testz_si256(_mm256_or_si256(v0, v1), splat8(0x80))) {
        if (!_mm256_testz_si256(_mm256_subs_epu8(prev, unfinished), _mm256_subs_epu8(prev, unfinished))) {
          stopped = true;
          break;
        }
        ascii += kUtf8Block;
      } else {
        const __m256i e = _mm256_or_si256(utf8_errors(v0, prev), utf8_errors(v1, v0));
        if (!_mm256_testz_si256(e, e)) {
          stopped = true;
          break;
        }
        // The units of each byte by its high nibble, the one the checks
        // looked up too.
        const __m256i units_by_high = table256(kUtf8UnitsByHighNibble);
        const __m256i low_nibble = splat8(0x0F);
        counts = _mm256_add_epi8(
            counts,
            _mm256_add_epi8(_mm256_shuffle_epi8(units_by_high, _mm256_and_si256(_mm256_srli_epi16(v0, 4), low_nibble)),
                            _mm256_shuffle_epi8(units_by_high, _mm256_and_si256(_mm256_srli_epi16(v1, 4), low_nibble))));
      }
      prev = v1;
      at += kUtf8Block;
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(counts, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), sums);
  utf8_count_run_end(s, start, at, ascii + static_cast<TextIndex>(lanes[0] + lanes[1] + lanes[2] + lanes[3]), i, units);
}

// Nonzero bytes where a register has a continuation byte that no lead before
// it owes, or lacks one that a lead of two or three bytes owes: back1 and
// back2 are its bytes moved up one and two places, `cont` marks its
// continuation bytes.
__attribute__((always_inline)) inline __m256i utf8_misplaced(__m256i back1, __m256i back2, __m256i cont) {
  const __m256i owed = _mm256_or_si256(_mm256_subs_epu8(back1, splat8(0xBF)), _mm256_subs_epu8(back2, splat8(0xDF)));
  return _mm256_cmpeq_epi8(_mm256_cmpeq_epi8(owed, _mm256_setzero_si256()), cont);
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
  // A run of ASCII first, two blocks a step; after it ASCII goes through the
  // general formulas, with no branch to mispredict where it alternates with
  // other text.
  while (length - at >= 2 * kUtf8Block &&
         _mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(load256(s + at), load256(s + at + 32)),
                                            _mm256_or_si256(load256(s + at + 64), load256(s + at + 96))),
                            splat8(0x80)))
    at += 2 * kUtf8Block;
  // Whether the step at p holds an error; subtracts its continuations from
  // conts. The bytes one and two places back are loaded again rather than
  // carried from the step before, which leaves the 32-bit build registers
  // enough for its sums; the first step, whose bytes before may not be
  // text, has them as zeros.
  const auto step = [](const uint8_t *p, __m256i back1_0, __m256i back2_0, __m256i &conts) {
    const __m256i v0 = load256(p), v1 = load256(p + 32);
    const __m256i c0 = _mm256_cmpgt_epi8(splat8(0xC0), v0), c1 = _mm256_cmpgt_epi8(splat8(0xC0), v1);
    const __m256i bad = _mm256_or_si256(
        _mm256_or_si256(utf8_misplaced(back1_0, back2_0, c0), utf8_misplaced(load256(p + 31), load256(p + 30), c1)),
        _mm256_subs_epu8(_mm256_max_epu8(v0, v1), splat8(0xEF)));
    if (!_mm256_testz_si256(bad, bad)) return true;
    conts = _mm256_sub_epi8(conts, _mm256_add_epi8(c0, c1));
    return false;
  };
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;
  bool stopped = false;
  if (length - at >= kUtf8Block) {
    const __m256i v0 = load256(s + at);
    __m256i conts = zero;
    stopped = step(s + at, earlier<1>(v0, zero), earlier<2>(v0, zero), conts);
    if (!stopped) {
      sums = _mm256_sad_epu8(conts, zero);
      at += kUtf8Block;
    }
  }
  while (!stopped && length - at >= kUtf8Block) {
    // Each step adds at most 2 to a lane of `conts`: 127 steps fit.
    __m256i conts = zero;
    for (int n = 0; n < 127 && length - at >= kUtf8Block; ++n) {
      if (step(s + at, load256(s + at - 1), load256(s + at - 2), conts)) {
        stopped = true;
        break;
      }
      at += kUtf8Block;
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(conts, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), sums);
  const TextIndex continuations = static_cast<TextIndex>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
  utf8_count_run_end(s, start, at, at - start - continuations, i, units);
}

// Widens ASCII from i while whole blocks of it fit the room.
__attribute__((always_inline)) inline void utf8_widen_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                          TextIndex room, TextIndex &units) {
  while (length - i >= kUtf8Block && room - units >= kUtf8Block) {
    const uint8_t *b = s + i;
    if (!_mm256_testz_si256(_mm256_or_si256(load256(b), load256(b + 32)), splat8(0x80))) return;
    for (int p = 0; p < kUtf8Block; p += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + units + p),
                          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p))));
    i += kUtf8Block;
    units += kUtf8Block;
  }
}

// Eight three-byte characters from the 24 bytes at in, as utf8_eight_triples
// gives them, and in `bad` a nonzero bit unless they are well-formed,
// checked in their lanes (kUtf8TripleForm).
__attribute__((always_inline)) inline __m256i utf8_eight_triples_checked(const uint8_t *in, __m256i &bad) {
  const __m256i s = utf8_triple_lanes(in);
  const __m256i cp = utf8_decode_triple_lanes(s);
  const __m256i top = _mm256_and_si256(cp, _mm256_set1_epi32(0xF800));
  bad = _mm256_or_si256(
      _mm256_xor_si256(_mm256_and_si256(s, _mm256_set1_epi32(kUtf8TripleForm)), _mm256_set1_epi32(kUtf8TripleShape)),
      _mm256_or_si256(_mm256_cmpeq_epi32(top, _mm256_set1_epi32(0xD800)),
                      _mm256_cmpeq_epi32(top, _mm256_setzero_si256())));
  return cp;
}

// A run of three-byte characters in the run below, from p: decodes them
// sixteen (48 bytes) at a time while they go on and the run's bounds (the
// last block's start and room) allow, then a last eight if they are whole
// and sixteen went before. Takes nothing where the first sixteen are not
// whole, which then go as a block.
__attribute__((always_inline)) inline void utf8_triples_run(const uint8_t *&p, RtChar *&q, const uint8_t *p_end,
                                                            RtChar *q_end) {
  const uint8_t *const start = p;
  // Sixteen characters read 52 bytes (the last load, from byte 36) and
  // write 16 units: a block's bounds hold them. At most 96 bytes, then the
  // run's loop looks again: longer, the 32-bit build's other loops lose.
  for (int k = 0; k < 2 && p <= p_end && q <= q_end; ++k) {
    __m256i bad0, bad1;
    const __m256i cp0 = utf8_eight_triples_checked(p, bad0), cp1 = utf8_eight_triples_checked(p + 24, bad1);
    if (!_mm256_testz_si256(_mm256_or_si256(bad0, bad1), _mm256_or_si256(bad0, bad1))) {
      if (p != start && _mm256_testz_si256(bad0, bad0)) {
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(cp0, cp0), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm256_castsi256_si128(packed));
        p += 24;
        q += 8;
      }
      return;
    }
    // Units 0-3, 8-11, 4-7, 12-15 after the pack: the permute puts them in order.
    const __m256i packed = _mm256_packus_epi32(cp0, cp1);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q), _mm256_permute4x64_epi64(packed, 0xD8));
    p += 48;
    q += 16;
  }
}

// Decodes text other than ASCII (Latin, Greek, Cyrillic, CJK, emoji, mixed
// with ASCII) from i, a character's start, while the text has a whole block
// and the bytes after it, and the room the block's units and what its
// decode writes past them: a loop of its own that carries only its pointers
// (the 32-bit build keeps them in registers). Stops before a block of ASCII
// (its own run) or with an error, which the block loop then takes.
//
// Where the first 32 bytes are three-byte characters, a run of them goes
// in whole shuffles as far as they go. Any other step is a block, ending
// before a character its last bytes cut, as the block loop's blocks do.
__attribute__((always_inline)) inline void utf8_char_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                         TextIndex room, TextIndex &units) {
  if (length - i < kUtf8BlockReadable || room - units < kUtf8BlockWritable) return;
  // The leads of three registers of three-byte characters: bytes 0, 3, ...,
  // then the same pattern one and two places on.
  constexpr uint32_t kLeads0 = 0x49249249u;
  const uint8_t *p = s + i;
  const uint8_t *const text_end = s + length;
  const uint8_t *const p_end = text_end - kUtf8BlockReadable;
  RtChar *q = d + units;
  RtChar *const q_end = d + room - kUtf8BlockWritable;
  // What the last block's decode overwrites past its units, put back at
  // the end; any other block's overshoot is covered by what follows it: a
  // block's units (at least 16) or a step's groups of eight.
  __m128i after = _mm_setzero_si128();
  RtChar *after_at = nullptr;
  while (p <= p_end && q <= q_end) {
    const __m256i v0 = load256(p);
    // Signed compares: 0x80..0xBF are the bytes below 0xC0 taken as -64.
    const uint32_t cont0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(splat8(0xC0), v0)));
    if (cont0 == ~kLeads0) {
      // Triples the run does not take go as a block.
      const uint8_t *const from = p;
      utf8_triples_run(p, q, p_end, q_end);
      if (p != from) {
        after_at = nullptr;
        continue;
      }
    }
    const __m256i v1 = load256(p + 32);
    const __m256i top = _mm256_max_epu8(v0, v1);
    if (_mm256_testz_si256(top, splat8(0x80))) break;
    const __m256i e = _mm256_or_si256(utf8_errors(v0, _mm256_setzero_si256()), utf8_errors(v1, v0));
    if (!_mm256_testz_si256(e, e)) break;
    const uint64_t cont1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(splat8(0xC0), v1)));
    const uint64_t leads = ~(cont0 | cont1 << 32);
    const int end = utf8_block_cut(p);
    const uint64_t ends = (leads >> 1 | uint64_t{1} << 63) & bits_below(end);
    // Leads of four (F0..F4: the checks let no byte above through) add
    // the lanes of their high surrogates to those of units.
    const bool fours = !_mm256_testz_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(top, splat8(0xF0)), top), splat8(0x80));
    uint64_t keep = ends;
    if (fours)
      keep |= (mask64(_mm256_cmpeq_epi8(_mm256_max_epu8(v0, splat8(0xF0)), v0),
                      _mm256_cmpeq_epi8(_mm256_max_epu8(v1, splat8(0xF0)), v1)) &
               bits_below(end))
              << 2;
    const int count = __builtin_popcountll(keep);
    after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + count));
    after_at = q + count;
    if (fours) utf8_decode_block_with_fours(p, keep, end, q);
    else utf8_decode_short_block(p, v0, v1, ends, q);
    q += count;
    p += end;
  }
  if (after_at != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i *>(after_at), after);
  i = p - s;
  units = q - d;
}

struct Avx2Utf8 {
  static constexpr int kStretch = 16;
  // Below this many bytes left, characters are taken one at a time: a
  // block's fixed work (the zero-padded copy, a whole register's checks, the
  // exact copy-out) costs more than a few characters (more characters,
  // mixed in length, cost more in mispredicted branches).
  static constexpr TextIndex kScalarBytes = 16;
  static constexpr bool kWidensAsciiRuns = true;

  static Avx2Block scan(const uint8_t *b, int n) { return utf8_block_scan(b, n); }
  static void fill_padded(uint8_t *p, const uint8_t *b, int left) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(p),
                       _mm256_set_m128i(utf8_padded_chunk(b, left, 16), utf8_padded_chunk(b, left, 0)));
    _mm256_store_si256(reinterpret_cast<__m256i *>(p + 32),
                       _mm256_set_m128i(utf8_padded_chunk(b, left, 48), utf8_padded_chunk(b, left, 32)));
    _mm_store_si128(reinterpret_cast<__m128i *>(p + 64), utf8_padded_chunk(b, left, 64));
  }
  static void decode(const uint8_t *b, const Avx2Block &k, RtChar *out) { utf8_block_decode(b, k, out); }
  static void count_run(const uint8_t *s, TextIndex length, TextIndex &i, TextIndex &units) {
    utf8_count_run(s, length, i, units);
  }
  static void widen_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d, TextIndex room, TextIndex &units) {
    utf8_widen_run(s, length, i, d, room, units);
  }
  // Not inlined: the block loop keeps its registers for its own blocks,
  // and a call costs little to a run.
  __attribute__((noinline)) static void char_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                 TextIndex room, TextIndex &units) {
    utf8_char_run(s, length, i, d, room, units);
  }
  static void utf8_to_utf16_bulk(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d, TextIndex room,
                                 TextIndex &units) {
    utf8_blocks_bulk<Avx2Utf8>(s, length, i, d, room, units);
  }
  static void utf8_to_utf16_stopping_count_bulk(const uint8_t *s, TextIndex length, TextIndex &i, TextIndex &units) {
    if (length - i >= 4 * kUtf8Block) utf8_stopping_count_run(s, length, i, units);
    utf8_blocks_bulk<Avx2Utf8>(s, length, i, nullptr, 0, units);
  }
};

}  // namespace

int32_t avx2_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size) {
  return utf8_to_utf16_stopping_driver<Avx2Utf8>(source, length, destination, size);
}

int64_t avx2_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room) {
  return utf8_to_utf16_replacing_driver<Avx2Utf8>(source, length, destination, room);
}

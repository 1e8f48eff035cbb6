// The SSE4.1 kernel, UTF-16 to UTF-8: the block loop of utf16_blocks.h
// through the shared driver, a block being 16 units in two registers of 8
// (units 0-7 and 8-15), each step of the algorithm done on both. The halves
// keep the layout of the AVX2 kernel's two 128-bit lanes, so the packing
// tables and the stores' reach are the same.
#include <immintrin.h>
#include <string.h>

#include "text/kernels/driver.h"
#include "text/kernels/sse41.h"
#include "text/kernels/utf16_blocks.h"

namespace {

struct UnitPair {
  __m128i lo, hi;
};

struct Sse41Units {
  using Vec = UnitPair;
  static constexpr int kUnits = 16;
  // Of byte_bits(packs16(below 0x80, below 0x800)): the bits of the second.
  static constexpr uint32_t kBelow800Bits = 0xFF00FF00u;
  static constexpr uint32_t kFieldBits = 0xFFFFFFFFu;
  static constexpr int kMaxOvershoot = 15;
  // The loop of its own for text without surrogates gains nothing at 128
  // bits (utf16_plain_count_run).
  static constexpr bool kCountsPlainRuns = false;

  static __m128i load128(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
  static void store128(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

  static Vec load(const RtChar *p) { return {load128(p), load128(p + 8)}; }
  static Vec set16(int u) {
    __m128i x = _mm_set1_epi16(static_cast<short>(u));
    return {x, x};
  }
  static Vec and_(Vec a, Vec b) { return {_mm_and_si128(a.lo, b.lo), _mm_and_si128(a.hi, b.hi)}; }
  static Vec or_(Vec a, Vec b) { return {_mm_or_si128(a.lo, b.lo), _mm_or_si128(a.hi, b.hi)}; }
  static Vec andnot(Vec a, Vec b) { return {_mm_andnot_si128(a.lo, b.lo), _mm_andnot_si128(a.hi, b.hi)}; }
  static Vec cmpeq16(Vec a, Vec b) { return {_mm_cmpeq_epi16(a.lo, b.lo), _mm_cmpeq_epi16(a.hi, b.hi)}; }
  static Vec add16(Vec a, Vec b) { return {_mm_add_epi16(a.lo, b.lo), _mm_add_epi16(a.hi, b.hi)}; }
  static Vec add32(Vec a, Vec b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
  template <int n>
  static Vec slli16(Vec a) { return {_mm_slli_epi16(a.lo, n), _mm_slli_epi16(a.hi, n)}; }
  template <int n>
  static Vec srli16(Vec a) { return {_mm_srli_epi16(a.lo, n), _mm_srli_epi16(a.hi, n)}; }
  static Vec blendv8(Vec a, Vec b, Vec take_b) {
    return {_mm_blendv_epi8(a.lo, b.lo, take_b.lo), _mm_blendv_epi8(a.hi, b.hi, take_b.hi)};
  }
  static Vec packs16(Vec a, Vec b) { return {_mm_packs_epi16(a.lo, b.lo), _mm_packs_epi16(a.hi, b.hi)}; }
  static Vec unpacklo16(Vec a, Vec b) { return {_mm_unpacklo_epi16(a.lo, b.lo), _mm_unpacklo_epi16(a.hi, b.hi)}; }
  static Vec unpackhi16(Vec a, Vec b) { return {_mm_unpackhi_epi16(a.lo, b.lo), _mm_unpackhi_epi16(a.hi, b.hi)}; }
  static uint32_t byte_bits(Vec a) {
    return static_cast<uint32_t>(_mm_movemask_epi8(a.lo)) | static_cast<uint32_t>(_mm_movemask_epi8(a.hi)) << 16;
  }
  static bool all_zero(Vec a) {
    __m128i x = _mm_or_si128(a.lo, a.hi);
    return _mm_testz_si128(x, x) != 0;
  }
  static bool all_ascii(Vec a) { return _mm_testz_si128(_mm_or_si128(a.lo, a.hi), _mm_set1_epi16(static_cast<short>(0xFF80))) != 0; }

  // One bit a unit of a pair of registers of 16-bit masks.
  static uint32_t unit_bits(Vec m) { return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(m.lo, m.hi))); }
  // The inverse: a 16-bit mask in each lane whose bit is set.
  static Vec lanes_of(uint32_t bits) {
    const __m128i each = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    __m128i lo = _mm_set1_epi16(static_cast<short>(bits & 0xFF)), hi = _mm_set1_epi16(static_cast<short>(bits >> 8 & 0xFF));
    return {_mm_cmpeq_epi16(_mm_and_si128(lo, each), each), _mm_cmpeq_epi16(_mm_and_si128(hi, each), each)};
  }
  // The first n units (0 < n <= 16) from p, and zeros after them, through a
  // copy: SSE has no load that leaves the bytes past the end unread.
  static Vec load_partial(const RtChar *p, int n) {
    alignas(16) RtChar padded[16] = {};
    memcpy(padded, p, static_cast<size_t>(n) * sizeof(RtChar));
    return {_mm_load_si128(reinterpret_cast<const __m128i *>(padded)),
            _mm_load_si128(reinterpret_cast<const __m128i *>(padded + 8))};
  }
  // Each lane's next unit (0 after the last).
  static Vec next_units(Vec v) { return {_mm_alignr_epi8(v.hi, v.lo, 2), _mm_srli_si128(v.hi, 2)}; }
  // Each lane's previous unit (0 before the first).
  static Vec previous_units(Vec v) { return {_mm_slli_si128(v.lo, 2), _mm_alignr_epi8(v.hi, v.lo, 14)}; }

  static Vec sum_pairs16(Vec a) {
    const __m128i one = _mm_set1_epi16(1);
    return {_mm_madd_epi16(a.lo, one), _mm_madd_epi16(a.hi, one)};
  }
  static TextIndex sum32(Vec a) {
    __m128i x = _mm_add_epi32(a.lo, a.hi);
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    return _mm_cvtsi128_si32(x);
  }

  static __m128i row(const Utf16PackTable &t, uint32_t index) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(t.bytes[index]));
  }

  // 32 ASCII units as 32 bytes.
  static void store_ascii(Vec a, Vec b, char *out) {
    store128(out, _mm_packus_epi16(a.lo, a.hi));
    store128(out + 16, _mm_packus_epi16(b.lo, b.hi));
  }

  // Units below 0x800, their bytes in `pair`; `small` has a clear bit for
  // each unit of two bytes (bits 0-7 and 16-23).
  template <class Out>
  static int bytes_from_pair(Vec pair, uint32_t small, Out &out) {
    uint32_t m0 = ~small & 0xFF, m1 = ~small >> 16 & 0xFF;
    int first = 8 + __builtin_popcount(m0);
    int bytes = first + 8 + __builtin_popcount(m1);
    out.start(bytes);
    out.piece(0, _mm_shuffle_epi8(pair.lo, row(kUtf16OneTwoPacking, m0)));
    out.piece(first, _mm_shuffle_epi8(pair.hi, row(kUtf16OneTwoPacking, m1)));
    return bytes;
  }

  // Sixteen units of three bytes, in 32-bit lanes as for bytes_from_groups.
  template <class Out>
  static int bytes_from_threes(Vec lo, Vec hi, Out &out) {
    const __m128i order = _mm_setr_epi8(2, 0, 1, 6, 4, 5, 10, 8, 9, 14, 12, 13, -1, -1, -1, -1);
    out.start(48);
    out.piece(0, _mm_shuffle_epi8(lo.lo, order));
    out.piece(12, _mm_shuffle_epi8(hi.lo, order));
    out.piece(24, _mm_shuffle_epi8(lo.hi, order));
    out.piece(36, _mm_shuffle_epi8(hi.hi, order));
    return 48;
  }

  // Groups of four units in 32-bit lanes: units 0-3 and 8-11 in lo, 4-7 and
  // 12-15 in hi; `fields` has a byte of lengths for each group. Returns the
  // bytes less `less`, those of a unit the next block takes.
  template <class Out>
  static int bytes_from_groups(Vec lo, Vec hi, uint32_t fields, Out &out, int less) {
    uint32_t g0 = fields & 0xFF, g1 = fields >> 8 & 0xFF, g2 = fields >> 16 & 0xFF, g3 = fields >> 24;
    int at1 = 4 + __builtin_popcount(g0);
    int at2 = at1 + 4 + __builtin_popcount(g1);
    int at3 = at2 + 4 + __builtin_popcount(g2);
    int bytes = 16 + __builtin_popcount(fields) - less;
    out.start(bytes);
    out.piece(0, _mm_shuffle_epi8(lo.lo, row(kUtf16GroupPacking, g0)));
    out.piece(at1, _mm_shuffle_epi8(hi.lo, row(kUtf16GroupPacking, g1)));
    out.piece(at2, _mm_shuffle_epi8(lo.hi, row(kUtf16GroupPacking, g2)));
    out.piece(at3, _mm_shuffle_epi8(hi.hi, row(kUtf16GroupPacking, g3)));
    return bytes;
  }
};

// Counts the UTF-8 bytes of the text from i (null destination). Runs of 32
// units without surrogates take a shorter sum than the shared count's:
// 3 a unit, less 1 below 0x800 and 1 more below 0x80. A stretch with
// surrogates goes to utf16_blocks_count, cut where no pair is split, and
// so does the text's end.
template <bool kReplacing>
inline void sse41_utf16_count(const RtChar *s, TextIndex length, TextIndex &i, TextIndex &written) {
  constexpr int kStep = 32;
  constexpr TextIndex kSurrogateStretch = 1024;  // units handed over at a time
  const __m128i zero = _mm_setzero_si128(), high5 = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogates = _mm_set1_epi16(static_cast<short>(0xD800)), above7f = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i one = _mm_set1_epi16(1), ascii_step = _mm_set1_epi16(-8);
  // Units summed before the 32-bit lanes of the total are added up, few
  // enough that they cannot overflow.
  constexpr TextIndex kBatch = TextIndex{1} << 24;
  while (i < length) {
    __m128i total = zero;  // 32-bit lanes
    TextIndex units = 0;
    bool surrogate = false;
    while (length - i >= kStep && units < kBatch) {
      // Each 16-bit lane loses at most 8 a step: 2048 steps fit.
      __m128i acc = zero, any_surrogate = zero;
      TextIndex start = i;
      bool ascii_run = true;
      for (int n = 0; n < 2048 && length - i >= kStep; ++n) {
        const RtChar *p = s + i;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 24));
        // ASCII (English text, markup, identifiers) with one test a step:
        // each lane one byte, 3 less 2 for each of the four registers. Tried
        // after an ASCII step and every eighth, so that other text pays
        // little for it.
        if (ascii_run || (n & 7) == 0) {
          ascii_run = _mm_testz_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), above7f);
          if (ascii_run) {
            acc = _mm_add_epi16(acc, ascii_step);
            i += kStep;
            continue;
          }
        }
        auto less = [&](__m128i v) {
          const __m128i top = _mm_and_si128(v, high5);
          any_surrogate = _mm_or_si128(any_surrogate, _mm_cmpeq_epi16(top, surrogates));
          return _mm_add_epi16(_mm_cmpeq_epi16(top, zero), _mm_cmpeq_epi16(_mm_and_si128(v, above7f), zero));
        };
        const __m128i step = _mm_add_epi16(_mm_add_epi16(less(a), less(b)), _mm_add_epi16(less(c), less(d)));
        if (!_mm_testz_si128(any_surrogate, any_surrogate)) break;
        acc = _mm_add_epi16(acc, step);
        i += kStep;
      }
      total = _mm_add_epi32(total, _mm_madd_epi16(acc, one));
      units += i - start;
      surrogate = !_mm_testz_si128(any_surrogate, any_surrogate);
      if (surrogate) break;
    }
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0x4E));
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0xB1));
    written += 3 * units + _mm_cvtsi128_si32(total);
    if (length - i < kStep) break;
    if (!surrogate) continue;  // the batch is full
    // The stretch may not end in a high surrogate, whose low one is past it.
    TextIndex cut = length - i > kSurrogateStretch ? i + kSurrogateStretch : length;
    while (cut < length && cut > i && (s[cut - 1] & 0xFC00) == 0xD800) --cut;
    if (cut == i) cut = length;
    utf16_blocks_count<Sse41Units, kReplacing>(s, cut, i, written);
    if (i < cut) return;  // stopped before an unpaired high surrogate
  }
  if (i < length) utf16_blocks_count<Sse41Units, kReplacing>(s, length, i, written);
}

struct Sse41Utf16Kernel {
  static constexpr int kStretch = 16;
  static constexpr bool kReplacesInBulk = true;
  static void utf16_to_utf8_bulk(const RtChar *s, TextIndex length, TextIndex &i, char *d, TextIndex room,
                                 TextIndex &written) {
    if (d == nullptr) sse41_utf16_count<false>(s, length, i, written);
    else utf16_blocks_convert<Sse41Units, false>(s, length, i, d, room, written);
  }
  static void utf16_to_utf8_replacing_bulk(const RtChar *s, TextIndex length, TextIndex &i, char *d, TextIndex room,
                                           TextIndex &written) {
    if (d == nullptr) sse41_utf16_count<true>(s, length, i, written);
    else utf16_blocks_convert<Sse41Units, true>(s, length, i, d, room, written);
  }
};

}  // namespace

int32_t sse41_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size) {
  return utf16_to_utf8_stopping_driver<Sse41Utf16Kernel>(source, length, destination, size);
}

int64_t sse41_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room) {
  return utf16_to_utf8_replacing_driver<Sse41Utf16Kernel>(source, length, destination, room);
}

// The AVX2 kernel, UTF-16 to UTF-8: the block loop of utf16_blocks.h with
// 16 units a register, through the shared driver, and texts of a few units
// one unit at a time. The register's two 128-bit lanes hold units 0-7 and
// 8-15; the shuffles work within a lane.
#include <immintrin.h>

#include "text/kernels/avx2.h"
#include "text/kernels/driver.h"
#include "text/kernels/utf16_blocks.h"

namespace {

struct Avx2Units {
  using Vec = __m256i;
  static constexpr int kUnits = 16;
  // Of byte_bits(packs16(below 0x80, below 0x800)): the bits of the second.
  static constexpr uint32_t kBelow800Bits = 0xFF00FF00u;
  static constexpr uint32_t kFieldBits = 0xFFFFFFFFu;
  static constexpr int kMaxOvershoot = 15;
  // Text without surrogates is counted in a loop of its own after its first
  // step (utf16_plain_count_run).
  static constexpr bool kCountsPlainRuns = true;

  static Vec load(const RtChar *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static Vec set16(int u) { return _mm256_set1_epi16(static_cast<short>(u)); }
  static Vec and_(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec or_(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec andnot(Vec a, Vec b) { return _mm256_andnot_si256(a, b); }  // b & ~a
  static Vec cmpeq16(Vec a, Vec b) { return _mm256_cmpeq_epi16(a, b); }
  static Vec add16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
  static Vec add32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  template <int n>
  static Vec slli16(Vec a) { return _mm256_slli_epi16(a, n); }
  template <int n>
  static Vec srli16(Vec a) { return _mm256_srli_epi16(a, n); }
  static Vec blendv8(Vec a, Vec b, Vec take_b) { return _mm256_blendv_epi8(a, b, take_b); }
  static Vec packs16(Vec a, Vec b) { return _mm256_packs_epi16(a, b); }
  static Vec unpacklo16(Vec a, Vec b) { return _mm256_unpacklo_epi16(a, b); }
  static Vec unpackhi16(Vec a, Vec b) { return _mm256_unpackhi_epi16(a, b); }
  static uint32_t byte_bits(Vec a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
  static bool all_zero(Vec a) { return _mm256_testz_si256(a, a) != 0; }
  static bool all_ascii(Vec a) { return _mm256_testz_si256(a, set16(0xFF80)) != 0; }

  // One bit a unit of a register of 16-bit masks.
  static uint32_t unit_bits(Vec m) {
    uint32_t b = byte_bits(_mm256_packs_epi16(m, _mm256_setzero_si256()));
    return (b & 0xFF) | b >> 8;
  }
  // The inverse: a 16-bit mask in each lane whose bit is set.
  static Vec lanes_of(uint32_t bits) {
    const Vec each = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                       static_cast<short>(0x8000));
    return _mm256_cmpeq_epi16(_mm256_and_si256(set16(static_cast<int>(bits)), each), each);
  }
  // The first n units (0 < n <= 16) from p, and zeros after them. Masked
  // loads leave the units past the end unread.
  static Vec load_partial(const RtChar *p, int n) {
    static constexpr int32_t kFirstDwords[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    Vec keep = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kFirstDwords + 8 - n / 2));
    Vec v = _mm256_maskload_epi32(reinterpret_cast<const int *>(p), keep);
    if (n & 1) v = blendv8(v, set16(p[n - 1]), lanes_of(1u << (n - 1)));
    return v;
  }
  // Each lane's next unit (0 after the last).
  static Vec next_units(Vec v) { return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 2); }
  // Each lane's previous unit (0 before the first).
  static Vec previous_units(Vec v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 14);
  }

  static Vec sum_pairs16(Vec a) { return _mm256_madd_epi16(a, set16(1)); }
  static TextIndex sum32(Vec a) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    return _mm_cvtsi128_si32(x);
  }

  static Vec rows(const Utf16PackTable &t, uint32_t lo, uint32_t hi) {
    __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(t.bytes[lo]));
    __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(t.bytes[hi]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
  }
  static __m128i load128(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static void store128(char *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

  // 32 ASCII units as 32 bytes.
  static void store_ascii(Vec a, Vec b, char *out) {
    Vec packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), packed);
  }

  // Units below 0x800, their bytes in `pair`; `small` has a clear bit for
  // each unit of two bytes (bits 0-7 and 16-23).
  template <class Out>
  static int bytes_from_pair(Vec pair, uint32_t small, Out &out) {
    uint32_t m0 = ~small & 0xFF, m1 = ~small >> 16 & 0xFF;
    int first = 8 + __builtin_popcount(m0);
    int bytes = first + 8 + __builtin_popcount(m1);
    out.start(bytes);
    Vec r = _mm256_shuffle_epi8(pair, rows(kUtf16OneTwoPacking, m0, m1));
    out.piece(0, _mm256_castsi256_si128(r));
    out.piece(first, _mm256_extracti128_si256(r, 1));
    return bytes;
  }

  // Two registers of units below 0x800, their bytes in pa and pb; `ascii`
  // has a set bit for each unit of one byte: a's units 0-7, b's 0-7, a's
  // 8-15, b's 8-15, eight bits each.
  template <class Out>
  static int bytes_from_two_pairs(Vec pa, Vec pb, uint32_t ascii, Out &out) {
    uint32_t ma0 = ~ascii & 0xFF, mb0 = ~ascii >> 8 & 0xFF, ma1 = ~ascii >> 16 & 0xFF, mb1 = ~ascii >> 24;
    int at1 = 8 + __builtin_popcount(ma0);
    int at2 = at1 + 8 + __builtin_popcount(ma1);
    int at3 = at2 + 8 + __builtin_popcount(mb0);
    int bytes = at3 + 8 + __builtin_popcount(mb1);
    out.start(bytes);
    Vec a = _mm256_shuffle_epi8(pa, rows(kUtf16OneTwoPacking, ma0, ma1));
    Vec b = _mm256_shuffle_epi8(pb, rows(kUtf16OneTwoPacking, mb0, mb1));
    out.piece(0, _mm256_castsi256_si128(a));
    out.piece(at1, _mm256_extracti128_si256(a, 1));
    out.piece(at2, _mm256_castsi256_si128(b));
    out.piece(at3, _mm256_extracti128_si256(b, 1));
    return bytes;
  }

  // Sixteen units of three bytes, in 32-bit lanes as for bytes_from_groups.
  template <class Out>
  static int bytes_from_threes(Vec lo, Vec hi, Out &out) {
    const Vec order = _mm256_setr_epi8(2, 0, 1, 6, 4, 5, 10, 8, 9, 14, 12, 13, -1, -1, -1, -1, 2, 0, 1, 6, 4, 5, 10,
                                       8, 9, 14, 12, 13, -1, -1, -1, -1);
    out.start(48);
    Vec a = _mm256_shuffle_epi8(lo, order), b = _mm256_shuffle_epi8(hi, order);
    out.piece(0, _mm256_castsi256_si128(a));
    out.piece(12, _mm256_castsi256_si128(b));
    out.piece(24, _mm256_extracti128_si256(a, 1));
    out.piece(36, _mm256_extracti128_si256(b, 1));
    return 48;
  }

  // Groups of four units in 32-bit lanes: units 0-3 and 8-11 in lo, 4-7 and
  // 12-15 in hi; `fields` has a byte of lengths for each group. Returns the
  // bytes less `less`, those of a unit the next block takes.
  template <class Out>
  static int bytes_from_groups(Vec lo, Vec hi, uint32_t fields, Out &out, int less) {
    uint32_t g0 = fields & 0xFF, g1 = fields >> 8 & 0xFF, g2 = fields >> 16 & 0xFF, g3 = fields >> 24;
    // Each place from a count of its own rather than from the place before:
    // fewer values live at once, which the 32-bit build spilled (emoji text
    // 4 to 8 % faster there, 2 % slower at 64 bits).
    int at1 = 4 + __builtin_popcount(g0);
    int at2 = 8 + __builtin_popcount(fields & 0xFFFF);
    int at3 = 12 + __builtin_popcount(fields & 0xFFFFFF);
    int bytes = 16 + __builtin_popcount(fields) - less;
    out.start(bytes);
    Vec a = _mm256_shuffle_epi8(lo, rows(kUtf16GroupPacking, g0, g2));
    Vec b = _mm256_shuffle_epi8(hi, rows(kUtf16GroupPacking, g1, g3));
    out.piece(0, _mm256_castsi256_si128(a));
    out.piece(at1, _mm256_castsi256_si128(b));
    out.piece(at2, _mm256_extracti128_si256(a, 1));
    out.piece(at3, _mm256_extracti128_si256(b, 1));
    return bytes;
  }
};

// Converts (or counts, with a null destination) the units from i one at a
// time while they fit the room, a surrogate only as half of a pair; stops
// before an unpaired one, which the steps then decide.
__attribute__((always_inline)) inline void utf16_scalar_run(const RtChar *s, TextIndex length, TextIndex &i, char *d,
                                                            TextIndex room, TextIndex &written) {
  TextIndex at = i, w = written;
  while (at < length) {
    const uint32_t u = s[at];
    if (u < 0x80) {
      if (d != nullptr) {
        if (w >= room) break;
        d[w] = static_cast<char>(u);
      }
      ++w;
      ++at;
    } else if (u < 0x800) {
      if (d != nullptr) {
        if (room - w < 2) break;
        d[w] = static_cast<char>(0xC0 | u >> 6);
        d[w + 1] = static_cast<char>(0x80 | (u & 0x3F));
      }
      w += 2;
      ++at;
    } else if ((u & 0xF800) != 0xD800) {
      if (d != nullptr) {
        if (room - w < 3) break;
        d[w] = static_cast<char>(0xE0 | u >> 12);
        d[w + 1] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
        d[w + 2] = static_cast<char>(0x80 | (u & 0x3F));
      }
      w += 3;
      ++at;
    } else {
      if (u >= 0xDC00 || length - at < 2 || (s[at + 1] & 0xFC00) != 0xDC00) break;
      if (d != nullptr) {
        if (room - w < 4) break;
        const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (s[at + 1] - 0xDC00u);
        d[w] = static_cast<char>(0xF0 | cp >> 18);
        d[w + 1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        d[w + 2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        d[w + 3] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      w += 4;
      at += 2;
    }
  }
  i = at;
  written = w;
}

struct Avx2Utf16Kernel {
  static constexpr int kStretch = 16;
  static constexpr bool kReplacesInBulk = true;
  static void utf16_to_utf8_bulk(const RtChar *s, TextIndex length, TextIndex &i, char *d, TextIndex room,
                                 TextIndex &written) {
    if (d == nullptr) utf16_blocks_count<Avx2Units, false>(s, length, i, written);
    else utf16_blocks_convert<Avx2Units, false>(s, length, i, d, room, written);
  }
  static void utf16_to_utf8_replacing_bulk(const RtChar *s, TextIndex length, TextIndex &i, char *d, TextIndex room,
                                           TextIndex &written) {
    if (d == nullptr) utf16_blocks_count<Avx2Units, true>(s, length, i, written);
    else utf16_blocks_convert<Avx2Units, true>(s, length, i, d, room, written);
  }
};

// Texts of at most this many units are converted one unit at a time: a
// zero-padded block's fixed work costs more than a few units. Longer texts
// stay with the blocks, whose cost does not grow with mispredicted branches
// as units of mixed lengths do. The choice is made once a call, so that the
// block loop is as it is alone.
constexpr int32_t kScalarUnits = 8;

struct Avx2Utf16ShortKernel {
  static constexpr int kStretch = 16;
  static constexpr bool kReplacesInBulk = true;
  static void utf16_to_utf8_bulk(const RtChar *s, TextIndex length, TextIndex &i, char *d, TextIndex room,
                                 TextIndex &written) {
    utf16_scalar_run(s, length, i, d, room, written);
  }
  static void utf16_to_utf8_replacing_bulk(const RtChar *s, TextIndex length, TextIndex &i, char *d, TextIndex room,
                                           TextIndex &written) {
    utf16_scalar_run(s, length, i, d, room, written);
  }
};

// Counts a text of at most two blocks outside the block loop, whose set-up
// costs more than the blocks (a 32-byte text's count a third less): the
// first block whole if the text is longer than one, then the text's last
// units. False, with `written` no longer meaningful, when the stopping
// family finds a high surrogate without a low one after it; the steps then
// decide.
template <bool kReplacing>
bool count_short(const RtChar *s, TextIndex length, TextIndex &written) {
  constexpr int N = Avx2Units::kUnits;
  TextIndex i = 0;
  if (length > N) {
    __m256i bad;
    written =
        utf16_kept_block_bytes<Avx2Units>(Avx2Units::load(s), Avx2Units::load(s + 1), Avx2Units::set16(-1), N, bad);
    if (!kReplacing && !Avx2Units::all_zero(bad)) return false;
    i = N;
  }
  utf16_last_block_count<Avx2Units, kReplacing>(s, length, i, written);
  return i == length;
}

// Each way through a call is a function of its own, so that none pays for
// the set-up of another (the block loop's frame and constants). The block
// loops start on a 64-byte line, so that where their inner loops fall, which
// moved their time by a fifth between two links of the same code, is the
// same in every program.
__attribute__((noinline)) int32_t stopping_short_count(const RtChar *source, int32_t length) {
  TextIndex written = 0;
  if (count_short<false>(source, length, written)) return written;
  return utf16_to_utf8_stopping_driver<Avx2Utf16ShortKernel>(source, length, nullptr, 0);
}
__attribute__((noinline)) int32_t stopping_few(const RtChar *source, int32_t length, char *destination, int32_t size) {
  return utf16_to_utf8_stopping_driver<Avx2Utf16ShortKernel>(source, length, destination, size);
}
__attribute__((noinline, aligned(64))) int32_t stopping_blocks(const RtChar *source, int32_t length, char *destination,
                                                               int32_t size) {
  return utf16_to_utf8_stopping_driver<Avx2Utf16Kernel>(source, length, destination, size);
}

__attribute__((noinline)) int64_t replacing_short_count(const RtChar *source, int64_t length) {
  TextIndex written = 0;
  count_short<true>(source, length, written);
  return written;
}
__attribute__((noinline)) int64_t replacing_few(const RtChar *source, int64_t length, char *destination, int64_t room) {
  return utf16_to_utf8_replacing_driver<Avx2Utf16ShortKernel>(source, length, destination, room);
}
__attribute__((noinline, aligned(64))) int64_t replacing_blocks(const RtChar *source, int64_t length, char *destination,
                                                                int64_t room) {
  return utf16_to_utf8_replacing_driver<Avx2Utf16Kernel>(source, length, destination, room);
}

}  // namespace

int32_t avx2_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size) {
  if (destination == nullptr && length <= 2 * Avx2Units::kUnits) return stopping_short_count(source, length);
  if (length <= kScalarUnits) return stopping_few(source, length, destination, size);
  return stopping_blocks(source, length, destination, size);
}

int64_t avx2_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room) {
  if (destination == nullptr && length <= 2 * Avx2Units::kUnits) return replacing_short_count(source, length);
  if (length <= kScalarUnits) return replacing_few(source, length, destination, room);
  return replacing_blocks(source, length, destination, room);
}

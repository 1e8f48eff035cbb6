// The per-character steps of text conversion and the window masks the
// kernels share. The steps define every result, malformed input included:
// the reference converters are loops over them, and every kernel hands the
// places it cannot take in bulk to the same steps.
//
// Everything here has internal linkage: each kernel file compiles its own
// copy with its own instruction set, so that no copy built for a wider set
// can be picked by the linker for code that runs before the CPU is checked.
#ifndef KRT_TEXT_STEPS_H
#define KRT_TEXT_STEPS_H

#include <string.h>

#include <type_traits>

#include "core/rtconfig.h"

namespace {
constexpr RtChar kReplacement = 0xFFFD;

inline bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

inline int utf8_length_of(uint32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Writes cp as 1 to 4 UTF-8 bytes; returns the count.
inline int put_utf8(char *out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

inline void put_pair(RtChar *out, uint32_t cp) {
  out[0] = static_cast<RtChar>(0xD800 | (cp - 0x10000) >> 10);
  out[1] = static_cast<RtChar>(0xDC00 | ((cp - 0x10000) & 0x3FF));
}

// Positions and counts inside the kernels' block loops: the machine's word.
// At 32 bits a 64-bit count takes two of the eight registers that the loops
// need for their masks and pointers (driver.h hands them texts that fit).
using TextIndex = std::conditional_t<sizeof(void *) == 8, int64_t, int32_t>;

inline int64_t min_of(int64_t a, int64_t b) { return a < b ? a : b; }
inline int32_t clamp_to_int32(int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }

inline uint32_t decode3(const uint8_t *s) {
  return (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
}
inline uint32_t decode4(const uint8_t *s) {
  return (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
}
inline void put3(char *out, uint32_t u) {
  out[0] = static_cast<char>(0xE0 | u >> 12);
  out[1] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
  out[2] = static_cast<char>(0x80 | (u & 0x3F));
}

// Copies n bytes with a few overlapping moves, inline: a library call at
// each short text's tail would cost more than the copy, and from code built
// for AVX a vzeroupper too.
inline void copy_short(void *to, const void *from, int64_t n) {
  char *d = static_cast<char *>(to);
  const char *s = static_cast<const char *>(from);
  if (n >= 16) {
    for (int64_t k = 0; k + 16 < n; k += 16) {
      memcpy(d + k, s + k, 16);
      // Keeps the compiler from making the loop one `rep movs` or memcpy,
      // whose start-up costs more than these few moves (a third of a
      // 32-byte text's conversion with the AVX2 kernel).
      __asm__ volatile("" ::: "memory");
    }
    memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    memcpy(d, s, 8);
    memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    memcpy(d, s, 4);
    memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Bit tricks on the window masks. The population count is written out
// rather than left to the compiler, which without a POPCNT target calls a
// library helper.
inline int popcount64(uint64_t x) {
  x = x - (x >> 1 & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + (x >> 2 & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
}
inline int lowest_bit(uint64_t x) { return __builtin_ctzll(x); }
inline int highest_bit(uint64_t x) { return 63 - __builtin_clzll(x); }
inline uint64_t bits_below(int n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// ---------------------------------------------------------------------------
// Per-character steps. Each consumes one character at s[i] (i < length),
// advancing i and adding what it produces to the count, or tells its loop to
// end: kStop returns the count so far, kFail returns 0 from a converting pass
// (a counting pass returns the count so far there too).

enum Step { kNext, kStop, kFail };

// The stopping decoder: lenient about overlong forms and encoded surrogates,
// stopping at the malformed places its callers know about.
inline Step stopping_utf8_step(const uint8_t *s, int64_t length, int64_t &i, RtChar *destination,
                              int64_t size, int64_t &units) {
  uint32_t lead = s[i];
  uint32_t value;
  int announced;
  if (lead < 0x80) {
    value = lead;
    announced = 0;
  } else if (lead >= 0xC0 && lead <= 0xDF) {
    value = lead & 0x1F;
    announced = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    value = lead & 0x0F;
    announced = 2;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    value = lead & 0x07;
    announced = 3;
  } else {
    return kFail;
  }
  if (length - i - 1 < announced) return kStop;
  ++i;
  for (int k = 0; k < announced; ++k) {
    uint8_t b = s[i++];
    if (!is_continuation(b)) break;  // the stray byte goes with the sequence
    value = value << 6 | (b & 0x3F);
  }
  if (value > 0x10FFFF) return kStop;
  if (value > 0xFFFF) {
    if (destination != nullptr) {
      if (size - units < 2) return kStop;
      put_pair(destination + units, value);
    }
    units += 2;
  } else {
    if (destination != nullptr) {
      if (size - units < 1) return kStop;
      destination[units] = static_cast<RtChar>(value);
    }
    units += 1;
  }
  return kNext;
}

// The stopping encoder. Counting stops at a high surrogate that has no low one
// behind it. Converting checks the room before each character, writes every
// sequence whole, and fails on a high surrogate followed by a non-low unit.
inline Step stopping_utf16_step(const RtChar *s, int64_t length, int64_t &i, char *destination,
                               int64_t size, int64_t &written) {
  uint32_t cp = s[i];
  if (destination == nullptr) {
    if (is_high(cp)) {
      if (i + 1 >= length || !is_low(s[i + 1])) return kStop;
      written += 4;
      i += 2;
    } else {
      written += utf8_length_of(cp);
      ++i;
    }
    return kNext;
  }
  if (written >= size) return kStop;
  int taken = 1;
  if (is_high(cp)) {
    if (i + 1 >= length) return kStop;
    if (!is_low(s[i + 1])) return kFail;
    cp = (((cp & 0x3FF) << 10) | (s[i + 1] & 0x3FF)) + 0x10000;
    taken = 2;
  }
  if (written + utf8_length_of(cp) > size) return kStop;
  written += put_utf8(destination + written, cp);
  i += taken;
  return kNext;
}

// Length of the well-formed UTF-8 sequence at s (at most `left` bytes), or
// the negative length of its maximal ill-formed prefix (at least 1 byte).
// The ranges of the second byte are Unicode's table of well-formed sequences.
inline int utf8_sequence(const uint8_t *s, int64_t left, uint32_t *cp) {
  uint8_t b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    *cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    *cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (k >= left) return -k;
    uint8_t b = s[k];
    if (b < lo || b > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
    *cp = *cp << 6 | (b & 0x3F);
  }
  return need + 1;
}

// The well-formed decoder: one U+FFFD for each maximal ill-formed subsequence.
inline void replacing_utf8_step(const uint8_t *s, int64_t length, int64_t &i, RtChar *destination,
                                int64_t &units) {
  uint32_t cp;
  int n = utf8_sequence(s + i, length - i, &cp);
  if (n < 0) {
    if (destination != nullptr) destination[units] = kReplacement;
    ++units;
    i += -n;
  } else if (cp > 0xFFFF) {
    if (destination != nullptr) put_pair(destination + units, cp);
    units += 2;
    i += n;
  } else {
    if (destination != nullptr) destination[units] = static_cast<RtChar>(cp);
    ++units;
    i += n;
  }
}

// Converts (or counts, with a null destination) the strictly well-formed
// characters from i one at a time, while they fit the room; stops before
// anything else, which the steps then decide.
__attribute__((always_inline)) inline void utf8_scalar_run(const uint8_t *s, TextIndex length, TextIndex &i, RtChar *d,
                                                           TextIndex room, TextIndex &units) {
  TextIndex at = i, u = units;
  while (at < length) {
    const uint32_t b0 = s[at];
    if (b0 < 0x80) {
      if (d != nullptr) {
        if (u >= room) break;
        d[u] = static_cast<RtChar>(b0);
      }
      ++u;
      ++at;
      continue;
    }
    if (b0 < 0xE0) {
      if (b0 < 0xC2 || length - at < 2 || !is_continuation(s[at + 1])) break;
      if (d != nullptr) {
        if (u >= room) break;
        d[u] = static_cast<RtChar>((b0 & 0x1F) << 6 | (s[at + 1] & 0x3F));
      }
      ++u;
      at += 2;
      continue;
    }
    if (b0 < 0xF0) {
      if (length - at < 3) break;
      const uint32_t b1 = s[at + 1], b2 = s[at + 2];
      // No overlong form (E0 below A0) and no surrogate (ED from A0).
      if (!is_continuation(static_cast<uint8_t>(b1)) || !is_continuation(static_cast<uint8_t>(b2)) ||
          (b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0))
        break;
      if (d != nullptr) {
        if (u >= room) break;
        d[u] = static_cast<RtChar>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F));
      }
      ++u;
      at += 3;
      continue;
    }
    if (b0 > 0xF4 || length - at < 4) break;
    const uint32_t b1 = s[at + 1], b2 = s[at + 2], b3 = s[at + 3];
    // No overlong form (F0 below 90) and nothing above U+10FFFF (F4 from 90).
    if (!is_continuation(static_cast<uint8_t>(b1)) || !is_continuation(static_cast<uint8_t>(b2)) ||
        !is_continuation(static_cast<uint8_t>(b3)) || (b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90))
      break;
    if (d != nullptr) {
      if (room - u < 2) break;
      const uint32_t cp = (b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F);
      d[u] = static_cast<RtChar>(0xD800 + ((cp - 0x10000) >> 10));
      d[u + 1] = static_cast<RtChar>(0xDC00 + (cp & 0x3FF));
    }
    u += 2;
    at += 4;
  }
  i = at;
  units = u;
}

// The well-formed encoder: every unpaired surrogate becomes U+FFFD.
inline void replacing_utf16_step(const RtChar *s, int64_t length, int64_t &i, char *destination,
                                 int64_t &written) {
  uint32_t cp = s[i++];
  if (is_high(cp) && i < length && is_low(s[i])) {
    cp = (((cp & 0x3FF) << 10) | (s[i] & 0x3FF)) + 0x10000;
    ++i;
  } else if (is_high(cp) || is_low(cp)) {
    cp = kReplacement;
  }
  if (destination != nullptr) written += put_utf8(destination + written, cp);
  else written += utf8_length_of(cp);
}

// ---------------------------------------------------------------------------
// Windows: 64 bytes of UTF-8 or 32 units of UTF-16 at a time, described by
// bit masks in which bit k stands for byte or unit k. A run of windows goes
// in fixed steps, so that no window's loads wait for the previous window's
// masks; a sequence or pair cut by a window's end is carried into the next,
// and a window is only converted once the next one is known to complete it.

struct Utf8Window {
  uint64_t high;   // 0x80..0xFF: not ASCII
  uint64_t cont;   // 0x80..0xBF: continuation bytes
  uint64_t three;  // 0xE0..0xFF: leads of three bytes or more
  uint64_t four;   // 0xF0..0xFF: leads of four bytes or more
  // A byte no well-formed text has there: the leads C0, C1 and F5..FF, or a
  // second byte outside the range its lead allows (after E0, ED, F0, F4). It
  // may also flag some ill-formed places the other masks catch anyway.
  uint64_t bad;
};

inline uint64_t utf8_leads(const Utf8Window &w) { return w.high & ~w.cont; }

// The continuation bytes a window's last sequence owes the next window, as
// bits 0 to 2 of the next window.
inline uint64_t utf8_owed(const Utf8Window &w) { return utf8_leads(w) >> 63 | w.three >> 62 | w.four >> 61; }

// Whether every byte of a window is where well-formed text has it, the
// previous window being owed `owed`; the last sequence may run past the end.
inline bool utf8_well_formed(const Utf8Window &w, uint64_t owed) {
  // Where continuation bytes belong: the byte after each lead, the second
  // after leads of three or four bytes, the third after leads of four.
  uint64_t need = utf8_leads(w) << 1 | w.three << 2 | w.four << 3 | owed;
  return ((need ^ w.cont) | w.bad) == 0;
}

// The second byte of a sequence whose lead ended the previous window.
inline bool utf8_second_byte_ok(uint32_t lead, uint32_t b) {
  return lead == 0xE0 ? b >= 0xA0 : lead == 0xED ? b <= 0x9F : lead == 0xF0 ? b >= 0x90 : lead == 0xF4 ? b <= 0x8F : true;
}

// Where a window's whole sequences end: before the cut one, if any.
inline int utf8_whole_end(const Utf8Window &w) { return utf8_owed(w) != 0 ? highest_bit(utf8_leads(w)) : 64; }

// UTF-16 units of the sequences whose leads lie below end: one each, two
// for the four-byte ones.
inline int utf8_units_below(const Utf8Window &w, int end) {
  uint64_t below = bits_below(end);
  return end - popcount64(w.cont & below) + popcount64(w.four & below);
}

struct Utf16Window {
  uint32_t ge80;   // 0x80 and up
  uint32_t ge800;  // 0x800 and up
  uint32_t high;   // high surrogates
  uint32_t low;    // low surrogates
};

// 1 when the window ends in a high surrogate, whose low one opens the next.
inline uint32_t utf16_owed(const Utf16Window &w) { return w.high >> 31; }

// Whether every surrogate of a window is paired, the previous window being
// owed `owed`; a pair may run past the end.
inline bool utf16_paired(const Utf16Window &w, uint32_t owed) { return (w.high << 1 | owed) == w.low; }

// UTF-8 bytes of the units below end: 1, 2 from 0x80, 3 from 0x800, and 2
// for each half of a pair.
inline int utf16_bytes_below(const Utf16Window &w, int end) {
  uint64_t below = bits_below(end);
  return end + popcount64((w.ge80 | uint64_t{w.ge800} << 32) & (below | below << 32)) -
         popcount64((w.high | w.low) & below);
}

// Leads at every third byte from the first: a run of three-byte characters.
constexpr uint64_t kEveryThird = 0x9249249249249249u;

}  // namespace

#endif

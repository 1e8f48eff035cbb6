// The window logic of the SSE2 and portable kernels: a template over a
// kernel's block operations and classifiers (struct K), which each kernel
// file instantiates with its own instruction set (see steps.h on linkage).
// The Latin-1 converters here serve every x86 kernel.
#ifndef KRT_TEXT_KERNELS_WINDOWS_H
#define KRT_TEXT_KERNELS_WINDOWS_H

#include "text/kernels/kernel.h"
#include "text/steps.h"

namespace {

// ---------------------------------------------------------------------------
// Window conversion, for windows the take functions accepted. A window's
// output, `total` units or bytes, is known before it is written. Blocks may
// overshoot into `scratch` (at least total) from the window's start: places
// that the conversion certainly overwrites later, so that nothing is left
// written beyond the count the conversion returns. `readable` is how far the
// source may be read from the window's start.

template <class K>
inline void widen_gap(const uint8_t *s, int n, RtChar *d, int64_t room, int64_t readable) {
  int k = 0;
  while (k < n) {
    if (room - k >= 16 && readable - k >= 16) {
      K::widen16(s + k, d + k);
      k += 16;
    } else if (room - k >= 8 && readable - k >= 8) {
      K::widen8(s + k, d + k);
      k += 8;
    } else {
      d[k] = s[k];
      ++k;
    }
  }
}

template <class K>
inline void narrow_gap(const RtChar *s, int n, char *d, int64_t room, int64_t readable) {
  int k = 0;
  while (k < n) {
    if (room - k >= 16 && readable - k >= 16) {
      K::narrow16(s + k, d + k);
      k += 16;
    } else if (room - k >= 8 && readable - k >= 8) {
      K::narrow8(s + k, d + k);
      k += 8;
    } else {
      d[k] = static_cast<char>(s[k]);
      ++k;
    }
  }
}

// Decodes the sequence of len bytes (2 to 4) at s, reading 4 bytes; no
// branch depends on the length.
inline uint32_t decode_any(const uint8_t *s, uint32_t len) {
  uint32_t x;
  memcpy(&x, s, 4);
  uint32_t tail = (x >> 8 & 0x3F) << 12 | (x >> 16 & 0x3F) << 6 | (x >> 24 & 0x3F);
  return ((x & (0x7Fu >> len)) << 18 | tail) >> (6 * (4 - len));
}

// Writes the len (2 to 4) bytes of cp as one 4-byte store; no branch
// depends on the length.
inline void put_any(char *out, uint32_t cp, uint32_t len) {
  uint32_t x = 0x80808080u | cp >> 18 | (cp >> 12 & 0x3F) << 8 | (cp >> 6 & 0x3F) << 16 | (cp & 0x3F) << 24;
  x = x >> (8 * (4 - len)) | ((0xF0u << (4 - len)) & 0x70);
  memcpy(out, &x, 4);
}

// In the loops below the lengths come from the masks, not from the loaded
// text, so that no iteration waits for the previous one's loads.

// Decodes the sequences of a window whose leads lie in [k0, end) (k0 skips
// the bytes owed to the previous window) and the ASCII among them, `total`
// units; a sequence may end past `end`.
template <class K>
__attribute__((always_inline)) inline void utf8_window_decode(const uint8_t *s, int k0, int end, const Utf8Window &w, RtChar *d, int total,
                               int64_t scratch, int64_t readable) {
  uint64_t leads = utf8_leads(w) & bits_below(end);
  if (leads == ((kEveryThird << k0) & bits_below(end)) && (leads & ~w.three) == 0 && (leads & w.four) == 0) {
    K::decode_three_byte_run(s + k0, total, d, scratch, readable - k0);
    return;
  }
  // One character per lead, and the ASCII between them in blocks. While
  // there is room, a lead costs no branch but the loop's: the gap before it
  // goes as 32 widened bytes (only a longer one needs more) and the character
  // as two units, the second one scratch unless it is a pair. A stretch of
  // eight or more three-byte characters (CJK with a stray ASCII character in
  // the window) goes as a run.
  uint64_t threes = leads & w.three & ~w.four;
  uint64_t eight = threes & threes >> 3 & threes >> 6 & threes >> 9;
  eight &= eight >> 12;  // places that start eight three-byte characters
  int k = k0, u = 0;
  // The blocks write 32 units from u and the character 2 from u + gap; they
  // read 32 bytes from the gap's start.
  int64_t last_u = scratch - 34, last_p = readable - 32;
  while (leads != 0) {
    int p = lowest_bit(leads);
    if (eight >> p & 1) {
      uint64_t breaks = ~(threes >> p) & kEveryThird;
      int stretch = breaks != 0 ? lowest_bit(breaks) / 3 : 22;
      widen_gap<K>(s + k, p - k, d + u, scratch - u, readable - k);
      u += p - k;
      K::decode_three_byte_run(s + p, stretch, d + u, scratch - u, readable - p);
      u += stretch;
      k = p + 3 * stretch;
      leads &= ~bits_below(k);
      continue;
    }
    leads &= leads - 1;
    uint32_t four = static_cast<uint32_t>(w.four >> p & 1);
    uint32_t len = 2 + static_cast<uint32_t>(w.three >> p & 1) + four;
    if (u + (p - k) <= last_u && p <= last_p) {
      K::widen16(s + k, d + u);
      K::widen16(s + k + 16, d + u + 16);
      if (p - k > 32) widen_gap<K>(s + k + 32, p - k - 32, d + u + 32, scratch - u - 32, readable - k - 32);
      u += p - k;
      uint32_t cp = decode_any(s + p, len);
      d[u] = static_cast<RtChar>(four ? 0xD800 | (cp - 0x10000) >> 10 : cp);
      d[u + 1] = static_cast<RtChar>(0xDC00 | (cp & 0x3FF));
      u += 1 + static_cast<int>(four);
    } else {
      widen_gap<K>(s + k, p - k, d + u, scratch - u, readable - k);
      u += p - k;
      uint32_t b = s[p];
      if (len == 2) {
        d[u++] = static_cast<RtChar>((b & 0x1F) << 6 | (s[p + 1] & 0x3F));
      } else if (len == 3) {
        d[u++] = static_cast<RtChar>(decode3(s + p));
      } else {
        put_pair(d + u, decode4(s + p));
        u += 2;
      }
    }
    k = p + static_cast<int>(len);
  }
  if (end > k) {
    if (u + 32 <= scratch && k + 32 <= readable && end - k <= 32) {
      K::widen16(s + k, d + u);
      K::widen16(s + k + 16, d + u + 16);
    } else {
      widen_gap<K>(s + k, end - k, d + u, scratch - u, readable - k);
    }
  }
}

// Encodes units [k, end) of a window (a pair may end past `end`); returns the
// bytes written.
template <class K>
inline int utf16_encode_units(const RtChar *s, int k, int end, const Utf16Window &w, char *d, int64_t scratch,
                              int64_t readable) {
  // One sequence per unit from 0x80 up but low surrogates, and the ASCII
  // between them in blocks; while there is room without a branch, as in
  // utf8_window_decode.
  uint32_t starts = w.ge80 & ~w.low & static_cast<uint32_t>(bits_below(end) & ~bits_below(k));
  int n = 0;
  // The blocks write 32 bytes from n and the sequence 4 from n + gap; they
  // read 32 units from the gap's start.
  int64_t last_n = scratch - 36, last_p = readable - 32;
  while (starts != 0) {
    int p = lowest_bit(starts);
    starts &= starts - 1;
    uint32_t high = w.high >> p & 1;
    uint32_t len = 2 + (w.ge800 >> p & 1) + high;
    if (n + (p - k) <= last_n && p <= last_p) {
      K::narrow16(s + k, d + n);
      K::narrow16(s + k + 16, d + n + 16);
      if (p - k > 32) narrow_gap<K>(s + k + 32, p - k - 32, d + n + 32, scratch - n - 32, readable - k - 32);
      n += p - k;
      uint32_t u = s[p];
      uint32_t pair = (((u & 0x3FF) << 10) | (s[p + 1] & 0x3FF)) + 0x10000;
      put_any(d + n, high ? pair : u, len);
    } else {
      narrow_gap<K>(s + k, p - k, d + n, scratch - n, readable - k);
      n += p - k;
      uint32_t u = s[p];
      put_utf8(d + n, high ? (((u & 0x3FF) << 10) | (s[p + 1] & 0x3FF)) + 0x10000 : u);
    }
    n += static_cast<int>(len);
    k = p + 1 + static_cast<int>(high);
  }
  if (end > k) {
    if (n + 32 <= scratch && k + 32 <= readable && end - k <= 32) {
      K::narrow16(s + k, d + n);
      K::narrow16(s + k + 16, d + n + 16);
    } else {
      narrow_gap<K>(s + k, end - k, d + n, scratch - n, readable - k);
    }
    n += end - k;
  }
  return n;
}

// Encodes units [k0, end) of a window (k0 skips the low surrogate owed to
// the previous window); a pair may end past `end`.
template <class K>
__attribute__((always_inline)) inline void utf16_window_encode(const RtChar *s, int k0, int end, const Utf16Window &w, char *d, int64_t scratch,
                                int64_t readable) {
  uint32_t span = static_cast<uint32_t>(bits_below(end) & ~bits_below(k0));
  uint32_t three = w.ge800 & ~(w.high | w.low) & span;  // units of three bytes
  if (three == span) {
    K::encode_three_byte_run(s + k0, end - k0, d, scratch);
    return;
  }
  // Bytes 0..3 of `full` are set for the blocks of 8 that are all three-byte units.
  uint32_t full = three & three >> 1;
  full &= full >> 2;
  full &= full >> 4;
  if ((full & 0x01010101u) == 0 || span != 0xFFFFFFFFu) {
    utf16_encode_units<K>(s, k0, end, w, d, scratch, readable);
    return;
  }
  // Text that is mostly of three-byte units: blocks of 8 that are wholly so
  // go in bulk. A pair never straddles a block that is.
  int n = 0;
  for (int b = 0; b < 32; b += 8) {
    if ((three >> b & 0xFF) == 0xFF) {
      K::encode_three_byte_run(s + b, 8, d + n, scratch - n);
      n += 24;
      continue;
    }
    int stop = b + 8;
    while (stop < 32 && (three >> stop & 0xFF) != 0xFF) stop += 8;
    n += utf16_encode_units<K>(s, b, stop, w, d + n, scratch - n, readable);
    b = stop - 8;
  }
}

// ---------------------------------------------------------------------------
// Runs of windows. Each counts (null destination) or converts windows at
// fixed steps from i while they are well-formed and the destination, which
// holds `room` units or bytes, has room for them. It returns true when it
// stopped before an ill-formed window at i, which the caller then steps
// through; false when the input or the room ran short, or a window of plain
// ASCII follows, which is the caller's bulk work.
//
// `exact` is for the stopping converters, which stop at ill-formed places:
// a window may then overshoot only into the output of the next one, which is
// certain to be written. The other converters always fill their destination,
// so a window may overshoot up to its end.

template <class K>
inline bool utf8_window_run(const uint8_t *s, int64_t length, int64_t &i, int64_t &units, RtChar *d, int64_t room,
                            bool exact) {
  if (length - i < 64 || (d != nullptr && room - units < 64)) return false;
  Utf8Window w = K::classify_utf8(s + i);
  if (!utf8_well_formed(w, 0)) return true;
  int k0 = 0;
  int produced = utf8_units_below(w, 64);
  bool in_run = false;  // w is a run of three-byte characters from k0
  for (;;) {
    uint64_t owed = utf8_owed(w);
    int64_t next = i + 64;
    Utf8Window after = {0, 0, 0, 0, 0};
    int after_units = 0;
    bool after_run = false;
    bool looked = length - next >= 64 && (d == nullptr || room - units - produced >= 64);
    bool ok = false;
    if (looked) {
      // Text in a run of three-byte characters (CJK) goes on in it: a test
      // of the run's pattern stands for the classification, and the phase
      // of the run gives the counts.
      int phase = (k0 + 2) % 3;
      bool second_ok = utf8_leads(w) >> 63 == 0 || utf8_second_byte_ok(s[next - 1], s[next]);
      in_run = in_run || (utf8_leads(w) == kEveryThird << k0 && (utf8_leads(w) & ~w.three) == 0 && w.four == 0);
      if (in_run && second_ok && K::three_byte_window(s + next, phase)) {
        uint64_t leads = kEveryThird << phase;
        after = Utf8Window{~uint64_t{0}, ~leads, leads, 0, 0};
        after_units = phase == 0 ? 22 : 21;
        after_run = ok = true;
      } else {
        after = K::classify_utf8(s + next);
        after_units = utf8_units_below(after, 64);
        ok = utf8_well_formed(after, owed) && second_ok;
      }
    }
    if (!ok) {
      // This window up to its cut sequence; the caller goes on from there.
      int end = utf8_whole_end(w);
      int part = utf8_units_below(w, end);
      if (d != nullptr) utf8_window_decode<K>(s + i, k0, end, w, d + units, part, exact ? part : room - units, length - i);
      units += part;
      i += end;
      return looked;
    }
    if (d != nullptr) {
      int64_t scratch = exact ? produced + utf8_units_below(after, utf8_whole_end(after)) : room - units;
      utf8_window_decode<K>(s + i, k0, 64, w, d + units, produced, scratch, length - i);
    }
    units += produced;
    i = next;
    w = after;
    produced = after_units;
    in_run = after_run;
    k0 = owed != 0 ? highest_bit(owed) + 1 : 0;
    if (w.high == 0) return false;
  }
}

template <class K>
inline bool utf16_window_run(const RtChar *s, int64_t length, int64_t &i, int64_t &written, char *d, int64_t room,
                             bool exact) {
  if (length - i < 32 || room - written < 96) return false;
  Utf16Window w = K::classify_utf16(s + i);
  if (!utf16_paired(w, 0)) return true;
  int k0 = 0;
  for (;;) {
    uint32_t owed = utf16_owed(w);
    int produced = utf16_bytes_below(w, 32);
    int64_t next = i + 32;
    Utf16Window after = {0, 0, 0, 0};
    bool looked = length - next >= 32 && room - written - produced >= 96;
    bool ok = false;
    if (looked) {
      after = K::classify_utf16(s + next);
      ok = utf16_paired(after, owed);
    }
    // The low surrogate owed by the previous window was written with its
    // pair; its 2 bytes are this window's first.
    char *out = d + written + 2 * k0;
    int64_t skip = 2 * k0;
    if (!ok) {
      int end = 32 - static_cast<int>(owed);
      int part = utf16_bytes_below(w, end);
      utf16_window_encode<K>(s + i, k0, end, w, out, (exact ? part : room - written) - skip, length - i);
      written += part;
      i += end;
      return looked;
    }
    // The next window writes at least a byte for each of its units but a
    // high surrogate it ends with.
    int64_t scratch = exact ? produced + 31 : room - written;
    utf16_window_encode<K>(s + i, k0, 32, w, out, scratch - skip, length - i);
    written += produced;
    i = next;
    w = after;
    k0 = static_cast<int>(owed);
    if (w.ge80 == 0) return false;
  }
}

// ---------------------------------------------------------------------------
// The fast converters: bulk runs of ASCII and runs of windows, with the
// per-character steps for ill-formed places and for the last bytes.

template <class K>
int32_t utf8_to_utf16_fast(const uint8_t *s, int32_t length, RtChar *d, int32_t size) {
  int64_t i = 0;
  int64_t units = 0;
  for (;;) {
    int64_t left = length - i;
    int64_t room = d == nullptr ? left : size - units;
    int64_t n = d == nullptr ? K::ascii_run(s + i, left) : K::widen_ascii(s + i, min_of(left, room), d + units);
    i += n;
    units += n;
    if (left - n < 64 || room - n < 64) break;
    if (!utf8_window_run<K>(s, length, i, units, d, size, true)) continue;
    for (int64_t end = i + 64; i < end && i < length;) {
      Step step = stopping_utf8_step(s, length, i, d, size, units);
      if (step != kNext) return step == kFail && d != nullptr ? 0 : static_cast<int32_t>(units);
    }
  }
  while (i < length) {
    Step step = stopping_utf8_step(s, length, i, d, size, units);
    if (step != kNext) return step == kFail && d != nullptr ? 0 : static_cast<int32_t>(units);
  }
  return static_cast<int32_t>(units);
}

template <class K>
int64_t utf8_to_utf16_replacing_fast(const uint8_t *s, int64_t length, RtChar *d, int64_t room_total) {
  int64_t i = 0;
  int64_t units = 0;
  for (;;) {
    int64_t left = length - i;
    int64_t room = d == nullptr ? left : room_total - units;
    int64_t n = d == nullptr ? K::ascii_run(s + i, left) : K::widen_ascii(s + i, min_of(left, room), d + units);
    i += n;
    units += n;
    if (left - n < 64 || room - n < 64) break;
    if (!utf8_window_run<K>(s, length, i, units, d, room_total, false)) continue;
    for (int64_t end = i + 64; i < end && i < length;) replacing_utf8_step(s, length, i, d, units);
  }
  while (i < length) replacing_utf8_step(s, length, i, d, units);
  return units;
}

template <class K>
int32_t utf16_to_utf8_fast(const RtChar *s, int32_t length, char *d, int32_t size) {
  if (d != nullptr && size <= 0) return 0;
  int64_t i = 0;
  int64_t written = 0;
  if (d == nullptr) {
    for (;;) {
      int64_t n = K::ascii_units(s + i, length - i);
      i += n;
      written += n;
      i += K::utf8_bytes(s + i, length - i, written);
      if (length - i < 16) break;
      for (int64_t end = i + 16; i < end;)
        if (stopping_utf16_step(s, length, i, nullptr, 0, written) != kNext) return clamp_to_int32(written);
    }
  } else {
    for (;;) {
      int64_t left = length - i;
      int64_t n = K::narrow_ascii(s + i, min_of(left, size - written), d + written);
      i += n;
      written += n;
      if (left - n < 32 || size - written < 96) break;
      if (!utf16_window_run<K>(s, length, i, written, d, size, true)) continue;
      for (int64_t end = i + 32; i < end && i < length;) {
        Step step = stopping_utf16_step(s, length, i, d, size, written);
        if (step == kFail) return 0;
        if (step == kStop) return clamp_to_int32(written);
      }
    }
  }
  while (i < length) {
    Step step = stopping_utf16_step(s, length, i, d, size, written);
    if (step == kFail) return 0;
    if (step == kStop) break;
  }
  return clamp_to_int32(written);
}

template <class K>
int64_t utf16_to_utf8_replacing_fast(const RtChar *s, int64_t length, char *d, int64_t room_total) {
  int64_t i = 0;
  int64_t written = 0;
  if (d == nullptr) {
    for (;;) {
      int64_t n = K::ascii_units(s + i, length - i);
      i += n;
      written += n;
      i += K::utf8_bytes(s + i, length - i, written);
      if (length - i < 16) break;
      for (int64_t end = i + 16; i < end;) replacing_utf16_step(s, length, i, nullptr, written);
    }
  } else {
    for (;;) {
      int64_t left = length - i;
      int64_t n = K::narrow_ascii(s + i, min_of(left, room_total - written), d + written);
      i += n;
      written += n;
      if (left - n < 32 || room_total - written < 96) break;
      if (!utf16_window_run<K>(s, length, i, written, d, room_total, false)) continue;
      for (int64_t end = i + 32; i < end && i < length;) replacing_utf16_step(s, length, i, d, written);
    }
  }
  while (i < length) replacing_utf16_step(s, length, i, d, written);
  return written;
}

template <class K>
int32_t utf16_to_latin1_fast(const RtChar *s, int32_t length, char *d, int32_t size) {
  if (d == nullptr) return static_cast<int32_t>(K::below_256(s, length));
  int64_t i = 0;
  int64_t written = 0;
  while (i < length && written < size) {
    int64_t n = K::narrow_latin1(s + i, min_of(length - i, size - written), d + written);
    i += n;
    written += n;
    // A block with a unit above 255 in it, or the last units: one at a time.
    for (int64_t end = min_of(i + 16, length); i < end && written < size; ++i)
      if (s[i] < 256) d[written++] = static_cast<char>(s[i]);
  }
  return static_cast<int32_t>(written);
}

template <class K>
int32_t latin1_to_utf16_fast(const uint8_t *s, int32_t length, RtChar *d, int32_t size) {
  if (d == nullptr) return length;
  if (size <= 0) return 0;
  int32_t n = length < size ? length : size;
  K::widen_bytes(s, n, d);
  return n;
}

// The kernel table of K.
template <class K>
constexpr TextKernel make_text_kernel(const char *name) {
  return TextKernel{name,
                     utf8_to_utf16_fast<K>,
                     utf16_to_utf8_fast<K>,
                     latin1_to_utf16_fast<K>,
                     utf16_to_latin1_fast<K>,
                     utf8_to_utf16_replacing_fast<K>,
                     utf16_to_utf8_replacing_fast<K>};
}

}  // namespace

#endif

// The portable kernel: windows classified in plain C++. It runs on every
// CPU, and is what the 32-bit build uses on a CPU without SSE2.
#include "text/kernels/windows.h"

namespace {

struct Portable {

  // ASCII bytes at s, in steps of 8, at most n.
  static int64_t ascii_run(const uint8_t *s, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint32_t a, b;
      memcpy(&a, s + i, 4);
      memcpy(&b, s + i + 4, 4);
      if ((a | b) & 0x80808080u) break;
    }
    return i;
  }

  // Widens ASCII bytes at s, in steps of 8, at most n.
  static int64_t widen_ascii(const uint8_t *s, int64_t n, RtChar *d) {
    int64_t i = ascii_run(s, n);
    for (int64_t k = 0; k < i; ++k) d[k] = s[k];
    return i;
  }

  static void widen8(const uint8_t *s, RtChar *d) {
    for (int k = 0; k < 8; ++k) d[k] = s[k];
  }
  static void widen16(const uint8_t *s, RtChar *d) {
    for (int k = 0; k < 16; ++k) d[k] = s[k];
  }

  static Utf8Window classify_utf8(const uint8_t *s) {
    Utf8Window w = {0, 0, 0, 0, 0};
    for (int k = 0; k < 64; ++k) {
      uint32_t b = s[k];
      uint64_t bit = uint64_t{1} << k;
      if (b < 0x80) continue;
      w.high |= bit;
      if (b < 0xC0) {
        w.cont |= bit;
        continue;
      }
      if (b >= 0xE0) w.three |= bit;
      if (b >= 0xF0) w.four |= bit;
      if (b < 0xC2 || b > 0xF4) w.bad |= bit;
      if (k < 63) {
        uint32_t c = s[k + 1];
        if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
            (b == 0xF4 && c > 0x8F))
          w.bad |= bit << 1;
      }
    }
    return w;
  }

  // ASCII units at s, in steps of 4, at most n.
  static int64_t ascii_units(const RtChar *s, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      uint32_t a, b;
      memcpy(&a, s + i, 4);
      memcpy(&b, s + i + 2, 4);
      if ((a | b) & 0xFF80FF80u) break;
    }
    return i;
  }

  static int64_t narrow_ascii(const RtChar *s, int64_t n, char *d) {
    int64_t i = ascii_units(s, n);
    for (int64_t k = 0; k < i; ++k) d[k] = static_cast<char>(s[k]);
    return i;
  }

  static void narrow8(const RtChar *s, char *d) {
    for (int k = 0; k < 8; ++k) d[k] = static_cast<char>(s[k]);
  }
  static void narrow16(const RtChar *s, char *d) {
    for (int k = 0; k < 16; ++k) d[k] = static_cast<char>(s[k]);
  }

  // Adds the UTF-8 bytes of the units at s to `bytes`, in blocks of 16, up
  // to the first block with an unpaired surrogate; returns the units
  // counted, which never end inside a pair.
  static int64_t utf8_bytes(const RtChar *s, int64_t n, int64_t &bytes) {
    int64_t i = 0;
    uint32_t open = 0;  // the last unit counted is a high surrogate
    while (i + 16 <= n) {
      uint32_t high = 0, low = 0;
      int64_t b = 0;
      for (int k = 0; k < 16; ++k) {
        uint32_t u = s[i + k];
        if (is_high(u)) high |= 1u << k;
        if (is_low(u)) low |= 1u << k;
        b += u < 0x80 ? 1 : u < 0x800 || is_high(u) || is_low(u) ? 2 : 3;
      }
      if (((high << 1 | open) & 0xFFFF) != low) break;
      open = high >> 15;
      bytes += b;
      i += 16;
    }
    bytes -= 2 * open;
    return i - open;
  }

  static Utf16Window classify_utf16(const RtChar *s) {
    Utf16Window w = {0, 0, 0, 0};
    for (int k = 0; k < 32; ++k) {
      uint32_t u = s[k];
      uint32_t bit = 1u << k;
      if (u >= 0x80) w.ge80 |= bit;
      if (u >= 0x800) w.ge800 |= bit;
      if (is_high(u)) w.high |= bit;
      if (is_low(u)) w.low |= bit;
    }
    return w;
  }

  // Whether the 64 bytes at s continue a run of three-byte characters whose
  // first lead in them is at `phase`, none of them with a rule of its own.
  static bool three_byte_window(const uint8_t *s, int phase) {
    for (int k = 0; k < 64; ++k) {
      uint32_t b = s[k];
      bool lead = k % 3 == phase % 3;
      if (lead ? !(b >= 0xE1 && b <= 0xEF && b != 0xED) : (b & 0xC0) != 0x80) return false;
    }
    return true;
  }
  // n characters of three bytes each, from 3n bytes at s.
  static void decode_three_byte_run(const uint8_t *s, int n, RtChar *d, int64_t, int64_t) {
    for (int j = 0; j < n; ++j) d[j] = static_cast<RtChar>(decode3(s + 3 * j));
  }
  // n units from 0x800 up without surrogates, three bytes each.
  static void encode_three_byte_run(const RtChar *s, int n, char *d, int64_t) {
    for (int j = 0; j < n; ++j) put3(d + 3 * j, s[j]);
  }

  static int64_t below_256(const RtChar *s, int64_t n) {
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) count += s[i] < 256;
    return count;
  }

  // Narrows units at s while every unit of a block of 16 is below 256.
  static int64_t narrow_latin1(const RtChar *s, int64_t n, char *d) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
      uint32_t any = 0;
      for (int k = 0; k < 16; ++k) any |= s[i + k];
      if (any > 0xFF) break;
      for (int k = 0; k < 16; ++k) d[i + k] = static_cast<char>(s[i + k]);
    }
    return i;
  }

  static void widen_bytes(const uint8_t *s, int64_t n, RtChar *d) {
    for (int64_t i = 0; i < n; ++i) d[i] = s[i];
  }
};


}  // namespace

extern const TextKernel text_kernel_portable = make_text_kernel<Portable>("portable");

// The loop that every block kernel shares. A kernel's bulk operations
// convert (or, with a null destination, count) whole blocks of well-formed
// text from i, and stop before a place they cannot take: malformed text, a
// block whose output would not fit the room, or the end. The per-character
// steps (steps.h) then take the next stretch, which decides every result
// there, and the bulk operation goes on after it.
//
// A kernel K provides, for its own instruction set:
//   static constexpr int kStretch;  // bytes or units the steps take after a stop
//   static void utf8_to_utf16_bulk(const uint8_t *s, TextIndex length, TextIndex &i,
//                                  RtChar *d, TextIndex room, TextIndex &units);
//   static void utf16_to_utf8_bulk(const RtChar *s, TextIndex length, TextIndex &i,
//                                  char *d, TextIndex room, TextIndex &written);
// which advance i and the output count over what they took, never past a
// character's end, and never write past `room` (the destination's whole
// size). They may take only text the strict and the lenient decoders read
// alike: well-formed UTF-8, and UTF-16 whose surrogates are all paired; a
// kernel that also replaces unpaired surrogates in bulk provides
//   static void utf16_to_utf8_replacing_bulk(same arguments);
// and sets kReplacesInBulk. A kernel may also count for the stopping
// decoder alone, which reads the overlong forms of two and three bytes,
// encoded surrogates and C0/C1 leads as one unit each, as the well-formed
// characters of their length:
//   static void utf8_to_utf16_stopping_count_bulk(const uint8_t *s, TextIndex length,
//                                                 TextIndex &i, TextIndex &units);
// which needs to check only the structure of the sequences (continuation
// bytes exactly where leads need them, no F8..FF), the limit of U+10FFFF
// (no F5..F7 lead, nothing above 8F after F4) and the overlong four-byte
// forms (F0 80..8F), which give one unit where a four-byte character gives
// a pair.
//
// Internal linkage, as in steps.h.
#ifndef KRT_TEXT_KERNELS_DRIVER_H
#define KRT_TEXT_KERNELS_DRIVER_H

#include "text/kernels/kernel.h"
#include "text/steps.h"

namespace {

template <class K>
concept CountsStoppingUtf8InBulk = requires(const uint8_t *s, TextIndex n, TextIndex &i, TextIndex &units) {
  K::utf8_to_utf16_stopping_count_bulk(s, n, i, units);
};

// At 32 bits the kernels' bulk operations count in 32-bit words (TextIndex)
// while the drivers count in 64 bits. These adapters give an operation the
// text and the destination from i as its own, which changes nothing (the
// block loops never look before where they start), and leave a text whose
// rest is longer than kLongestWordRest to the steps until the rest is that
// short, so that every count of the rest fits 32 bits. At 64 bits the
// drivers call the kernel itself.
constexpr int64_t kLongestWordRest = int64_t{1} << 28;

template <class Source, class Dest, class Bulk>
inline void bulk_from(Bulk bulk, const Source *s, int64_t length, int64_t &i, Dest *d, int64_t room, int64_t &out) {
  if (length - i > kLongestWordRest) return;
  TextIndex at = 0, made = 0;
  // Room beyond what the rest can make is never used: four bytes a unit at most.
  const int64_t space = min_of(room - out, 4 * kLongestWordRest);
  bulk(s + i, static_cast<TextIndex>(length - i), at, d == nullptr ? nullptr : d + out,
       static_cast<TextIndex>(space), made);
  i += at;
  out += made;
}

template <class K>
struct Utf8AtWordWidth {
  static constexpr int kStretch = K::kStretch;
  static void utf8_to_utf16_bulk(const uint8_t *s, int64_t length, int64_t &i, RtChar *d, int64_t room,
                                 int64_t &units) {
    bulk_from([](auto &&...a) { K::utf8_to_utf16_bulk(a...); }, s, length, i, d, room, units);
  }
  static void utf8_to_utf16_stopping_count_bulk(const uint8_t *s, int64_t length, int64_t &i, int64_t &units)
    requires CountsStoppingUtf8InBulk<K>
  {
    auto count = [](const uint8_t *from, TextIndex n, TextIndex &at, RtChar *, TextIndex, TextIndex &made) {
      K::utf8_to_utf16_stopping_count_bulk(from, n, at, made);
    };
    bulk_from(count, s, length, i, static_cast<RtChar *>(nullptr), 0, units);
  }
};

template <class K>
struct Utf16AtWordWidth {
  static constexpr int kStretch = K::kStretch;
  static constexpr bool kReplacesInBulk = K::kReplacesInBulk;
  static void utf16_to_utf8_bulk(const RtChar *s, int64_t length, int64_t &i, char *d, int64_t room,
                                 int64_t &written) {
    bulk_from([](auto &&...a) { K::utf16_to_utf8_bulk(a...); }, s, length, i, d, room, written);
  }
  static void utf16_to_utf8_replacing_bulk(const RtChar *s, int64_t length, int64_t &i, char *d, int64_t room,
                                           int64_t &written)
    requires K::kReplacesInBulk
  {
    bulk_from([](auto &&...a) { K::utf16_to_utf8_replacing_bulk(a...); }, s, length, i, d, room, written);
  }
};

// The kernel K as the drivers call it.
template <class K>
using Utf8Bulk = std::conditional_t<sizeof(TextIndex) == sizeof(int64_t), K, Utf8AtWordWidth<K>>;
template <class K>
using Utf16Bulk = std::conditional_t<sizeof(TextIndex) == sizeof(int64_t), K, Utf16AtWordWidth<K>>;

template <class Kernel>
int32_t utf8_to_utf16_stopping_driver(const uint8_t *s, int32_t length, RtChar *d, int32_t size) {
  using K = Utf8Bulk<Kernel>;
  int64_t i = 0, units = 0;
  if constexpr (CountsStoppingUtf8InBulk<Kernel>) {
    if (d == nullptr) {
      for (;;) {
        K::utf8_to_utf16_stopping_count_bulk(s, length, i, units);
        if (i >= length) return static_cast<int32_t>(units);
        for (int64_t stop = i + K::kStretch; i < stop && i < length;)
          if (stopping_utf8_step(s, length, i, nullptr, 0, units) != kNext) return static_cast<int32_t>(units);
      }
    }
  }
  for (;;) {
    K::utf8_to_utf16_bulk(s, length, i, d, size, units);
    if (i >= length) return static_cast<int32_t>(units);
    for (int64_t stop = i + K::kStretch; i < stop && i < length;) {
      Step step = stopping_utf8_step(s, length, i, d, size, units);
      if (step != kNext) return step == kFail && d != nullptr ? 0 : static_cast<int32_t>(units);
    }
  }
}

template <class Kernel>
int64_t utf8_to_utf16_replacing_driver(const uint8_t *s, int64_t length, RtChar *d, int64_t room) {
  using K = Utf8Bulk<Kernel>;
  int64_t i = 0, units = 0;
  for (;;) {
    K::utf8_to_utf16_bulk(s, length, i, d, room, units);
    if (i >= length) return units;
    for (int64_t stop = i + K::kStretch; i < stop && i < length;) replacing_utf8_step(s, length, i, d, units);
  }
}

template <class Kernel>
int32_t utf16_to_utf8_stopping_driver(const RtChar *s, int32_t length, char *d, int32_t size) {
  using K = Utf16Bulk<Kernel>;
  if (d != nullptr && size <= 0) return 0;
  int64_t i = 0, written = 0;
  for (;;) {
    K::utf16_to_utf8_bulk(s, length, i, d, size, written);
    if (i >= length) return clamp_to_int32(written);
    for (int64_t stop = i + K::kStretch; i < stop && i < length;) {
      Step step = stopping_utf16_step(s, length, i, d, size, written);
      if (step == kFail) return 0;
      if (step == kStop) return clamp_to_int32(written);
    }
  }
}

template <class Kernel>
int64_t utf16_to_utf8_replacing_driver(const RtChar *s, int64_t length, char *d, int64_t room) {
  using K = Utf16Bulk<Kernel>;
  int64_t i = 0, written = 0;
  for (;;) {
    if constexpr (K::kReplacesInBulk) K::utf16_to_utf8_replacing_bulk(s, length, i, d, room, written);
    else K::utf16_to_utf8_bulk(s, length, i, d, room, written);
    if (i >= length) return written;
    for (int64_t stop = i + K::kStretch; i < stop && i < length;) replacing_utf16_step(s, length, i, d, written);
  }
}

}  // namespace

#endif

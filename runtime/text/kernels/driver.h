// The loop that every block kernel shares. A kernel's bulk operations
// convert (or, with a null destination, count) whole blocks of well-formed
// text from i, and stop before a place they cannot take: malformed text, a
// block whose output would not fit the room, or the end. The per-character
// steps (steps.h) then take the next stretch, which decides every result
// there, and the bulk operation goes on after it.
//
// A kernel K provides, for its own instruction set:
//   static constexpr int kStretch;  // bytes or units the steps take after a stop
//   static void utf8_to_utf16_bulk(const uint8_t *s, int64_t length, int64_t &i,
//                                  RtChar *d, int64_t room, int64_t &units);
//   static void utf16_to_utf8_bulk(const RtChar *s, int64_t length, int64_t &i,
//                                  char *d, int64_t room, int64_t &written);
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
//   static void utf8_to_utf16_stopping_count_bulk(const uint8_t *s, int64_t length,
//                                                 int64_t &i, int64_t &units);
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
concept CountsStoppingUtf8InBulk = requires(const uint8_t *s, int64_t n, int64_t &i, int64_t &units) {
  K::utf8_to_utf16_stopping_count_bulk(s, n, i, units);
};

template <class K>
int32_t utf8_to_utf16_stopping_driver(const uint8_t *s, int32_t length, RtChar *d, int32_t size) {
  int64_t i = 0, units = 0;
  if constexpr (CountsStoppingUtf8InBulk<K>) {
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

template <class K>
int64_t utf8_to_utf16_replacing_driver(const uint8_t *s, int64_t length, RtChar *d, int64_t room) {
  int64_t i = 0, units = 0;
  for (;;) {
    K::utf8_to_utf16_bulk(s, length, i, d, room, units);
    if (i >= length) return units;
    for (int64_t stop = i + K::kStretch; i < stop && i < length;) replacing_utf8_step(s, length, i, d, units);
  }
}

template <class K>
int32_t utf16_to_utf8_stopping_driver(const RtChar *s, int32_t length, char *d, int32_t size) {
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

template <class K>
int64_t utf16_to_utf8_replacing_driver(const RtChar *s, int64_t length, char *d, int64_t room) {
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

// The reference converters: loops over the per-character steps, one
// character at a time. They define every result; the kernels must equal them.
#include "text/textconv_internal.h"
#include "text/steps.h"

namespace {

// Passing a null destination only counts. The int64_t total fits the int32_t result because no
// step yields more units than it consumes bytes: even a pair takes four.
int32_t utf8_to_utf16_reference(const uint8_t *source, int32_t length, RtChar *destination, int32_t size) {
  int64_t i = 0;
  int64_t units = 0;
  while (i < length) {
    Step step = stopping_utf8_step(source, length, i, destination, size, units);
    // A failure in a converting pass returns 0 although earlier units are already written; a
    // counting pass keeps its count.
    if (step != kNext) return step == kFail && destination != nullptr ? 0 : static_cast<int32_t>(units);
  }
  return static_cast<int32_t>(units);
}

int32_t utf16_to_utf8_reference(const RtChar *source, int32_t length, char *destination, int32_t size) {
  if (destination != nullptr && size <= 0) return 0;
  int64_t i = 0;
  int64_t written = 0;
  while (i < length) {
    Step step = stopping_utf16_step(source, length, i, destination, size, written);
    if (step == kFail) return 0;
    if (step == kStop) break;
  }
  // A unit can take three bytes, so 800,000,000 such units count 2,400,000,000 bytes and are
  // clamped to INT32_MAX.
  return clamp_to_int32(written);
}

int32_t latin1_to_utf16_reference(const uint8_t *source, int32_t length, RtChar *destination, int32_t size) {
  if (destination == nullptr) return length;
  if (length == 0 || size <= 0) return 0;
  int32_t n = length < size ? length : size;
  for (int32_t i = 0; i < n; ++i) destination[i] = source[i];
  return n;
}

int32_t utf16_to_latin1_reference(const RtChar *source, int32_t length, char *destination, int32_t size) {
  int32_t written = 0;
  if (destination == nullptr) {
    for (int32_t i = 0; i < length; ++i) written += source[i] < 256;
    return written;
  }
  // Units from 256 up are dropped without using room: 0x41, 0x20AC, 0xE9 give two bytes.
  for (int32_t i = 0; i < length && written < size; ++i)
    if (source[i] < 256) destination[written++] = static_cast<char>(source[i]);
  return written;
}

// The room argument is ignored and the steps check none, so the destination must hold the whole
// result. E2 82 41 gives two units, U+FFFD and 0x41.
int64_t utf8_to_utf16_replacing_reference(const uint8_t *source, int64_t length, RtChar *destination, int64_t) {
  int64_t i = 0;
  int64_t units = 0;
  while (i < length) replacing_utf8_step(source, length, i, destination, units);
  return units;
}

// Room is ignored here too; an unpaired surrogate needs three bytes, as U+FFFD.
int64_t utf16_to_utf8_replacing_reference(const RtChar *source, int64_t length, char *destination, int64_t) {
  int64_t i = 0;
  int64_t written = 0;
  while (i < length) replacing_utf16_step(source, length, i, destination, written);
  return written;
}

}  // namespace

// The initializers are positional, so their order must match the fields of TextKernel.
const TextKernel text_kernel_reference = {
    "reference",
    utf8_to_utf16_reference,
    utf16_to_utf8_reference,
    latin1_to_utf16_reference,
    utf16_to_latin1_reference,
    utf8_to_utf16_replacing_reference,
    utf16_to_utf8_replacing_reference,
};

// The kernel tables the text tests hold against the reference: every kernel
// this CPU can run (the public converters use the first), the reference,
// and checks of one kernel against it in both families.
#ifndef KRT_TESTS_TEXT_KERNEL_CHECKS_H
#define KRT_TESTS_TEXT_KERNEL_CHECKS_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text/textconv_internal.h"

inline std::vector<const TextKernel *> runnable_kernels() {
  int count = 0;
  const TextKernel *const *list = text_runnable_kernels(&count);
  return std::vector<const TextKernel *>(list, list + count);
}
inline const std::vector<const TextKernel *> kKernels = runnable_kernels();
inline const TextKernel &kReference = text_kernel_reference;

// The runnable kernel of that name, or null where this CPU cannot run it.
inline const TextKernel *runnable_kernel_named(const char *name) {
  for (const TextKernel *k : kKernels)
    if (std::strcmp(k->name, name) == 0) return k;
  return nullptr;
}

// UTF-8 to UTF-16 through k as through the reference: the stopping family
// counting and converting into the count and one less, the replacing family
// counting and converting into the count.
inline void expect_bytes_like_reference(const TextKernel &k, const std::string &text) {
  const uint8_t *s = reinterpret_cast<const uint8_t *>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  const int32_t count = kReference.utf8_to_utf16_stopping(s, length, nullptr, 0);
  ASSERT_EQ(k.utf8_to_utf16_stopping(s, length, nullptr, 0), count) << "stopping, counting";
  for (int32_t size : {count, count - 1}) {
    if (size <= 0) continue;
    std::vector<RtChar> want(static_cast<size_t>(size), 0x5A5A), got = want;
    int32_t w = kReference.utf8_to_utf16_stopping(s, length, want.data(), size);
    ASSERT_EQ(k.utf8_to_utf16_stopping(s, length, got.data(), size), w) << "stopping, into " << size;
    ASSERT_EQ(got, want) << "stopping, into " << size;
  }
  const int64_t units = kReference.utf8_to_utf16_replacing(s, length, nullptr, 0);
  ASSERT_EQ(k.utf8_to_utf16_replacing(s, length, nullptr, 0), units) << "replacing, counting";
  std::vector<RtChar> want(static_cast<size_t>(units)), got(static_cast<size_t>(units));
  kReference.utf8_to_utf16_replacing(s, length, want.data(), units);
  ASSERT_EQ(k.utf8_to_utf16_replacing(s, length, got.data(), units), units) << "replacing";
  ASSERT_EQ(got, want) << "replacing";
}

// UTF-16 to UTF-8 through k as through the reference, as above.
inline void expect_units_like_reference(const TextKernel &k, const std::vector<RtChar> &text) {
  const int32_t length = static_cast<int32_t>(text.size());
  const int32_t count = kReference.utf16_to_utf8_stopping(text.data(), length, nullptr, 0);
  ASSERT_EQ(k.utf16_to_utf8_stopping(text.data(), length, nullptr, 0), count) << "stopping, counting";
  for (int32_t size : {count, count - 1}) {
    if (size <= 0) continue;
    std::vector<char> want(static_cast<size_t>(size), 0x5A), got = want;
    int32_t w = kReference.utf16_to_utf8_stopping(text.data(), length, want.data(), size);
    ASSERT_EQ(k.utf16_to_utf8_stopping(text.data(), length, got.data(), size), w) << "stopping, into " << size;
    ASSERT_EQ(got, want) << "stopping, into " << size;
  }
  const int64_t bytes = kReference.utf16_to_utf8_replacing(text.data(), length, nullptr, 0);
  ASSERT_EQ(k.utf16_to_utf8_replacing(text.data(), length, nullptr, 0), bytes) << "replacing, counting";
  std::vector<char> want(static_cast<size_t>(bytes)), got(static_cast<size_t>(bytes));
  kReference.utf16_to_utf8_replacing(text.data(), length, want.data(), bytes);
  ASSERT_EQ(k.utf16_to_utf8_replacing(text.data(), length, got.data(), bytes), bytes) << "replacing";
  ASSERT_EQ(got, want) << "replacing";
}

#endif

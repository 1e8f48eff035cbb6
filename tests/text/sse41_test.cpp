// The places where the SSE4.1 kernel's own paths begin and end, against the
// reference: UTF-16 counting hands stretches with surrogates to the shared
// count cut after 1024 units, never between a high surrogate and what
// follows it, and adds its sums up every 2^24 units; UTF-8 counting keeps
// per-byte sums that must not wrap; blocks that start with sixteen
// three-byte characters decode them by whole shuffles. Both families, counting and destinations of the count and one
// less (exact size, so the sanitizer build catches a write past them).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text/textconv.h"
#include "text/textconv_internal.h"
#include "kernel_checks.h"

namespace {

TEST(Sse41Kernel, SurrogatesAroundTheEndOfACountingStretch) {
  const TextKernel *k = runnable_kernel_named("sse41");
  if (k == nullptr) GTEST_SKIP() << "this CPU has no SSE4.1";
  // A pair at unit 40 hands the count over from unit 32; the stretch then
  // ends near unit 32 + 1024.
  struct Row {
    std::vector<RtChar> units;
    const char *why;
  };
  const Row rows[] = {
      {{0xD83D, 0xDE00}, "a pair across the cut"},
      {{0xD83D, 0x4E00}, "an unpaired high surrogate at the cut"},
      {{0xD83D, 0xD83D, 0xDE00}, "two high surrogates, the second paired"},
      {{0xDE00, 0x4E00}, "an unpaired low surrogate at the cut"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    for (int at = 32 + 1024 - 4; at <= 32 + 1024 + 2; ++at) {
      SCOPED_TRACE(at);
      std::vector<RtChar> text(2200, 0x4E00);
      text[40] = 0xD83D;
      text[41] = 0xDE00;
      for (size_t j = 0; j < row.units.size(); ++j) text[static_cast<size_t>(at) + j] = row.units[j];
      expect_units_like_reference(*k, text);
    }
  }
}

TEST(Sse41Kernel, ARunOfHighSurrogatesLongerThanACountingStretch) {
  const TextKernel *k = runnable_kernel_named("sse41");
  if (k == nullptr) GTEST_SKIP() << "this CPU has no SSE4.1";
  for (int run : {1023, 1024, 1025, 3000}) {
    SCOPED_TRACE(run);
    std::vector<RtChar> text(64, 0x3042);
    text.insert(text.end(), static_cast<size_t>(run), 0xD800);
    text.push_back(0xDC00);
    text.insert(text.end(), 100, 0x3042);
    expect_units_like_reference(*k, text);
  }
}

TEST(Sse41Kernel, CountsOfTextLongerThanOneBatchOfSums) {
  const TextKernel *k = runnable_kernel_named("sse41");
  if (k == nullptr) GTEST_SKIP() << "this CPU has no SSE4.1";
  // Past 2^24 units the sums are added up and started again, in the middle
  // of a run without surrogates. Two-byte units, which the sums count.
  std::vector<RtChar> text((size_t{1} << 24) + 3000, 0xE9);
  text[(size_t{1} << 24) + 100] = 0xD83D;
  text[(size_t{1} << 24) + 101] = 0xDE00;
  const TextKernel &ref = text_kernel_reference;
  const int32_t length = static_cast<int32_t>(text.size());
  EXPECT_EQ(k->utf16_to_utf8_stopping(text.data(), length, nullptr, 0),
            ref.utf16_to_utf8_stopping(text.data(), length, nullptr, 0));
  EXPECT_EQ(k->utf16_to_utf8_replacing(text.data(), length, nullptr, 0),
            ref.utf16_to_utf8_replacing(text.data(), length, nullptr, 0));
}

TEST(Sse41Kernel, FourByteLeadsInTheSameByteOfEveryRegister) {
  const TextKernel *k = runnable_kernel_named("sse41");
  if (k == nullptr) GTEST_SKIP() << "this CPU has no SSE4.1";
  // Each 16 bytes: an emoji then 12 letters, so one byte of every register
  // holds a lead of four, for far more steps than a byte's sum can take.
  std::string unit = "\xF0\x9F\x98\x80" "abcdefghijkl";
  std::string text;
  for (int n = 0; n < 1024; ++n) text += unit;
  expect_bytes_like_reference(*k, text);
  // The same with an error after the sums have grown.
  text[9000] = '\xFF';
  expect_bytes_like_reference(*k, text);
}

TEST(Sse41Kernel, ABlockStartingWithSixteenThreeByteCharacters) {
  const TextKernel *k = runnable_kernel_named("sse41");
  if (k == nullptr) GTEST_SKIP() << "this CPU has no SSE4.1";
  const char *const kOthers[] = {"a", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE4\xB8"};
  for (const char *other : kOthers) {
    for (int at = 0; at <= 24; ++at) {
      SCOPED_TRACE(testing::Message() << "piece of " << std::strlen(other) << " bytes after character " << at);
      std::string text;
      for (int c = 0; c < 60; ++c) {
        if (c == at) text += other;
        text += "\xE4\xB8\x80";
      }
      expect_bytes_like_reference(*k, text);
    }
  }
}

}  // namespace

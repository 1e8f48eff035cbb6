// Texts longer than the 32-bit build's block loops take in one go: there the
// loops count in 32-bit words, so a text whose rest is longer than 2^28
// bytes or units goes through the per-character steps until the rest is
// that short, and the block loops take the rest as a text of its own. The
// counts of both families must still be the reference's, with malformed and
// multibyte places on both sides of where the loops take over. (A 64-bit
// build hands every text to its loops, so it has nothing to show here.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_checks.h"
#include "text/textconv_internal.h"

namespace {

constexpr size_t kLoopsTakeOver = size_t{1} << 28;  // the longest rest the 32-bit loops take
constexpr size_t kBefore = 4096;                    // what the steps take first

// Text of ASCII letters with the given pieces written at the given places.
template <class Unit>
std::vector<Unit> long_text(std::initializer_list<std::pair<size_t, std::vector<Unit>>> pieces) {
  std::vector<Unit> text(kLoopsTakeOver + kBefore, Unit{'a'});
  for (const auto &[at, piece] : pieces)
    for (size_t k = 0; k < piece.size(); ++k) text[at + k] = piece[k];
  return text;
}

TEST(LongTexts, CountsWhereTheStepsHandOverToTheBlockLoops) {
  if (sizeof(void *) == 8) GTEST_SKIP() << "a 64-bit build's block loops take every text";
  // Around the place where the rest first fits: a two-byte character, a
  // three-byte one cut by a stray ASCII byte, a lone continuation byte, an
  // emoji; the same near the start and the end.
  const std::vector<uint8_t> mixed = {0xC3, 0xA9, 0xE4, 0xB8, 'x', 0x80, 0xF0, 0x9F, 0x98, 0x80};
  const std::vector<uint8_t> bytes = long_text<uint8_t>(
      {{3, mixed}, {kBefore - 5, mixed}, {kBefore + 7, mixed}, {kLoopsTakeOver + kBefore - 12, mixed}});
  const std::vector<RtChar> pair_cut = {0xE9, 0x3042, 0xD83D, 'x', 0xDE00, 0xD83D, 0xDE00};
  const std::vector<RtChar> units = long_text<RtChar>(
      {{3, pair_cut}, {kBefore - 3, pair_cut}, {kBefore + 7, pair_cut}, {kLoopsTakeOver + kBefore - 9, pair_cut}});
  const int32_t byte_length = static_cast<int32_t>(bytes.size());
  const int32_t unit_length = static_cast<int32_t>(units.size());

  const int32_t stopping_units = kReference.utf8_to_utf16_stopping(bytes.data(), byte_length, nullptr, 0);
  const int64_t replacing_units = kReference.utf8_to_utf16_replacing(bytes.data(), byte_length, nullptr, 0);
  const int32_t stopping_bytes = kReference.utf16_to_utf8_stopping(units.data(), unit_length, nullptr, 0);
  const int64_t replacing_bytes = kReference.utf16_to_utf8_replacing(units.data(), unit_length, nullptr, 0);
  for (const TextKernel *k : kKernels) {
    SCOPED_TRACE(k->name);
    EXPECT_EQ(k->utf8_to_utf16_stopping(bytes.data(), byte_length, nullptr, 0), stopping_units);
    EXPECT_EQ(k->utf8_to_utf16_replacing(bytes.data(), byte_length, nullptr, 0), replacing_units);
    EXPECT_EQ(k->utf16_to_utf8_stopping(units.data(), unit_length, nullptr, 0), stopping_bytes);
    EXPECT_EQ(k->utf16_to_utf8_replacing(units.data(), unit_length, nullptr, 0), replacing_bytes);
  }
}

TEST(LongTexts, ConvertsAcrossWhereTheStepsHandOverToTheBlockLoops) {
  if (sizeof(void *) == 8) GTEST_SKIP() << "a 64-bit build's block loops take every text";
  const std::vector<uint8_t> mixed = {0xC3, 0xA9, 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80};
  const std::vector<uint8_t> bytes =
      long_text<uint8_t>({{kBefore - 4, mixed}, {kBefore + 5, mixed}, {kLoopsTakeOver + kBefore - 9, mixed}});
  const int64_t length = static_cast<int64_t>(bytes.size());
  const int64_t count = kReference.utf8_to_utf16_replacing(bytes.data(), length, nullptr, 0);
  std::vector<RtChar> want(static_cast<size_t>(count));
  kReference.utf8_to_utf16_replacing(bytes.data(), length, want.data(), count);
  std::vector<RtChar> got(want.size());
  for (const TextKernel *k : kKernels) {
    SCOPED_TRACE(k->name);
    std::fill(got.begin(), got.end(), RtChar{0x5A5A});
    ASSERT_EQ(k->utf8_to_utf16_replacing(bytes.data(), length, got.data(), count), count);
    ASSERT_TRUE(got == want);
  }
}

}  // namespace

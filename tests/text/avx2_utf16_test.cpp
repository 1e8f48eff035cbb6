// UTF-16 to UTF-8 where block kernels keep state of their own: destinations
// of every size up to well past the count (a block stores past its bytes and
// must leave nothing there when the conversion ends or stops), and a high
// surrogate in a block's last lane (its low one is in the next block). Every
// runnable kernel against the reference, the AVX2 kernel's blocks in
// particular.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rng.h"
#include "text/textconv_internal.h"
#include "kernel_checks.h"

namespace {

using Units = std::vector<RtChar>;

// A destination's bytes before a conversion: different at each place, so
// that bytes put back in the wrong place past the output show.
std::vector<char> patterned(int32_t size) {
  std::vector<char> d(static_cast<size_t>(size > 0 ? size : 1));
  for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>(0x5A + 7 * k);
  return d;
}

// The stopping converter into a destination of exactly `size` bytes, and
// everything written compared, past the returned count too.
void expect_stopping_into(const TextKernel &k, const Units &u, int32_t size) {
  int32_t length = static_cast<int32_t>(u.size());
  std::vector<char> want = patterned(size), got = want;
  int32_t w = kReference.utf16_to_utf8_stopping(u.data(), length, want.data(), size);
  ASSERT_EQ(k.utf16_to_utf8_stopping(u.data(), length, got.data(), size), w) << "into " << size;
  ASSERT_TRUE(got == want) << "into " << size;
}

void expect_both_families(const TextKernel &k, const Units &u) {
  int32_t length = static_cast<int32_t>(u.size());
  int32_t count = kReference.utf16_to_utf8_stopping(u.data(), length, nullptr, 0);
  ASSERT_EQ(k.utf16_to_utf8_stopping(u.data(), length, nullptr, 0), count) << "counting";
  int64_t room = kReference.utf16_to_utf8_replacing(u.data(), length, nullptr, 0);
  ASSERT_EQ(k.utf16_to_utf8_replacing(u.data(), length, nullptr, 0), room) << "counting, replacing";
  std::vector<char> want = patterned(static_cast<int32_t>(room)), got = want;
  kReference.utf16_to_utf8_replacing(u.data(), length, want.data(), room);
  ASSERT_EQ(k.utf16_to_utf8_replacing(u.data(), length, got.data(), room), room) << "replacing";
  ASSERT_TRUE(got == want) << "replacing";
}

// The kinds of unit a block treats differently.
struct UnitKind {
  Units units;
  const char *why;
};
const UnitKind kKinds[] = {
    {{'a'}, "ASCII"},
    {{0xE9}, "two bytes"},
    {{0x4E2D}, "three bytes"},
    {{0xD83D, 0xDE00}, "pair"},
    {{0xD83D}, "high surrogate alone"},
    {{0xDE00}, "low surrogate alone"},
};

Units random_units(Rng &r, size_t length, uint32_t kinds) {
  Units u;
  while (u.size() < length) {
    const UnitKind &kind = kKinds[r.below(kinds)];
    u.insert(u.end(), kind.units.begin(), kind.units.end());
  }
  u.resize(length);  // may cut a pair: a high surrogate at the end
  return u;
}

TEST(Utf16Blocks, EveryDestinationSizeForTextsOfEveryLength) {
  // Well-formed mixes (ASCII and two bytes, which blocks take two at a
  // time; the first four kinds) and ones with unpaired surrogates, up to
  // five blocks of 16 units; sizes up to 64 past the count, where blocks
  // write in place to the end.
  Rng r(11);
  for (uint32_t kinds : {2u, 4u, 6u}) {
    for (size_t length = 1; length <= 80; ++length) {
      Units u = random_units(r, length, kinds);
      SCOPED_TRACE(testing::Message() << length << " units of " << kinds << " kinds");
      int32_t count = kReference.utf16_to_utf8_stopping(u.data(), static_cast<int32_t>(length), nullptr, 0);
      for (const TextKernel *k : kKernels) {
        SCOPED_TRACE(k->name);
        expect_both_families(*k, u);
        for (int32_t size = 0; size <= count + 64; ++size) expect_stopping_into(*k, u, size);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(Utf16Blocks, HighSurrogateInTheLastLaneOfABlock) {
  // Units 15 and 31 end blocks of 16; what follows decides whether the
  // surrogate is paired.
  const UnitKind kFollowers[] = {
      {{0xDE00}, "its low surrogate"},   {{'a'}, "ASCII"},       {{0xD83D, 0xDE00}, "another pair"},
      {{0x4E2D}, "a three-byte unit"},   {{}, "the end"},        {{0xD83D}, "another high surrogate"},
  };
  for (const UnitKind &filler : kKinds) {
    if (filler.units.size() != 1 || filler.units[0] >= 0xD800) continue;
    for (size_t at : {15u, 31u}) {
      for (const UnitKind &follower : kFollowers) {
        SCOPED_TRACE(testing::Message() << filler.why << " before unit " << at << ", then " << follower.why);
        Units u(at, filler.units[0]);
        u.push_back(0xD83D);
        u.insert(u.end(), follower.units.begin(), follower.units.end());
        u.insert(u.end(), 20, 'a');
        if (follower.units.empty()) u.resize(at + 1);
        int32_t count = kReference.utf16_to_utf8_stopping(u.data(), static_cast<int32_t>(u.size()), nullptr, 0);
        for (const TextKernel *k : kKernels) {
          SCOPED_TRACE(k->name);
          expect_both_families(*k, u);
          for (int32_t size : {count, count - 1, count - 4, count + 1, count + 64}) expect_stopping_into(*k, u, size);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

}  // namespace

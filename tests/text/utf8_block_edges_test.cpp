// UTF-8 to UTF-16 at the edges of the kernels' blocks: well-formed and
// malformed sequences placed at every offset around the 64-byte block ends
// and around the end of texts of every length up to a few blocks (where the
// last block is loaded and stored with masks). Every runnable kernel must give
// the reference's counts and units, both families, into destinations
// allocated with exactly the room given (the count, less, and a unit a byte
// as callers that skip the count give), and the source is allocated with
// exactly its length: the sanitizer build catches a read or write past either.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/text_corpus.h"
#include "text/textconv_internal.h"
#include "kernel_checks.h"

namespace {

struct Piece {
  std::string bytes;
  const char *why;
};
// The bounds of each width, and each kind of fault the block validation must
// find (the steps then decide the result, which differs between families).
const Piece kPieces[] = {
    {"\xC2\x80", "smallest two-byte"},
    {"\xDF\xBF", "largest two-byte"},
    {"\xE0\xA0\x80", "smallest three-byte, E0 with its lowest second byte"},
    {"\xE1\x80\x80", "E1 with 80"},
    {"\xED\x9F\xBF", "ED with its highest second byte"},
    {"\xEF\xBF\xBF", "U+FFFF"},
    {"\xF0\x90\x80\x80", "smallest four-byte, F0 with its lowest second byte"},
    {"\xF3\xBF\xBF\xBF", "F3 with BF"},
    {"\xF4\x8F\xBF\xBF", "U+10FFFF, F4 with its highest second byte"},
    {"\x80", "stray continuation"},
    {"\xBF\x80\xBF", "three stray continuations"},
    {"\xC3", "two-byte lead alone"},
    {"\xE2\x82", "three-byte lead with one continuation"},
    {"\xE2", "three-byte lead alone"},
    {"\xF0\x9F\x98", "four-byte lead with two continuations"},
    {"\xF0", "four-byte lead alone"},
    {"\xC3"
     "a",
     "two-byte lead before ASCII"},
    {"\xE2\x82"
     "a",
     "three-byte sequence cut by ASCII"},
    {"\xF0\x9F\x98\xC3\xA9", "four-byte sequence cut by a two-byte one"},
    {std::string("\xC0\x80", 2), "C0 overlong"},
    {"\xC1\xBF", "C1 overlong"},
    {"\xE0\x80\x80", "E0 80 overlong"},
    {"\xE0\x9F\xBF", "E0 9F overlong"},
    {"\xF0\x80\x80\x80", "F0 80 overlong"},
    {"\xF0\x8F\xBF\xBF", "F0 8F overlong"},
    {"\xED\xA0\x80", "encoded high surrogate"},
    {"\xED\xBF\xBF", "encoded low surrogate"},
    {"\xF4\x90\x80\x80", "F4 90, above U+10FFFF"},
    {"\xF5\x80\x80\x80", "F5 lead"},
    {"\xF7\xBF\xBF\xBF", "F7 lead"},
    {"\xF8\x88\x80\x80\x80", "F8 lead"},
    {"\xFE", "FE"},
    {"\xFF", "FF"},
    {"\xED\xA0\xBD\xED\xB8\x80", "encoded surrogate pair, two characters to the stopping decoder"},
    {"\xC0\xAF\xF0\x9F\x98\x80", "C0 overlong before a four-byte character"},
    {"\xF0\x8F\xBF\xBF\xF4\x8F\xBF\xBF", "F0 overlong, one unit to the stopping decoder, before U+10FFFF"},
    {"\xF4\x90", "F4 90 cut short"},
};

// The runs around the pieces; each takes its own path through a block. A
// run cycles through several characters of one width, so that a block that
// puts a character where another belongs is caught too.
struct Filler {
  size_t width;
  std::string characters;  // each `width` bytes
  const char *why;

  std::string character(size_t k) const { return characters.substr(k % (characters.size() / width) * width, width); }
};
const Filler kFillers[] = {
    {1, "abcdefghijklmnopqrstuvw", "ASCII"},
    {2, "éàüßçñøåæ", "two-byte"},
    {3, "中文字符漢語日", "three-byte"},
    {4, "😀🚀🎉🌍🙂", "four-byte"},
};

// `bytes` bytes of filler: ASCII first up to a whole number of characters.
std::string run_of(const Filler &f, size_t bytes) {
  std::string s(bytes % f.width, 'x');
  for (size_t k = 0; k < bytes / f.width; ++k) s += f.character(k);
  return s;
}

using Units = std::vector<RtChar>;

// Converts into a heap block of exactly `size` units, filled beforehand, and
// returns the whole block: nothing past the count may change either.
template <class Fn, class Size>
Units convert(Fn fn, const std::vector<uint8_t> &source, Size size, Size *result) {
  std::unique_ptr<RtChar[]> out(new RtChar[static_cast<size_t>(size)]);
  std::fill(out.get(), out.get() + size, RtChar{0x5A5A});
  *result = fn(source.data(), static_cast<Size>(source.size()), out.get(), size);
  return Units(out.get(), out.get() + size);
}

// Both families of one kernel against the reference: counts, exact-size
// conversions, and for the stopping family each size down to `fewer` below
// the count (each stop must fall before the first character that does not
// fit).
void expect_like_reference(const TextKernel &k, const std::string &text, int32_t fewer) {
  // Exactly as long as the text, so that reading past its end is caught.
  std::vector<uint8_t> source(text.begin(), text.end());
  int32_t length = static_cast<int32_t>(source.size());

  int32_t count = kReference.utf8_to_utf16_stopping(source.data(), length, nullptr, 0);
  ASSERT_EQ(k.utf8_to_utf16_stopping(source.data(), length, nullptr, 0), count) << "stopping count";
  for (int32_t size = count; size >= 0 && size >= count - fewer; --size) {
    int32_t want_n = 0, got_n = 0;
    Units want = convert(kReference.utf8_to_utf16_stopping, source, size, &want_n);
    Units got = convert(k.utf8_to_utf16_stopping, source, size, &got_n);
    ASSERT_EQ(got_n, want_n) << "stopping into " << size;
    ASSERT_EQ(got, want) << "stopping into " << size;
  }

  int64_t units = kReference.utf8_to_utf16_replacing(source.data(), length, nullptr, 0);
  ASSERT_EQ(k.utf8_to_utf16_replacing(source.data(), length, nullptr, 0), units) << "replacing count";
  int64_t want_n = 0, got_n = 0;
  Units want = convert(kReference.utf8_to_utf16_replacing, source, units, &want_n);
  Units got = convert(k.utf8_to_utf16_replacing, source, units, &got_n);
  ASSERT_EQ(got_n, want_n) << "replacing";
  ASSERT_EQ(got, want) << "replacing";

  // Stopping into the room a caller gives without counting, a unit a byte:
  // the loops then run on to the text's end, no longer held back by the
  // room. (The replacing family is always given exactly its count.)
  int32_t stopped_n = 0, roomy_n = 0;
  Units stopped = convert(kReference.utf8_to_utf16_stopping, source, length, &stopped_n);
  Units roomy = convert(k.utf8_to_utf16_stopping, source, length, &roomy_n);
  ASSERT_EQ(roomy_n, stopped_n) << "stopping into a unit a byte";
  ASSERT_EQ(roomy, stopped) << "stopping into a unit a byte";
}

// `fewer`: how many sizes below the count the stopping family is tried at.
void expect_all_kernels(const std::string &text, int32_t fewer) {
  for (const TextKernel *k : kKernels) {
    SCOPED_TRACE(k->name);
    expect_like_reference(*k, text, fewer);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(Utf8BlockEdges, PiecesAroundEachBlockEnd) {
  // Offsets from just before the first block's end to just after the
  // second's: every place a piece can be cut by a block end, with filler
  // before and after it. Around the first block's end the text is also cut
  // short, to at most two blocks in all, which short texts take whole.
  std::vector<size_t> offsets;
  for (size_t at = 0; at <= 6; ++at) offsets.push_back(at);
  for (size_t at = 56; at <= 72; ++at) offsets.push_back(at);
  for (size_t at = 120; at <= 132; ++at) offsets.push_back(at);
  for (const Piece &p : kPieces) {
    for (const Filler &f : kFillers) {
      for (size_t at : offsets) {
        for (size_t after : {size_t{70}, size_t{20}}) {
          if (after == 20 && (at < 56 || at > 72)) continue;
          SCOPED_TRACE(testing::Message() << p.why << " at byte " << at << " in " << f.why << " text, then "
                                          << after << " bytes");
          std::string text = run_of(f, at) + p.bytes + run_of(f, after);
          expect_all_kernels(text, INT32_MAX);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(Utf8BlockEdges, PiecesAtTheEndOfTextsOfEveryLength) {
  // The piece ends the text, or is followed by a few ASCII bytes, in texts of
  // 1 to 200 bytes: the last block is a masked one of every length. The
  // stopping family is tried at sizes that cut the last few characters.
  for (const Piece &p : kPieces) {
    for (const Filler &f : kFillers) {
      for (size_t length = 1; length <= 200; ++length) {
        for (size_t after : {0, 1, 3}) {
          if (p.bytes.size() + after > length) continue;
          size_t at = length - p.bytes.size() - after;
          SCOPED_TRACE(testing::Message()
                       << p.why << " at byte " << at << " of " << length << " in " << f.why << " text");
          std::string text = run_of(f, at) + p.bytes + std::string(after, 'z');
          expect_all_kernels(text, 6);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(Utf8BlockEdges, PiecesDeepInLongRuns) {
  // A piece several blocks into a long run, where a counting loop carries a
  // cut sequence's needs from block to block; a stray byte near the start
  // first makes the blocks resume after it at each alignment.
  for (const Piece &p : kPieces) {
    for (const Filler &f : kFillers) {
      for (size_t stray : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{17}}) {
        for (size_t at = 250; at <= 262; ++at) {
          SCOPED_TRACE(testing::Message() << p.why << " at byte " << at << " in " << f.why << " text, stray byte at "
                                          << stray);
          std::string text = run_of(f, at) + p.bytes + run_of(f, 300);
          if (stray != 0) text.insert(stray, "\x80");
          expect_all_kernels(text, 3);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(Utf8BlockEdges, RandomWidthsCutByTheBlockEnds) {
  // Characters of random widths for a few dozen blocks: the blocks of the
  // loops that run on through such text end at every place of every kind
  // of character, each place many times over.
  const char *const kByWidth[] = {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  corpus::Random r(20261218);
  for (int text_number = 0; text_number < 40; ++text_number) {
    SCOPED_TRACE(testing::Message() << "text " << text_number);
    std::string text;
    while (text.size() < 2000) text += kByWidth[r.below(4)];
    expect_all_kernels(text, 3);
    if (HasFatalFailure()) return;
  }
}

TEST(Utf8BlockEdges, MixedTextsOfEveryLength) {
  // Runs of each width mixed with the others, of every length: whole blocks
  // and every masked tail, with each kind of character cut by the text end.
  const std::string mix =
      "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"
      "bc\xE2\x82\xAC";
  for (const Filler &f : kFillers) {
    for (size_t length = 1; length <= 200; ++length) {
      SCOPED_TRACE(testing::Message() << length << " bytes of " << f.why << " text");
      std::string text;
      for (size_t k = 0; text.size() < length; ++k) text += f.character(k) + mix;
      text.resize(length);
      expect_all_kernels(text, INT32_MAX);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace

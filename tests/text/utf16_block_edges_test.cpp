// UTF-16 to UTF-8 at the edges of the kernels' blocks: characters of each
// width, pairs and unpaired surrogates placed at every unit around the
// block ends (a block leaves a high surrogate in its last lane to the next
// one, so lanes 30 to 32 matter most) and at the end of texts of every
// length up to a few blocks, where the last block is loaded and stored with
// masks. Every runnable kernel must give the reference's counts and bytes,
// both families, into destinations allocated with exactly the room given
// (the stopping family at every smaller room too, where it must stop before
// the first character that does not fit, and at three bytes a unit, as
// callers that skip the count give); the source is allocated with
// exactly its length, so the sanitizer build catches a read or write past
// either.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "text/textconv_internal.h"
#include "kernel_checks.h"

namespace {

using Units = std::vector<RtChar>;
using Bytes = std::vector<char>;

struct Piece {
  Units units;
  const char *why;
};
// The bounds of each width, pairs, and each unpaired surrogate, which the
// stopping family leaves to the steps and the replacing family replaces.
const Piece kPieces[] = {
    {{0x0000}, "zero unit, a zero byte to keep"},
    {{0x007F}, "largest one-byte"},
    {{0x0080}, "smallest two-byte"},
    {{0x07FF}, "largest two-byte"},
    {{0x0800}, "smallest three-byte"},
    {{0xD7FF}, "last three-byte before the surrogates"},
    {{0xE000}, "first three-byte after the surrogates"},
    {{0xFFFF}, "U+FFFF"},
    {{0xD800, 0xDC00}, "smallest pair"},
    {{0xD83D, 0xDE00}, "pair"},
    {{0xDBFF, 0xDFFF}, "largest pair"},
    {{0xD83D}, "unpaired high surrogate"},
    {{0xDE00}, "unpaired low surrogate"},
    {{0xDE00, 0xD83D}, "low then high surrogate"},
    {{0xD83D, 0xD83D, 0xDE00}, "two high surrogates, then a low one"},
    {{0xD83D, 0xDE00, 0xDE00}, "pair, then a low surrogate"},
};

// The runs around the pieces; each takes its own way through a block. A run
// cycles through several characters of one width, so that a block that puts
// a character where another belongs is caught too.
struct Filler {
  size_t width;
  std::u16string characters;  // each `width` units
  const char *why;

  Units character(size_t k) const {
    const size_t at = k % (characters.size() / width) * width;
    return Units(characters.begin() + static_cast<ptrdiff_t>(at), characters.begin() + static_cast<ptrdiff_t>(at + width));
  }
};
const Filler kFillers[] = {
    {1, u"abcdefghijklmnopqrstuvw", "ASCII"},
    {1, u"éàüßçñøåæ", "two-byte"},
    {1, u"中文字符漢語日", "three-byte"},
    {2, u"😀🚀🎉🌍🙂", "pair"},
};

// `units` units of filler: ASCII first up to a whole number of characters.
Units run_of(const Filler &f, size_t units) {
  Units run(units % f.width, 'x');
  for (size_t k = 0; k < units / f.width; ++k) {
    const Units c = f.character(k);
    run.insert(run.end(), c.begin(), c.end());
  }
  return run;
}

constexpr char kFill = 0x5A;

// Converts into a heap block of exactly `size` bytes, filled beforehand, and
// returns the whole block: nothing past the count may change either.
template <class Fn, class Size>
Bytes convert(Fn fn, const Units &source, Size size, Size *result) {
  std::unique_ptr<char[]> out(new char[static_cast<size_t>(size)]);
  std::fill(out.get(), out.get() + size, kFill);
  *result = fn(source.data(), static_cast<Size>(source.size()), out.get(), size);
  return Bytes(out.get(), out.get() + size);
}

// Every kernel against the reference on one text: both counts, both
// families into exact rooms, and the stopping family into every smaller
// room when `every_room`.
void expect_like_reference(const Units &text, bool every_room) {
  // Exactly as long as the text, so that reading past its end is caught.
  const Units source(text.begin(), text.end());
  const int32_t length = static_cast<int32_t>(source.size());

  const int32_t count = kReference.utf16_to_utf8_stopping(source.data(), length, nullptr, 0);
  for (const TextKernel *k : kKernels)
    ASSERT_EQ(k->utf16_to_utf8_stopping(source.data(), length, nullptr, 0), count) << k->name << " stopping count";
  for (int32_t size = count; size >= (every_room ? 0 : count); --size) {
    int32_t want_n = 0;
    const Bytes want = convert(kReference.utf16_to_utf8_stopping, source, size, &want_n);
    for (const TextKernel *k : kKernels) {
      int32_t got_n = 0;
      const Bytes got = convert(k->utf16_to_utf8_stopping, source, size, &got_n);
      ASSERT_EQ(got_n, want_n) << k->name << " stopping into " << size;
      ASSERT_EQ(got, want) << k->name << " stopping into " << size;
    }
  }

  // Stopping into the room a caller gives without counting, three bytes a
  // unit: the loops then run on to the text's end, no longer held back by
  // the room. (The replacing family is always given exactly its count.)
  int32_t stopped_n = 0;
  const Bytes stopped = convert(kReference.utf16_to_utf8_stopping, source, 3 * length, &stopped_n);
  for (const TextKernel *k : kKernels) {
    int32_t roomy_n = 0;
    const Bytes roomy = convert(k->utf16_to_utf8_stopping, source, 3 * length, &roomy_n);
    ASSERT_EQ(roomy_n, stopped_n) << k->name << " stopping into three bytes a unit";
    ASSERT_EQ(roomy, stopped) << k->name << " stopping into three bytes a unit";
  }

  const int64_t bytes = kReference.utf16_to_utf8_replacing(source.data(), length, nullptr, 0);
  int64_t want_n = 0;
  const Bytes want = convert(kReference.utf16_to_utf8_replacing, source, bytes, &want_n);
  for (const TextKernel *k : kKernels) {
    ASSERT_EQ(k->utf16_to_utf8_replacing(source.data(), length, nullptr, 0), bytes) << k->name << " replacing count";
    int64_t got_n = 0;
    const Bytes got = convert(k->utf16_to_utf8_replacing, source, bytes, &got_n);
    ASSERT_EQ(got_n, want_n) << k->name << " replacing";
    ASSERT_EQ(got, want) << k->name << " replacing";
  }
}

TEST(Utf16BlockEdges, PiecesAroundEachBlockEnd) {
  // The piece starts at every unit from a few before to a few after the
  // ends of the first three blocks of 32 units (the counting pass takes 64
  // a step), with filler before and after it; every room below the count.
  std::vector<size_t> offsets;
  for (size_t end : {0, 32, 64, 96})
    for (size_t at = end < 4 ? 0 : end - 4; at <= end + 3; ++at) offsets.push_back(at);
  for (const Piece &p : kPieces) {
    for (const Filler &f : kFillers) {
      for (size_t at : offsets) {
        SCOPED_TRACE(testing::Message() << p.why << " at unit " << at << " in " << f.why << " text");
        Units text = run_of(f, at);
        text.insert(text.end(), p.units.begin(), p.units.end());
        const Units after = run_of(f, 36);
        text.insert(text.end(), after.begin(), after.end());
        expect_like_reference(text, true);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(Utf16BlockEdges, PiecesInTheGroupsAfterOneWithAPair) {
  // The counting pass takes 64 units a step and, after a step with a high
  // surrogate, counts the next in full before it tries text without
  // surrogates again: a pair in the first step, then the piece in the
  // second or third.
  const Units pair = {0xD83D, 0xDE00};
  for (const Piece &p : kPieces) {
    for (const Filler &f : kFillers) {
      for (size_t at : {64, 65, 100, 126, 127, 128, 129, 160, 191}) {
        SCOPED_TRACE(testing::Message() << p.why << " at unit " << at << " in " << f.why << " text after a pair");
        Units text = pair;
        const Units before = run_of(f, at - pair.size());
        text.insert(text.end(), before.begin(), before.end());
        text.insert(text.end(), p.units.begin(), p.units.end());
        const Units after = run_of(f, 140);
        text.insert(text.end(), after.begin(), after.end());
        expect_like_reference(text, false);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(Utf16BlockEdges, PiecesAtTheEndOfTextsOfEveryLength) {
  // Texts of every length up to a little over three blocks, the piece last
  // or followed by one or two units of filler: the last block is loaded
  // with a mask, and a high surrogate at the very end has no low half.
  for (const Piece &p : kPieces) {
    for (const Filler &f : kFillers) {
      for (size_t trail : {0, 1, 2}) {
        for (size_t length = p.units.size() + trail; length <= 100; ++length) {
          SCOPED_TRACE(testing::Message()
                       << p.why << " then " << trail << " units, a text of " << length << " units of " << f.why);
          Units text = run_of(f, length - p.units.size() - trail);
          text.insert(text.end(), p.units.begin(), p.units.end());
          const Units after = run_of(kFillers[0], trail);
          text.insert(text.end(), after.begin(), after.end());
          // Every room below the count where the tail is a block or less.
          expect_like_reference(text, length <= 40);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(Utf16BlockEdges, PiecesAtEveryUnitOfShortTexts) {
  // A text's last units are counted from its last whole block, with the
  // lanes counted before masked off: the piece at every unit of texts up to
  // three blocks long, in those lanes or in the ones kept.
  for (const Piece &p : kPieces) {
    for (const Filler &f : kFillers) {
      for (size_t length = p.units.size(); length <= 48; ++length) {
        for (size_t at = 0; at + p.units.size() <= length; ++at) {
          SCOPED_TRACE(testing::Message() << p.why << " at unit " << at << " of " << length << " in " << f.why
                                          << " text");
          Units text = run_of(f, at);
          text.insert(text.end(), p.units.begin(), p.units.end());
          const Units after = run_of(kFillers[0], length - text.size());
          text.insert(text.end(), after.begin(), after.end());
          expect_like_reference(text, false);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(Utf16BlockEdges, RunsOfEachWidthOfEveryLength) {
  // Well-formed text of one width, and of two alternating, at every length:
  // the bulk must take it all, whatever room the destination has.
  for (const Filler &f : kFillers) {
    for (const Filler &g : kFillers) {
      for (size_t length = 1; length <= 136; ++length) {
        SCOPED_TRACE(testing::Message() << length << " units of " << f.why << " and " << g.why);
        Units text;
        for (size_t k = 0; text.size() < length; ++k) {
          const Units c = (text.size() / 5) % 2 == 0 ? f.character(k) : g.character(k);
          text.insert(text.end(), c.begin(), c.end());
        }
        // A pair cut by the length would be an unpaired high surrogate.
        if (text.size() > length) text[length - 1] = 'z';
        text.resize(length);
        expect_like_reference(text, length % 8 == 0);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace

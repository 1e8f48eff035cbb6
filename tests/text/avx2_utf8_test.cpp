// UTF-8 decoding with one malformed piece at every byte of a long mixed
// text: the counting passes check 64 bytes a step with the previous bytes
// carried and step back to a character boundary before an error, and the
// converting passes cut blocks before one, so every place of the error
// relative to the steps must give the reference's results. Every runnable
// kernel, both families, destinations of exactly the count and one less.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text_corpus.h"
#include "text/textconv.h"
#include "text/textconv_internal.h"

namespace {

struct Piece {
  const char *bytes;
  const char *why;
};

const Piece kMalformed[] = {
    {"\xC3", "two-byte lead without its continuation"},
    {"\xE4\xB8", "three-byte lead with one continuation"},
    {"\xF0\x9F\x98", "four-byte lead with two continuations"},
    {"\x80", "stray continuation"},
    {"\xC0\x80", "overlong two-byte form"},
    {"\xE0\x80\x80", "overlong three-byte form"},
    {"\xED\xA0\x80", "encoded surrogate"},
    {"\xF4\x90\x80\x80", "beyond U+10FFFF"},
    {"\xF8\x88\x80\x80\x80", "five-byte lead"},
    {"\xFF", "byte no UTF-8 has"},
};

std::vector<const TextKernel *> kernels() {
  int count = 0;
  const TextKernel *const *list = text_runnable_kernels(&count);
  return std::vector<const TextKernel *>(list, list + count);
}

void expect_like_reference(const TextKernel &k, const std::string &text) {
  const uint8_t *s = reinterpret_cast<const uint8_t *>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  const TextKernel &ref = text_kernel_reference;

  const int32_t count = ref.utf8_to_utf16_stopping(s, length, nullptr, 0);
  ASSERT_EQ(k.utf8_to_utf16_stopping(s, length, nullptr, 0), count) << "stopping, counting";
  for (int32_t size : {count, count - 1}) {
    if (size <= 0) continue;
    std::vector<RtChar> want(static_cast<size_t>(size), 0x5A5A), got = want;
    int32_t w = ref.utf8_to_utf16_stopping(s, length, want.data(), size);
    ASSERT_EQ(k.utf8_to_utf16_stopping(s, length, got.data(), size), w) << "stopping, into " << size;
    ASSERT_EQ(got, want) << "stopping, into " << size;
  }

  const int64_t units = ref.utf8_to_utf16_replacing(s, length, nullptr, 0);
  ASSERT_EQ(k.utf8_to_utf16_replacing(s, length, nullptr, 0), units) << "replacing, counting";
  std::vector<RtChar> want(static_cast<size_t>(units)), got(static_cast<size_t>(units));
  ref.utf8_to_utf16_replacing(s, length, want.data(), units);
  ASSERT_EQ(k.utf8_to_utf16_replacing(s, length, got.data(), units), units) << "replacing";
  ASSERT_EQ(got, want) << "replacing";
}

TEST(Utf8MalformedPlaces, OnePieceAtEveryByteOfALongMixedText) {
  // Characters of every length, long enough for several counting steps.
  std::string base;
  for (corpus::Kind kind : {corpus::Kind::kLatinDense, corpus::Kind::kCjk, corpus::Kind::kEmojiDense, corpus::Kind::kAscii})
    base += corpus::make_utf8(kind, 120, 11);
  for (const TextKernel *k : kernels()) {
    SCOPED_TRACE(k->name);
    for (const Piece &p : kMalformed) {
      SCOPED_TRACE(p.why);
      for (size_t at = 0; at <= base.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "at byte " << at);
        std::string text = base;
        text.insert(at, p.bytes);
        expect_like_reference(*k, text);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace

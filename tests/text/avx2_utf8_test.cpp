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
#include "kernel_checks.h"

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

TEST(Utf8MalformedPlaces, OnePieceAtEveryByteOfALongMixedText) {
  // Characters of every length, long enough for several counting steps.
  std::string base;
  for (corpus::Kind kind : {corpus::Kind::kLatinDense, corpus::Kind::kCjk, corpus::Kind::kEmojiDense, corpus::Kind::kAscii})
    base += corpus::make_utf8(kind, 120, 11);
  for (const TextKernel *k : kKernels) {
    SCOPED_TRACE(k->name);
    for (const Piece &p : kMalformed) {
      SCOPED_TRACE(p.why);
      for (size_t at = 0; at <= base.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "at byte " << at);
        std::string text = base;
        text.insert(at, p.bytes);
        expect_bytes_like_reference(*k, text);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace

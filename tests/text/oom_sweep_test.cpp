// Exhausted memory in text conversion, swept (support/oom_sweep.h): the
// routines that allocate a host string or a runtime string, or grow the
// temporary buffer. Every refusal must end in the operation's documented
// outcome: a fallback result, a null result, or the out-of-memory exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/rtstring.h"
#include "text/textconv.h"
#include "support/alloc_seam.h"
#include "support/oom_sweep.h"
#include "support/text_helpers.h"

namespace {

using oom::kFallback;
using oom::kNull;
using oom::Outcome;
using oom::refusing;
using oom::Row;
using oom::sweep;

// These two differ only in the text, which names what could not be allocated.
const oom::Expect kExitBuffer{Outcome::kExit, "the temporary string buffer"};
const oom::Expect kExitHostString{Outcome::kExit, "a host string"};

// Sorts the result by what came back: null, an empty string, or the full conversion. The input is
// not empty, so an empty string can only be the fallback, and it is freed like any other result.
Outcome run_to_host(long n, bool onward) {
  const RtChar text[] = {'h', 0xE9, 0xD83D, 'A', 0};  // with an unpaired surrogate
  HostString h = refusing(n, onward, [&] { return str_to_host_utf8(text); });
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return Outcome::kNull;
  std::string got(h);
  host_string_free(h);
  if (got.empty()) return Outcome::kFallback;
  // The lone 0xD83D becomes U+FFFD, three bytes, for 1 + 2 + 3 + 1 = 7 in all. The literal is
  // split because "A" is a hex digit and would join the escape before it.
  EXPECT_EQ(got, "h\xC3\xA9\xEF\xBF\xBD" "A");
  return Outcome::kResult;
}

// An empty string is the correct result here, so it cannot be told from a fallback and counts as
// kResult; a null fails the check.
Outcome run_to_host_null(long n, bool onward) {
  HostString h = refusing(n, onward, [] { return str_to_host_utf8(nullptr); });
  EXPECT_STREQ(h, "");
  host_string_free(h);
  return Outcome::kResult;
}

// The stray 0xFF must come out as U+FFFD rather than end the text.
Outcome run_new_str(long n, bool onward) {
  RtString s = refusing(n, onward, [] { return host_utf8_to_new_str("h\xC3\xA9\xFF"); });
  if (s == nullptr) return Outcome::kNull;
  EXPECT_EQ(U(s), u"h\u00E9\uFFFD");
  free(s);
  return Outcome::kResult;
}

// A null input still needs an allocated empty string, so a null result means a refusal.
Outcome run_new_str_null(long n, bool onward) {
  RtString s = refusing(n, onward, [] { return host_utf8_to_new_str(nullptr); });
  if (s == nullptr) return Outcome::kNull;
  EXPECT_EQ(s[0], 0);
  free(s);
  return Outcome::kResult;
}

Outcome run_to_strbuf_growing(long n, bool onward) {
  strbuf_init();
  int32_t r = refusing(n, onward, [] { return host_utf8_to_strbuf("h\xC3\xA9llo w\xC3\xB6rld", 0); });
  // Eleven UTF-16 units and the terminator make 12, though the UTF-8 input has 13 bytes.
  EXPECT_EQ(r, 12);
  EXPECT_EQ(U(strbuf_text_at(0)), u"h\u00E9llo w\u00F6rld");
  strbuf_release();
  return Outcome::kResult;
}

Outcome run_to_strbuf_within_capacity(long n, bool onward) {
  strbuf_init();
  int32_t r = refusing(n, onward, [] { return host_utf8_to_strbuf("abc", 0); });
  // Three units and the terminator.
  EXPECT_EQ(r, 4);
  EXPECT_EQ(U(strbuf_text_at(0)), u"abc");
  strbuf_release();
  return Outcome::kResult;
}

TEST(OutOfMemorySweep, TextConversionFallsBackGivesNullOrExits) {
  // Each row pairs a run with its expected outcomes; the last has none, as that conversion must
  // not allocate.
  const Row rows[] = {
      {"str_to_host_utf8 falls back to a fresh empty string", run_to_host, {kFallback},
       {kExitHostString}},
      {"str_to_host_utf8 of null", run_to_host_null, {kExitHostString}, {}},
      {"host_utf8_to_new_str", run_new_str, {kNull}, {}},
      {"host_utf8_to_new_str of null", run_new_str_null, {kNull}, {}},
      {"host_utf8_to_strbuf growing the buffer", run_to_strbuf_growing, {kExitBuffer}, {}},
      {"host_utf8_to_strbuf within the capacity allocates nothing", run_to_strbuf_within_capacity,
       {}, {}},
  };
  for (const Row &row : rows) sweep(row);
}

}  // namespace

// Both converters, exact to their counting and converting results, and the
// routines that move text in and out of the runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "text/textconv.h"
#include "support/alloc_seam.h"
#include "support/text_helpers.h"

namespace {

using Units = std::vector<RtChar>;
using Bytes = std::string;

// Gives each byte as two hex digits and a space, so that a failed comparison shows NULs and
// ill-formed bytes legibly; C3 A9 becomes "C3 A9 ".
std::string hex(const Bytes &b) {
  std::string s;
  // Two digits, the space and the terminator fill this exactly.
  char t[4];
  // The bytes must be read as unsigned: a negative char would be widened with its sign, print as
  // FFFFFFC3 and be cut to "FFF".
  for (unsigned char c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  return s;
}

// The counting and converting results are separate fields because the two passes may disagree: for
// x, D83D, A the count stops at 1 while the conversion returns 0.
struct ToMultibyte {
  int32_t code_page;
  Units source;
  int32_t length;  // -1 uses the terminator of source (source must end in 0)
  int32_t count;   // counting pass
  int32_t size;    // destination size for the converting pass
  int32_t result;  // converting pass
  Bytes bytes;     // bytes written
  const char *why;
};

TEST(Utf16ToMultibyte, CountingAndConvertingTable) {
  // Expected bytes that hold a NUL are built with an explicit length, since a plain literal would
  // end there. For a, 20AC the count is 1 + 3 = 4; with size 3 only two bytes remain after the a,
  // so the result is 1.
  const ToMultibyte cases[] = {
      {65001, {0xE9, 0}, -1, 3, 3, 3, Bytes("\xC3\xA9\0", 3), "e acute with terminator"},
      {65001, {0x20AC}, 1, 3, 3, 3, "\xE2\x82\xAC", "euro sign"},
      {65001, {0xD83D, 0xDE00}, 2, 4, 4, 4, "\xF0\x9F\x98\x80", "surrogate pair"},
      {65001, {0xDC00}, 1, 3, 3, 3, "\xED\xB0\x80", "lone low surrogate encodes itself"},
      {65001, {'x', 0xD83D, 'A'}, 3, 1, 8, 0, "x", "high surrogate before a letter: count stops, convert fails"},
      {65001, {'x', 0xD83D}, 2, 1, 8, 1, "x", "high surrogate ends the range"},
      {65001, {'a', 'b'}, 0, 0, 8, 0, "", "empty range"},
      {65001, {'a', 'b'}, 2, 2, 0, 0, "", "size 0"},
      {65001, {'a', 0x20AC}, 2, 4, 3, 1, "a", "a sequence that does not fit is not started"},
      {65001, {'a', 'b', 'c'}, 3, 3, 2, 2, "ab", "stops at size"},
      {0, {'a', 0xE9, 0x20AC, 0}, -1, 3, 3, 3, Bytes("a\xE9\0", 3), "Latin-1 drops the euro"},
      {0, {'a', 'b', 'c'}, 3, 3, 2, 2, "ab", "Latin-1 stops at size"},
      {0, {'a'}, 0, 0, 4, 0, "", "Latin-1 empty range"},
      {1252, {'a'}, 1, 0, 4, 0, "", "unknown code page"},
  };
  for (const ToMultibyte &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(utf16_to_multibyte(c.code_page, c.source.data(), c.length, nullptr, 0), c.count);
    // Exactly sized so that the sanitizer catches a write past size.
    std::vector<char> out(static_cast<size_t>(c.size > 0 ? c.size : 1), '\x7F');
    // The null destination, not the size, selects counting: the "size 0" row counts 2 but converts
    // 0. That is why out keeps one element even for size 0, so that its pointer is not null.
    int32_t r = utf16_to_multibyte(c.code_page, c.source.data(), c.length, out.data(), c.size);
    EXPECT_EQ(r, c.result);
    Bytes written(out.data(), static_cast<size_t>(r > 0 ? r : 0));
    // A result of 0 leaves written empty, yet the row that fails after x still lists that byte, so
    // bytes are compared only for other results.
    if (c.result != 0) {
      EXPECT_EQ(hex(written), hex(c.bytes));
    }
  }
}

struct ToUtf16 {
  int32_t code_page;
  Bytes source;
  int32_t length;  // -1: source is NUL-terminated
  int32_t count;
  int32_t size;
  int32_t result;
  Units units;
  const char *why;
};

TEST(MultibyteToUtf16, CountingAndConvertingTable) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x80abc"
  // would be one oversized escape instead of four bytes.
  const ToUtf16 cases[] = {
      {65001, "\xC3\xA9", 2, 1, 1, 1, {0xE9}, "two-byte sequence"},
      {65001, "\xF0\x9F\x98\x80", 4, 2, 2, 2, {0xD83D, 0xDE00}, "four bytes give a pair"},
      {65001, "a\xF0\x9F\x98\x80", 5, 3, 2, 1, {'a'}, "no room for the pair: nothing more"},
      {65001, "\x80" "abc", 4, 0, 4, 0, {}, "stray continuation first"},
      {65001, "ab\xF8", 3, 2, 4, 0, {}, "F8 lead: count so far, convert fails"},
      {65001, "a\xF4\x90\x80\x80" "b", 6, 1, 4, 1, {'a'}, "above U+10FFFF stops"},
      {65001, "ab\xE2\x82", 4, 2, 4, 2, {'a', 'b'}, "cut sequence at the end stops"},
      {65001, "\xC3" "AB", 3, 2, 4, 2, {0x0003, 'B'}, "a non-continuation byte goes with the sequence"},
      {65001, Bytes("\xC0\x80", 2), 2, 1, 1, 1, {0}, "overlong NUL is kept"},
      {65001, "\xED\xA0\x80", 3, 1, 1, 1, {0xD800}, "encoded surrogate is kept"},
      {65001, "h\xC3\xA9", -1, 3, 3, 3, {'h', 0xE9, 0}, "-1 includes the terminator"},
      {65001, "", 0, 0, 4, 0, {}, "empty range"},
      {0, "abc", 3, 3, 2, 2, {'a', 'b'}, "Latin-1 into two units"},
      {0, "\xE9\xFF", 2, 2, 2, 2, {0xE9, 0xFF}, "Latin-1 widens bytes"},
      {0, "abc", 3, 3, 0, 0, {}, "Latin-1 size 0"},
      {437, "abc", 3, 0, 4, 0, {}, "unknown code page"},
  };
  for (const ToUtf16 &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(multibyte_to_utf16(c.code_page, c.source.data(), c.length, nullptr, 0), c.count);
    std::vector<RtChar> out(static_cast<size_t>(c.size > 0 ? c.size : 1), 0x7777);
    // For length -1 the terminator counts as input, so h, C3 A9 gives three units, the last one 0.
    int32_t r = multibyte_to_utf16(c.code_page, c.source.data(), c.length, out.data(), c.size);
    EXPECT_EQ(r, c.result);
    // A failed expectation does not end the round, so this also keeps a negative result from
    // forming a range that ends before it begins.
    if (r > 0) {
      EXPECT_EQ(Units(out.begin(), out.begin() + r), c.units);
    }
  }
  EXPECT_EQ(multibyte_to_utf16(65001, nullptr, -1, nullptr, 0), 0);
}

TEST(StrToHostUtf8, EncodesWithUnpairedSurrogatesReplaced) {
  // The same encoder also serves callers with their own storage through the
  // count-then-write pair, checked here into exactly the counted room.
  struct Case {
    // Ends in 0, because str_to_host_utf8 takes no length.
    Units text;
    Bytes want;
    const char *why;
  } cases[] = {
      {{0}, "", "empty text"},
      {{'h', 0xE9, 0x20AC, 0}, "h\xC3\xA9\xE2\x82\xAC", "mixed widths"},
      {{0xD83D, 0xDE00, 0}, "\xF0\x9F\x98\x80", "pair"},
      {{0xD83D, 'A', 0}, "\xEF\xBF\xBD" "A", "high surrogate before a letter"},
      {{'a', 0xDC00, 0}, "a\xEF\xBF\xBD", "lone low surrogate"},
      {{'a', 0xD800, 0}, "a\xEF\xBF\xBD", "high surrogate at the end"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    HostString h = str_to_host_utf8(c.text.data());
    // Must stop the test on null, since the next line builds a std::string from the pointer.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hex(h), hex(c.want));
    host_string_free(h);

    // Here -1 leaves the terminator out of the count, unlike utf16_to_multibyte, where it is
    // included: h, E9, 20AC gives 1 + 2 + 3 = 6.
    int64_t count = utf16_to_utf8_replacing_count(c.text.data(), -1);
    ASSERT_EQ(count, static_cast<int64_t>(c.want.size()));
    // The extra byte is for the later conversion that takes the terminator in and writes count + 1
    // bytes.
    std::unique_ptr<char[]> room(new char[static_cast<size_t>(count) + 1]);
    EXPECT_EQ(utf16_to_utf8_replacing(c.text.data(), -1, room.get(), count), count);
    EXPECT_EQ(hex(Bytes(room.get(), static_cast<size_t>(count))), hex(c.want));
    // An explicit length that takes the terminator in converts it too.
    int64_t with_terminator = static_cast<int64_t>(c.text.size());
    ASSERT_EQ(utf16_to_utf8_replacing_count(c.text.data(), with_terminator), count + 1);
    EXPECT_EQ(utf16_to_utf8_replacing(c.text.data(), with_terminator, room.get(), count + 1), count + 1);
    EXPECT_EQ(room[count], 0);
    // A room for the worst case, three bytes a unit, as a caller without a
    // counting pass gives: the same bytes, and the count returned.
    std::vector<char> roomy(3 * c.text.size(), '#');
    // Three bytes a unit is enough for pairs too, as they take four bytes for two units.
    ASSERT_EQ(utf16_to_utf8_replacing(c.text.data(), -1, roomy.data(), static_cast<int64_t>(roomy.size())), count);
    EXPECT_EQ(hex(Bytes(roomy.data(), static_cast<size_t>(count))), hex(c.want));
    // A room one byte short of the count, allocated to its exact size so
    // that the sanitizers see a write past it: nothing is written.
    if (count > 0) {
      std::vector<char> short_room(static_cast<size_t>(count - 1), '#');
      // Too small a room is refused whole, where utf16_to_multibyte would keep the sequences that
      // fit: a, DC00 needs 4 bytes, and with 3 not even the a is written. The guard on count keeps
      // the empty text from asking for a size of -1.
      EXPECT_EQ(utf16_to_utf8_replacing(c.text.data(), -1, short_room.data(), count - 1), 0);
      EXPECT_EQ(std::string(short_room.begin(), short_room.end()), std::string(static_cast<size_t>(count - 1), '#'));
    }
  }
  EXPECT_EQ(utf16_to_utf8_replacing_count(nullptr, -1), 0);
  // Null text still yields a string of its own, which has to be released like any other.
  HostString n = str_to_host_utf8(nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "");
  host_string_free(n);
}

TEST(StrToHostUtf8, RefusedCopyGivesAFreshEmptyString) {
  const RtChar text[] = {'a', 'b', 0};
  HostString h;
  {
    // The failure is confined to this block, so the checks and the release below run after it has
    // ended.
    AllocFailure fail(1);
    h = str_to_host_utf8(text);
  }
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h, "");
  host_string_free(h);
}

// Well-formed UTF-8 decoding: maximal ill-formed subsequences become U+FFFD.
struct Decode {
  Bytes host;
  Units want;
  const char *why;
};
// Shared by both host decoders; want leaves out the terminator, which the tests append. A cut but
// so far valid prefix is one replacement: E2 82 gives one FFFD. ED A0 80 gives three, because A0
// may not follow ED, so ED stands alone and A0 and 80 are then stray.
const Decode kDecodeCases[] = {
    {"", {}, "empty"},
    {"h\xC3\xA9llo", {'h', 0xE9, 'l', 'l', 'o'}, "valid two-byte"},
    {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, "valid four-byte"},
    {"\xFF\xFE" "x", {0xFFFD, 0xFFFD, 'x'}, "invalid bytes one each"},
    {"J\xC3" "rg", {'J', 0xFFFD, 'r', 'g'}, "lead without continuation keeps the next letter"},
    {"a\xC0\xAF" "b", {'a', 0xFFFD, 0xFFFD, 'b'}, "overlong C0 AF"},
    {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, "encoded surrogate"},
    {"ab\xE2\x82", {'a', 'b', 0xFFFD}, "cut at the end is one replacement"},
    {"\xE2\x82" "x", {0xFFFD, 'x'}, "cut before a letter"},
    {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, "above U+10FFFF"},
    {"\xF0\x90\x80", {0xFFFD}, "three of four"},
    {"\xE0\x9F\x80", {0xFFFD, 0xFFFD, 0xFFFD}, "overlong three-byte"},
    {"\xEF\xBF\xBF", {0xFFFF}, "U+FFFF is a character"},
    {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, "U+10FFFF"},
    {"12345678\xC3\xA9" "abcdefgh", {'1', '2', '3', '4', '5', '6', '7', '8', 0xE9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'},
     "ASCII runs around a sequence"},
};

TEST(HostUtf8ToStrbuf, DecodesAtStartAndLeavesThePositionOnTheTerminator) {
  strbuf_init();
  for (const Decode &c : kDecodeCases) {
    SCOPED_TRACE(c.why);
    const RtChar prefix[] = {'P', 0};
    // Each case starts again behind the same one-unit prefix, so start is never 0 and a write at
    // the wrong place would show.
    strbuf_set_position(0);
    strbuf_append(prefix);
    int32_t start = strbuf_position();
    int32_t n = host_utf8_to_strbuf(c.host.c_str(), start);
    EXPECT_EQ(n, static_cast<int32_t>(c.want.size() + 1));
    // Positions are in bytes, while the returned count is in units and includes the terminator.
    // For "h\xC3\xA9llo" start is 2, n is 6 and the position ends at 2 + 2 * 5 = 12, on the
    // terminator, where a further append continues.
    EXPECT_EQ(strbuf_position(), start + 2 * static_cast<int32_t>(c.want.size()));
    Units got(strbuf_text_at(start), strbuf_text_at(start) + c.want.size() + 1);
    Units want = c.want;
    want.push_back(0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(strbuf_text_at(0)[0], 'P');
  }
  strbuf_set_position(0);
  // Null decodes as empty text: only the terminator is written, and the position stays put.
  EXPECT_EQ(host_utf8_to_strbuf(nullptr, 0), 1);
  EXPECT_EQ(strbuf_position(), 0);
  EXPECT_EQ(strbuf_text_at(0)[0], 0);
  strbuf_release();
}

TEST(HostUtf8ToNewStr, DecodesIntoANewBlock) {
  for (const Decode &c : kDecodeCases) {
    SCOPED_TRACE(c.why);
    RtString s = host_utf8_to_new_str(c.host.c_str());
    ASSERT_NE(s, nullptr);
    Units got(s, s + c.want.size() + 1);
    Units want = c.want;
    want.push_back(0);
    EXPECT_EQ(got, want);
    // The caller owns the block and releases it with plain free, not host_string_free.
    free(s);
  }
  RtString e = host_utf8_to_new_str(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
  free(e);
  // Stays in force to the end of the test, so it has to come after the calls that need memory.
  AllocFailure fail(1);
  // A refused allocation gives null here, whereas str_to_host_utf8 falls back to an empty string;
  // callers must check.
  EXPECT_EQ(host_utf8_to_new_str("abc"), nullptr);
}

TEST(FormatDecimal, Table) {
  struct Case {
    int32_t value;
    const char *want;
  } cases[] = {{0, "0"}, {1234, "1234"}, {-7, "-7"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}};
  for (const Case &c : cases) {
    // The longest value, -2147483648, has 11 characters and with its terminator fills all 12.
    char out[12];
    // Filling with a nonzero letter keeps a leftover 0 from standing in for a terminator that was
    // not written.
    memset(out, 'z', sizeof out);
    format_decimal(c.value, out);
    EXPECT_STREQ(out, c.want);
  }
}

}  // namespace

// Exhausted memory in the runtime core, swept (support/oom_sweep.h): the
// string engine, memory blocks, and a line through the string engine and
// text conversion as a program body runs it. Every refusal must end in
// the operation's documented outcome: a null result (the old block kept
// intact), a fallback result, or the out-of-memory exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/memblock.h"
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

// The text names what could not be allocated, so a row can tell an exit for the buffer from an
// exit for a variable.
const oom::Expect kExitBuffer{Outcome::kExit, "the temporary string buffer"};
const oom::Expect kExitVariable{Outcome::kExit, "a string variable"};
const oom::Expect kExitHostString{Outcome::kExit, "a host string"};

// ---- String engine ----------------------------------------------------------

const RtChar *const kForty = R(u"forty units of text for a growing buffer");

// The run functions share one shape: set-up outside refusing(), the operation under test alone
// inside it, then checks and clean-up. An operation that takes the out-of-memory exit never gets
// to the checks, so they describe the finished result and kResult means that all of it was right.
Outcome run_strbuf_init(long n, bool onward) {
  refusing(n, onward, [] {
    strbuf_init();
    // The operation itself returns nothing, so the lambda supplies a dummy value for refusing() to
    // hand back.
    return 0;
  });
  EXPECT_EQ(temp_strbuf.capacity, 16);
  // The buffer is global state, so each run releases it and the next one starts again from a fresh
  // 16-byte capacity.
  strbuf_release();
  return Outcome::kResult;
}

Outcome run_reserve_growing(long n, bool onward) {
  strbuf_init();
  // 100 units need 200 bytes, far over the growth limit of 16 - 4 = 12, so the new capacity is the
  // need plus 16384.
  RtChar *p = refusing(n, onward, [] { return strbuf_reserve(100, 0); });
  EXPECT_EQ(p, strbuf_text_at(0));
  EXPECT_EQ(temp_strbuf.position, 200);
  EXPECT_EQ(temp_strbuf.capacity, 200 + 16384);
  strbuf_release();
  return Outcome::kResult;
}

Outcome run_reserve_within_capacity(long n, bool onward) {
  strbuf_init();
  // 5 units need 10 bytes, which is below 12, so the heap is not asked and the row lists no
  // failure outcome.
  refusing(n, onward, [] { return strbuf_reserve(5, 0); });
  EXPECT_EQ(temp_strbuf.capacity, 16);
  strbuf_release();
  return Outcome::kResult;
}

Outcome run_append_growing(long n, bool onward) {
  strbuf_init();
  // Two units take 4 bytes and leave the buffer at its first size, so the growth falls inside the
  // refused step: 4 + 2 * 40 = 84 bytes.
  strbuf_append(R(u"ab"));
  refusing(n, onward, [] {
    strbuf_append(kForty);
    return 0;
  });
  EXPECT_EQ(U(strbuf_text_at(0)), u"ab" + U(kForty));
  strbuf_release();
  return Outcome::kResult;
}

Outcome run_append_from_inside_growing(long n, bool onward) {
  strbuf_init();
  strbuf_append(R(u"abcde"));
  refusing(n, onward, [] {
    // The source lies in the block that has to grow (10 + 10 = 20 bytes against a limit of 12). If
    // growing moves the block, the pointer passed in goes stale, so the append must find the
    // source again in the new block.
    strbuf_append(strbuf_text_at(0));
    return 0;
  });
  EXPECT_EQ(U(strbuf_text_at(0)), u"abcdeabcde");
  strbuf_release();
  return Outcome::kResult;
}

Outcome run_assign_empty_slot(long n, bool onward) {
  StringVar v = nullptr;
  NativeInt r = refusing(n, onward, [&] { return strvar_assign(&v, R(u"text")); });
  // The result is twice the length plus two: 2 * 4 + 2 = 10.
  EXPECT_EQ(r, 10);
  EXPECT_EQ(U(v), u"text");
  free(v);
  return Outcome::kResult;
}

Outcome run_assign_held_slot(long n, bool onward) {
  StringVar v = nullptr;
  // The first assignment runs outside refusing(), so a refusal can only hit the one that replaces
  // the held block.
  strvar_assign(&v, R(u"old"));
  refusing(n, onward, [&] { return strvar_assign(&v, kForty); });
  EXPECT_EQ(U(v), U(kForty));
  free(v);
  return Outcome::kResult;
}

Outcome run_assign_own_tail(long n, bool onward) {
  StringVar v = nullptr;
  strvar_assign(&v, R(u"hello world"));
  // The source starts at unit 6 of the very block being replaced, so its text has to be copied
  // before that block is freed.
  refusing(n, onward, [&] { return strvar_assign(&v, v + 6); });
  EXPECT_EQ(U(v), u"world");
  free(v);
  return Outcome::kResult;
}

Outcome run_assign_null(long n, bool onward) {
  StringVar v = nullptr;
  strvar_assign(&v, R(u"old"));
  NativeInt r = refusing(n, onward, [&] { return strvar_assign(&v, nullptr); });
  // Null counts as length zero, 2 * 0 + 2 = 2. The slot is null afterwards, so there is nothing to
  // free here.
  EXPECT_EQ(r, 2);
  EXPECT_EQ(v, nullptr);
  return Outcome::kResult;
}

Outcome run_assign_from_buffer(long n, bool onward) {
  strbuf_init();
  StringVar v = nullptr;
  strvar_assign(&v, R(u"v"));
  strbuf_append(v);  // v = v + "w"
  strbuf_append(R(u"w"));
  refusing(n, onward, [&] {
    // The old text of v is already in the buffer, so replacing the block of v cannot damage the
    // operand. The position must drop back to the start that was passed, 0.
    strvar_assign_from_buffer(&v, 0);
    return 0;
  });
  EXPECT_EQ(U(v), u"vw");
  EXPECT_EQ(temp_strbuf.position, 0);
  free(v);
  strbuf_release();
  return Outcome::kResult;
}

Outcome run_new(long n, bool onward) {
  StringVar v = nullptr;
  refusing(n, onward, [&] {
    strvar_new(&v, R(u"copy"));
    return 0;
  });
  EXPECT_EQ(U(v), u"copy");
  free(v);
  return Outcome::kResult;
}

Outcome run_new_null(long n, bool onward) {
  StringVar v = nullptr;
  refusing(n, onward, [&] {
    strvar_new(&v, nullptr);
    return 0;
  });
  EXPECT_EQ(v, nullptr);
  return Outcome::kResult;
}

TEST(OutOfMemorySweep, StringEngineEndsThroughTheOutOfMemoryExit) {
  // An empty outcome list marks an operation that must not allocate at all, such as assigning null
  // or reserving within the capacity.
  const Row rows[] = {
      {"strbuf_init", run_strbuf_init, {kExitBuffer}, {}},
      {"strbuf_reserve growing the buffer", run_reserve_growing, {kExitBuffer}, {}},
      {"strbuf_reserve within the capacity allocates nothing", run_reserve_within_capacity, {}, {}},
      {"strbuf_append growing the buffer", run_append_growing, {kExitBuffer}, {}},
      {"strbuf_append of text inside the buffer while it grows", run_append_from_inside_growing,
       {kExitBuffer}, {}},
      {"strvar_assign into an empty slot", run_assign_empty_slot, {kExitVariable}, {}},
      {"strvar_assign into a slot holding a block", run_assign_held_slot, {kExitVariable}, {}},
      {"strvar_assign of the slot's own tail", run_assign_own_tail, {kExitVariable}, {}},
      {"strvar_assign of null only frees", run_assign_null, {}, {}},
      {"strvar_assign_from_buffer with the target as an operand", run_assign_from_buffer,
       {kExitVariable}, {}},
      {"strvar_new", run_new, {kExitVariable}, {}},
      {"strvar_new of null allocates nothing", run_new_null, {}, {}},
  };
  for (const Row &row : rows) sweep(row);
}

// ---- Memory blocks ----------------------------------------------------------

bool filled(const void *p, NativeInt n, unsigned char value) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (NativeInt i = 0; i < n; ++i)
    if (b[i] != value) return false;
  return true;
}

// The allocator is a template argument, so every instantiation is a plain function that a Row can
// hold and the lambda needs no capture. kZeroed is false for allocators that leave the bytes
// undefined, which must not be compared.
template <void *(*Alloc)(NativeInt), bool kZeroed>
Outcome run_alloc(long n, bool onward) {
  void *p = refusing(n, onward, [] { return Alloc(24); });
  if (p == nullptr) return Outcome::kNull;
  if (kZeroed) {
    EXPECT_TRUE(filled(p, 24, 0));
  }
  free(p);
  return Outcome::kResult;
}

Outcome run_realloc_zerofill(long n, bool onward) {
  void *p = mem_alloc(8);
  memset(p, 0x5A, 8);
  void *q = refusing(n, onward, [&] { return mem_realloc_zerofill(p, 8, 64); });
  if (q == nullptr) {
    // A refused resize leaves p owned by the caller, so this path frees it; after success only q
    // may be used or freed.
    EXPECT_TRUE(filled(p, 8, 0x5A)) << "the old block stays as it was";
    mem_free(p);
    return Outcome::kNull;
  }
  EXPECT_TRUE(filled(q, 8, 0x5A));
  // Growing from 8 to 64 adds 64 - 8 = 56 bytes, and all of them must be zero.
  EXPECT_TRUE(filled(static_cast<char *>(q) + 8, 56, 0));
  mem_free(q);
  return Outcome::kResult;
}

template <void *(*Alloc)(NativeInt), bool kZeroed>
Outcome run_block_alloc(long n, bool onward) {
  void *h = refusing(n, onward, [] { return Alloc(40); });
  if (h == nullptr) return Outcome::kNull;
  // The length is checked for the raw variant too: it skips the zero-fill but still has to write
  // the header.
  EXPECT_EQ(block_length(h), 40);
  if (kZeroed) {
    EXPECT_TRUE(filled(h, 40, 0));
  }
  block_free(h);
  return Outcome::kResult;
}

template <void *(*Resize)(void *, NativeInt), bool kZeroed>
Outcome run_block_resize(long n, bool onward) {
  // The old block is made and filled before refusals begin, so a null result can only come from
  // the resize.
  void *h = block_alloc(10);
  memset(h, 0xAB, 10);
  void *grown = refusing(n, onward, [&] { return Resize(h, 1000); });
  if (grown == nullptr) {
    // The old handle stays valid with its length and contents.
    EXPECT_EQ(block_length(h), 10);
    EXPECT_TRUE(filled(h, 10, 0xAB));
    block_free(h);
    return Outcome::kNull;
  }
  EXPECT_EQ(block_length(grown), 1000);
  EXPECT_TRUE(filled(grown, 10, 0xAB));
  if (kZeroed) {
    // The grown part runs from byte 10 to the new end, 1000 - 10 = 990 bytes.
    EXPECT_TRUE(filled(static_cast<char *>(grown) + 10, 990, 0));
  }
  block_free(grown);
  return Outcome::kResult;
}

TEST(OutOfMemorySweep, MemoryBlocksGiveNullAndKeepTheOldBlock) {
  const Row rows[] = {
      {"mem_alloc", run_alloc<mem_alloc, false>, {kNull}, {}},
      {"mem_alloc_zeroed", run_alloc<mem_alloc_zeroed, true>, {kNull}, {}},
      {"mem_realloc_zerofill growing", run_realloc_zerofill, {kNull}, {}},
      {"block_alloc", run_block_alloc<block_alloc, true>, {kNull}, {}},
      {"block_alloc_raw", run_block_alloc<block_alloc_raw, false>, {kNull}, {}},
      {"block_resize growing", run_block_resize<block_resize, true>, {kNull}, {}},
      {"block_resize_raw growing", run_block_resize<block_resize_raw, false>, {kNull}, {}},
  };
  for (const Row &row : rows) sweep(row);
}

// ---- A main path ------------------------------------------------------------

// A line of UTF-8 input into a string variable and out again, as a program
// body does it: decode into the buffer, assign the expression, encode for
// output.
Outcome run_line_round_trip(long n, bool onward) {
  // The literal is split before "e" because e is a hex digit and would be taken into \x9F.
  const char *line = "Gr\xC3\xBC\xC3\x9F" "e an alle, die dies lesen";
  strbuf_init();
  StringVar name = nullptr;
  // All three steps run under one refusing() call, so the refusals can reach the buffer, the
  // variable and the host string in the order a program would allocate them.
  HostString out = refusing(n, onward, [&] {
    int32_t start = strbuf_position();
    host_utf8_to_strbuf(line, start);
    strvar_assign_from_buffer(&name, start);
    return str_to_host_utf8(name);
  });
  EXPECT_EQ(temp_strbuf.position, 0);
  // The text is copied first because out is freed before the comparison. This also requires the
  // fallback to be a readable string and not null.
  std::string got(out);
  host_string_free(out);
  free(name);
  strbuf_release();
  // The input is not empty, so an empty result can only be the fallback of the encoder.
  if (got.empty()) return Outcome::kFallback;
  EXPECT_EQ(got, line);
  return Outcome::kResult;
}

TEST(OutOfMemorySweep, LineThroughTheRuntimeAndOutAgain) {
  sweep({"decode, assign, encode", run_line_round_trip, {kExitBuffer, kExitVariable, kFallback},
         {kExitBuffer, kExitVariable, kExitHostString}});
}

}  // namespace

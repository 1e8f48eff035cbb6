// The checks both text-conversion targets make of each converter of one
// input: the counting pass, the converting pass into a heap destination of
// exactly the counted size and into a second size the input picks, held
// against what the reference codec gives for that input, computed once.
#ifndef KRT_FUZZ_TEXT_PASSES_H
#define KRT_FUZZ_TEXT_PASSES_H

#include <algorithm>
#include <cstdint>
#include <memory>

#include "fuzz_check.h"

namespace passes {

// A conversion's result and the units or bytes it wrote.
template <class Written>
struct Converted {
  int32_t result;
  Written written;
};

// What every converter must give for one input: the count, the exact-size
// conversion, the conversion into the picked size, and whether the whole
// text converts (no stop before its end). Want is the reference codec's
// result, with `result` and `written`.
template <class Want>
struct Expected {
  int32_t count;
  Want exact;
  int32_t other_size;
  Want other;
  bool whole;
};

// The second destination size: picker 30 gives -1; an odd picker p the
// count less p / 2 (not below 0); an even one p / 28 of the count.
inline int32_t other_size(int32_t count, uint8_t picker) {
  if (picker == 30) return -1;
  if (picker & 1) return std::max(count - picker / 2, 0);
  return static_cast<int32_t>(int64_t{count} * picker / 28);
}

// Converts through `pass` (destination, size) into a heap destination of
// exactly `size` elements of type Out, so that the sanitizer build reports
// a single element written past it.
template <class Out, class Written, class Pass>
Converted<Written> convert(Pass pass, int32_t size) {
  std::unique_ptr<Out[]> out(new Out[size > 0 ? static_cast<size_t>(size) : 0]);
  int32_t r = pass(out.get(), size);
  FUZZ_CHECK(r >= 0);
  FUZZ_CHECK(r <= (size > 0 ? size : 0));
  return {r, Written(out.get(), out.get() + r)};
}

// Checks one converter's counting pass and its converting passes into the
// counted size and into the picked size; returns the exact-size conversion.
template <class Out, class Want, class Pass>
auto check(Pass pass, const Expected<Want> &want) {
  using Written = decltype(want.exact.written);
  int32_t count = pass(nullptr, 0);
  FUZZ_CHECK(count == want.count);

  // The two-pass protocol: a destination of exactly the counted size.
  Converted<Written> exact = convert<Out, Written>(pass, count);
  FUZZ_CHECK(exact.result == want.exact.result);
  FUZZ_CHECK(exact.written == want.exact.written);
  if (want.whole) FUZZ_CHECK(exact.result == count);

  // Another size: a fraction of the count, or a few short of it. Text that
  // converts whole gives a beginning of the exact-size conversion.
  Converted<Written> other = convert<Out, Written>(pass, want.other_size);
  FUZZ_CHECK(other.result == want.other.result);
  FUZZ_CHECK(other.written == want.other.written);
  if (want.whole) FUZZ_CHECK(std::equal(other.written.begin(), other.written.end(), exact.written.begin()));
  return exact;
}

}  // namespace passes

#endif

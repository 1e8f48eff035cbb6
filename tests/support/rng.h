// The tests' one seeded generator (splitmix64), for the model and thread
// tests and the text corpora: the same sequence on every platform and pointer
// width, so that a failing seed replays anywhere and a corpus is the same
// bytes everywhere. Not for anything that needs good randomness.
#ifndef KRT_TESTS_SUPPORT_RNG_H
#define KRT_TESTS_SUPPORT_RNG_H

#include <concepts>
#include <cstdint>

struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1, uniform enough for n far below 2^32; n > 0. The result has
  // the type of n, so that signed arithmetic on it stays signed.
  int below(int n) { return static_cast<int>((next() >> 32) % static_cast<uint32_t>(n)); }
  template <std::unsigned_integral U>
  U below(U n) {
    return static_cast<U>((next() >> 32) % n);
  }
  bool chance(int percent) { return below(100) < percent; }
};

#endif

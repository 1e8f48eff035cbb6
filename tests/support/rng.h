// A small seeded generator for the model and thread tests: the same sequence
// on every platform and pointer width, so that a failing seed replays
// anywhere. Not for anything that needs good randomness.
#ifndef KRT_TESTS_SUPPORT_RNG_H
#define KRT_TESTS_SUPPORT_RNG_H

#include <cstdint>

struct Rng {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  // 0 to n - 1; n > 0.
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
};

#endif

// The kernel tables of text conversion and the choice among them: the
// fastest kernel whose instruction set this CPU has. The x86 kernels are
// compiled in files of their own with their own instruction sets, and are
// reached only through their tables once the CPU is known to run them.
#include "core/textconv_internal.h"

extern const TextKernels textconv_portable_kernels;
#if KRT_TEXT_X86
extern const TextKernels textconv_sse2_kernels;
extern const TextKernels textconv_sse41_kernels;
extern const TextKernels textconv_avx2_kernels;
#endif
#if KRT_TEXT_AVX512
extern const TextKernels textconv_avx512_kernels;
#endif

namespace {

struct Candidate {
  const TextKernels *kernels;
  bool (*runs_here)();
};

#if KRT_TEXT_X86
bool has_sse2() { return __builtin_cpu_supports("sse2"); }
bool has_sse41() {
  return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
}
bool has_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}
#endif
#if KRT_TEXT_AVX512
bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}
#endif
bool always() { return true; }

// Fastest first.
const Candidate kCandidates[] = {
#if KRT_TEXT_AVX512
    {&textconv_avx512_kernels, has_avx512},
#endif
#if KRT_TEXT_X86
    {&textconv_avx2_kernels, has_avx2},
    {&textconv_sse41_kernels, has_sse41},
    {&textconv_sse2_kernels, has_sse2},
#endif
    {&textconv_portable_kernels, always},
};
constexpr int kCandidateCount = static_cast<int>(sizeof kCandidates / sizeof kCandidates[0]);

// The runnable kernels, found on the first call. Without a C++ guard
// variable, so that C programs link the static library without the C++
// runtime: threads that find them at the same time store the same values.
const TextKernels *g_runnable[kCandidateCount];
int g_runnable_count = -1;

}  // namespace

const TextKernels *const *textconv_runnable_kernels(int *count) {
  int found = __atomic_load_n(&g_runnable_count, __ATOMIC_ACQUIRE);
  if (found < 0) {
#if KRT_TEXT_X86
    __builtin_cpu_init();
#endif
    found = 0;
    for (const Candidate &c : kCandidates)
      if (c.runs_here()) __atomic_store_n(&g_runnable[found++], c.kernels, __ATOMIC_RELAXED);
    __atomic_store_n(&g_runnable_count, found, __ATOMIC_RELEASE);
  }
  if (count != nullptr) *count = found;
  return g_runnable;
}

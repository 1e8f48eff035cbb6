// The choice of text conversion kernel: the fastest one whose instruction
// sets this CPU has. The x86 kernels are compiled in files of their own with
// their own instruction sets, and are reached only through their tables once
// the CPU is known to run them.
#include "text/textconv_internal.h"
#include "text_kernel_checks.h"

extern const TextKernel text_kernel_portable;
#ifdef KRT_TEXT_CPU_RUNS_sse2
extern const TextKernel text_kernel_sse2;
extern const TextKernel text_kernel_sse41;
extern const TextKernel text_kernel_avx2;
#endif
#ifdef KRT_TEXT_CPU_RUNS_avx512
extern const TextKernel text_kernel_avx512;
#endif

namespace {

struct Candidate {
  const TextKernel *kernel;
  bool (*runs_here)();
};

// The build defines a check for each kernel it compiles, from the kernel's
// one list of instruction sets, the list its files are compiled with
// (runtime/text/CMakeLists.txt).
#ifdef KRT_TEXT_CPU_RUNS_sse2
bool has_sse2() { return KRT_TEXT_CPU_RUNS_sse2(); }
bool has_sse41() { return KRT_TEXT_CPU_RUNS_sse41(); }
bool has_avx2() { return KRT_TEXT_CPU_RUNS_avx2(); }
#endif
#ifdef KRT_TEXT_CPU_RUNS_avx512
bool has_avx512() { return KRT_TEXT_CPU_RUNS_avx512(); }
#endif
bool always() { return true; }

// Fastest first.
const Candidate kCandidates[] = {
#ifdef KRT_TEXT_CPU_RUNS_avx512
    {&text_kernel_avx512, has_avx512},
#endif
#ifdef KRT_TEXT_CPU_RUNS_sse2
    {&text_kernel_avx2, has_avx2},
    {&text_kernel_sse41, has_sse41},
    {&text_kernel_sse2, has_sse2},
#endif
    {&text_kernel_portable, always},
};
constexpr int kCandidateCount = static_cast<int>(sizeof kCandidates / sizeof kCandidates[0]);

// The runnable kernels, found on the first call. Without a C++ guard
// variable, so that C programs link the static library without the C++
// runtime: threads that find them at the same time store the same values.
const TextKernel *g_runnable[kCandidateCount];
int g_runnable_count = -1;

}  // namespace

const TextKernel *const *text_runnable_kernels(int *count) {
  int found = __atomic_load_n(&g_runnable_count, __ATOMIC_ACQUIRE);
  if (found < 0) {
#ifdef KRT_TEXT_CPU_RUNS_sse2
    __builtin_cpu_init();
#endif
    found = 0;
    for (const Candidate &c : kCandidates)
      if (c.runs_here()) __atomic_store_n(&g_runnable[found++], c.kernel, __ATOMIC_RELAXED);
    __atomic_store_n(&g_runnable_count, found, __ATOMIC_RELEASE);
  }
  if (count != nullptr) *count = found;
  return g_runnable;
}

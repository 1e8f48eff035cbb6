// Which text kernels run here, held against the CPU's feature bits read
// with cpuid and xgetbv directly, independently of the compiler's feature
// checks that the runtime uses: under an emulator (qemu-i386 reports AVX2
// but no AVX-512) and on real hardware alike, every kernel whose
// instruction sets the CPU and the operating system support is runnable,
// the others are not, fastest first, and the public routines use the first.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/textconv_internal.h"

namespace {

struct CpuBits {
  unsigned ecx1 = 0, edx1 = 0;  // leaf 1
  unsigned ebx7 = 0, ecx7 = 0;  // leaf 7, subleaf 0
  unsigned long long xcr0 = 0;  // register state the OS saves
};

CpuBits read_cpu() {
  CpuBits c;
  unsigned a, b, d;
  if (__get_cpuid(1, &a, &b, &c.ecx1, &c.edx1) == 0) return c;
  if (__get_cpuid_count(7, 0, &a, &c.ebx7, &c.ecx7, &d) == 0) c.ebx7 = c.ecx7 = 0;
  if (c.ecx1 >> 27 & 1) {  // OSXSAVE: xgetbv is there
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    c.xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
  }
  return c;
}

bool bit(unsigned reg, int n) { return reg >> n & 1; }

// The kernels in the order the runtime prefers them, each with whether this
// CPU runs it.
std::vector<std::string> expected_runnable() {
  const CpuBits c = read_cpu();
  const bool sse2 = bit(c.edx1, 26);
  const bool popcnt = bit(c.ecx1, 23);
  const bool sse41 = bit(c.ecx1, 9) && bit(c.ecx1, 19) && popcnt;  // SSSE3, SSE4.1
  const bool ymm_saved = (c.xcr0 & 0x6) == 0x6;
  const bool zmm_saved = (c.xcr0 & 0xE6) == 0xE6;
  const bool avx2 = ymm_saved && bit(c.ecx1, 28) && bit(c.ebx7, 5) && bit(c.ebx7, 3) && bit(c.ebx7, 8) && popcnt;
  const bool avx512 = zmm_saved && bit(c.ebx7, 16) && bit(c.ebx7, 30) && bit(c.ebx7, 31) &&  // F, BW, VL
                      bit(c.ecx7, 1) && bit(c.ecx7, 6) &&                                      // VBMI, VBMI2
                      bit(c.ebx7, 3) && bit(c.ebx7, 8) && popcnt;
  std::vector<std::string> want;
  // The AVX-512 kernel is built for 64-bit programs only.
  if (sizeof(void *) == 8 && avx512) want.push_back("avx512");
  if (avx2) want.push_back("avx2");
  if (sse41) want.push_back("sse41");
  if (sse2) want.push_back("sse2");
  want.push_back("portable");
  return want;
}

TEST(KernelChoice, RunnableKernelsAreExactlyThoseTheCpuSupports) {
  int count = 0;
  const TextKernel *const *list = text_runnable_kernels(&count);
  std::vector<std::string> got;
  for (int k = 0; k < count; ++k) got.push_back(list[k]->name);
  EXPECT_EQ(got, expected_runnable());
  ASSERT_GT(count, 0);
  EXPECT_EQ(text_active_kernel(), list[0]);
}

}  // namespace

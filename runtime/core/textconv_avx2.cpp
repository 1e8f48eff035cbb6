// The AVX2 kernel: compiled for AVX2 and BMI2, used where the CPU has them.
#include "core/textconv_sse2.h"
#include "core/textconv_windows.h"

extern const TextKernels textconv_avx2_kernels = make_text_kernels<Sse2>("avx2");

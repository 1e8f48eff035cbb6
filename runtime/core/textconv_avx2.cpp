// The AVX2 kernel: the shuffle kernel compiled for AVX2 and BMI2, with
// windows classified 32 bytes a register; used where the CPU has them.
#include <immintrin.h>

#include "core/textconv_shuffle.h"
#include "core/textconv_windows.h"

extern const TextKernels textconv_avx2_kernels = make_text_kernels<ShuffleWindows>("avx2");

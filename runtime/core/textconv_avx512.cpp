// The AVX-512 kernel: compiled for AVX-512 F, BW, VL and VBMI2, used where
// the CPU has them.
#include "core/textconv_sse2.h"
#include "core/textconv_windows.h"

extern const TextKernels textconv_avx512_kernels = make_text_kernels<Sse2>("avx512");

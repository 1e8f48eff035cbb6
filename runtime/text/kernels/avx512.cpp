// The AVX-512 kernel: compiled for AVX-512 F, BW, VL, VBMI and VBMI2 (and
// BMI2), used where the CPU has them. Its table: the UTF converters of
// avx512_utf8.cpp and avx512_utf16.cpp, and Latin-1 through the SSE2 block
// operations, compiled here with this kernel's instruction sets.
#include "text/kernels/avx512.h"
#include "text/kernels/sse2_ops.h"
#include "text/kernels/windows.h"

extern const TextKernel text_kernel_avx512 = {
    "avx512",
    avx512_utf8_to_utf16_stopping,
    avx512_utf16_to_utf8_stopping,
    latin1_to_utf16_fast<Sse2>,
    utf16_to_latin1_fast<Sse2>,
    avx512_utf8_to_utf16_replacing,
    avx512_utf16_to_utf8_replacing,
};

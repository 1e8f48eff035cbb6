// The AVX2 kernel: compiled for AVX2, BMI1/2 and POPCNT, used where the CPU
// has them. Its table: the UTF converters of avx2_utf8.cpp and avx2_utf16.cpp,
// and Latin-1 through the SSE2 block operations, compiled here with this
// kernel's instruction sets.
#include "text/kernels/avx2.h"
#include "text/kernels/sse2_ops.h"
#include "text/kernels/windows.h"

extern const TextKernel text_kernel_avx2 = {
    "avx2",
    avx2_utf8_to_utf16_stopping,
    avx2_utf16_to_utf8_stopping,
    latin1_to_utf16_fast<Sse2>,
    utf16_to_latin1_fast<Sse2>,
    avx2_utf8_to_utf16_replacing,
    avx2_utf16_to_utf8_replacing,
};

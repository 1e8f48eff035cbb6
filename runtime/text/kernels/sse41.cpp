// The SSE4.1 kernel: compiled for SSSE3, SSE4.1 and POPCNT, used where the CPU
// has them. Its table: the UTF converters of sse41_utf8.cpp and
// sse41_utf16.cpp, and Latin-1 through the SSE2 block operations, compiled
// here with this kernel's instruction sets.
#include "text/kernels/sse41.h"
#include "text/kernels/sse2_ops.h"
#include "text/kernels/windows.h"

extern const TextKernel text_kernel_sse41 = {
    "sse41",
    sse41_utf8_to_utf16_stopping,
    sse41_utf16_to_utf8_stopping,
    latin1_to_utf16_fast<Sse2>,
    utf16_to_latin1_fast<Sse2>,
    sse41_utf8_to_utf16_replacing,
    sse41_utf16_to_utf8_replacing,
};

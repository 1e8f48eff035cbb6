// The SSE2 kernel: what every x86-64 CPU can run. The 32-bit build compiles
// this file alone for SSE2 and uses it where the CPU has it.
#include "text/kernels/sse2_ops.h"
#include "text/kernels/windows.h"

extern const TextKernel text_kernel_sse2 = make_text_kernel<Sse2>("sse2");

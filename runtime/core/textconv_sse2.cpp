// The SSE2 kernel: what every x86-64 CPU can run. The 32-bit build compiles
// this file alone for SSE2 and uses it where the CPU has it.
#include "core/textconv_sse2.h"
#include "core/textconv_windows.h"

extern const TextKernels textconv_sse2_kernels = make_text_kernels<Sse2>("sse2");

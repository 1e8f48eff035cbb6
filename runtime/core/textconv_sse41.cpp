// The SSSE3/SSE4.1 kernel: compiled for those instruction sets (byte
// shuffles), used where the CPU has them.
#include "core/textconv_sse2.h"
#include "core/textconv_windows.h"

extern const TextKernels textconv_sse41_kernels = make_text_kernels<Sse2>("sse4.1");

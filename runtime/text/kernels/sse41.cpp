// The SSSE3/SSE4.1 kernel: the SSE2 kernel with whole windows decoded and
// encoded by byte shuffles; compiled for those instruction sets and used
// where the CPU has them.
#include "text/kernels/shuffle.h"
#include "text/kernels/windows.h"

extern const TextKernel text_kernel_sse41 = make_text_kernel<ShuffleWindows>("sse41");

// The SSSE3/SSE4.1 kernel: the SSE2 kernel with whole windows decoded and
// encoded by byte shuffles; compiled for those instruction sets and used
// where the CPU has them.
#include "core/textconv_shuffle.h"
#include "core/textconv_windows.h"

extern const TextKernels textconv_sse41_kernels = make_text_kernels<ShuffleWindows>("sse4.1");

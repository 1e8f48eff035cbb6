/* Internals of text conversion, shared with its tests, fuzz targets and
 * benchmarks: the kernels (their contract is kernels/kernel.h), the
 * reference they must equal, and the choice among them. Not installed. */
#ifndef KRT_TEXT_TEXTCONV_INTERNAL_H
#define KRT_TEXT_TEXTCONV_INTERNAL_H

#include "text/kernels/kernel.h"

/* The reference converters, as a kernel table. */
extern const TextKernel text_kernel_reference;

/* The kernels this CPU can run, fastest first; the last is the portable
 * kernel, which runs everywhere. The public converters use the first. */
const TextKernel *const *text_runnable_kernels(int *count);

/* The kernel the public converters use. */
const TextKernel *text_active_kernel(void);

#endif

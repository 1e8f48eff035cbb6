// The kernel tables the text tests hold against the reference: every kernel
// this CPU can run (the public converters use the first), and the reference.
#ifndef KRT_TESTS_TEXT_KERNEL_LIST_H
#define KRT_TESTS_TEXT_KERNEL_LIST_H

#include <vector>

#include "text/textconv_internal.h"

inline std::vector<const TextKernel *> runnable_kernels() {
  int count = 0;
  const TextKernel *const *list = text_runnable_kernels(&count);
  return std::vector<const TextKernel *>(list, list + count);
}
inline const std::vector<const TextKernel *> kKernels = runnable_kernels();
inline const TextKernel &kReference = text_kernel_reference;

#endif

// The kernel tables the text targets check on every input: each kernel this
// CPU runs and the reference table itself, so that the per-character steps,
// which define every kernel's results, are held against the targets' own
// independent codec (reference_codec.h) too.
#ifndef KRT_FUZZ_TEXT_KERNELS_H
#define KRT_FUZZ_TEXT_KERNELS_H

#include <vector>

#include "text/textconv_internal.h"

inline const std::vector<const TextKernel *> &kernels_under_test() {
  static const std::vector<const TextKernel *> all = [] {
    int count = 0;
    const TextKernel *const *runnable = text_runnable_kernels(&count);
    std::vector<const TextKernel *> list(runnable, runnable + count);
    list.push_back(&text_kernel_reference);
    return list;
  }();
  return all;
}

#endif

// The AVX2 kernel's converters, each in the file of its direction
// (avx2_utf8.cpp decodes UTF-8, avx2_utf16.cpp encodes UTF-16), all compiled
// for the kernel's instruction sets and reached only through its table
// (avx2.cpp). Arguments and results as in kernel.h.
#ifndef KRT_TEXT_KERNELS_AVX2_H
#define KRT_TEXT_KERNELS_AVX2_H

#include "text/kernels/kernel.h"

int32_t avx2_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size);
int64_t avx2_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room);
int32_t avx2_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size);
int64_t avx2_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room);

#endif

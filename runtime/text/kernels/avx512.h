// The AVX-512 kernel's converters, each in the file of its direction
// (avx512_utf8.cpp decodes UTF-8, avx512_utf16.cpp encodes UTF-16), all
// compiled for the kernel's instruction sets and reached only through its
// table (avx512.cpp). Arguments and results as in kernel.h.
#ifndef KRT_TEXT_KERNELS_AVX512_H
#define KRT_TEXT_KERNELS_AVX512_H

#include "text/kernels/kernel.h"

int32_t avx512_utf8_to_utf16_stopping(const uint8_t *source, int32_t length, RtChar *destination, int32_t size);
int64_t avx512_utf8_to_utf16_replacing(const uint8_t *source, int64_t length, RtChar *destination, int64_t room);
int32_t avx512_utf16_to_utf8_stopping(const RtChar *source, int32_t length, char *destination, int32_t size);
int64_t avx512_utf16_to_utf8_replacing(const RtChar *source, int64_t length, char *destination, int64_t room);

#endif
